#pragma once
// Files a test reads back or lays out before starting the program, on the program's own
// whole-file calls.

#include <filesystem>
#include <string>
#include <string_view>

namespace pellora::test {

// The file's whole text; a file that is missing or cannot be read gives "", which every
// comparison with expected content then reports.
std::string file_text(const std::filesystem::path& path);

// Writes `text` as the whole file, making its folders first; a failure fails the test.
void put_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pellora::test
