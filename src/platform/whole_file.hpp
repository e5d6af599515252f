#pragma once
// Whole files in one call. Failures are errno values, so each module words them in its own
// error type (most through os_error_text).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::platform {

enum class FileKind {
  Any,
  // Refuses anything but a regular file, and opens without blocking, so that a FIFO left at
  // the file's place cannot stall the program.
  RegularOnly,
};

std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path,
                                                              FileKind kind = FileKind::Any);
std::expected<std::string, int> read_whole_text_file(const std::filesystem::path& path,
                                                     FileKind kind = FileKind::Any);

enum class OnWriteFailure {
  Keep,
  // A file half written is worse than none (a label a printer could pick up).
  Remove,
};

enum class FileAccess {
  Shared,  // a new file gets 0666 before the umask
  Owner,   // a new file gets 0600: the seller's data (labels, diagnostics)
};

// Creates or truncates the file and writes all of bytes. A failed close counts: it is where
// some file systems report a failed write.
std::expected<void, int> write_whole_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes,
                                          OnWriteFailure on_failure = OnWriteFailure::Keep,
                                          FileAccess access = FileAccess::Shared);
std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                          OnWriteFailure on_failure = OnWriteFailure::Keep,
                                          FileAccess access = FileAccess::Shared);

}  // namespace pellora::platform
