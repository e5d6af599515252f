/*
 * Reads and writes whole test files through the platform calls, turning their errors into an empty
 * text or a recorded test failure.
 */
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <system_error>

#include "platform/os_error.hpp"
#include "platform/whole_file.hpp"

namespace pellora::test {

std::string file_text(const std::filesystem::path& path) {
  return platform::read_whole_text_file(path).value_or("");
}

void put_file(const std::filesystem::path& path, std::string_view text) {
  // The folder error goes unchecked: without the folder the write below fails and reports it.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto written = platform::write_whole_file(path, text);
  if (!written) ADD_FAILURE() << path << ": " << platform::os_error_text(written.error());
}

}  // namespace pellora::test
