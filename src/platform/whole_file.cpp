/*
 * Reads or writes a file in one call, giving the errno value on failure. The public functions are
 * thin fronts: both readers share one template that differs only in the buffer type, and both
 * writers share one loop over raw bytes. Interrupted reads and writes are retried, and short ones
 * continue where they stopped.
 */
#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/unique_fd.hpp"

namespace pellora::platform {
namespace {

template <typename Buffer>
std::expected<Buffer, int> read_all(const std::filesystem::path& path, FileKind kind) {
  int flags = O_RDONLY | O_CLOEXEC;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check below could
  // refuse it; O_NOCTTY keeps a terminal from becoming the controlling one.
  if (kind == FileKind::RegularOnly) flags |= O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // Checked on the open descriptor, so the file tested is the file read.
  if (kind == FileKind::RegularOnly && !S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  // Sized once from the file: growing the buffer chunk by chunk through fresh pages costs
  // more than drawing a whole label.
  Buffer bytes(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), 0);
  std::size_t done = 0;
  for (;;) {
    // A full buffer must grow before the next read, since asking for zero bytes would look like
    // the end of the file. A 100-byte file fills its buffer, grows it to 65636, reads 0 and is cut
    // back to 100.
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);  // grew since the stat
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::expected<void, int> write_all(const std::filesystem::path& path, const char* at,
                                   std::size_t left, OnWriteFailure on_failure, FileAccess access) {
  const mode_t mode = access == FileAccess::Owner ? 0600 : 0666;
  // O_TRUNC empties an existing file here, so its old content is gone even if a later write fails.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return std::unexpected(errno);
  // The error comes in as a value, so unlink changing errno cannot alter what is reported.
  const auto fail = [&](int error) {
    if (on_failure == OnWriteFailure::Remove) ::unlink(path.c_str());
    return std::unexpected(error);
  };
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 sets no errno, so EIO stands in for it and the loop cannot spin.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closed by hand because close can still report a write error, which a destructor could not
  // return.
  if (::close(fd.release()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, int> read_whole_file(const std::filesystem::path& path,
                                                              FileKind kind) {
  return read_all<std::vector<std::uint8_t>>(path, kind);
}

std::expected<std::string, int> read_whole_text_file(const std::filesystem::path& path,
                                                     FileKind kind) {
  return read_all<std::string>(path, kind);
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes,
                                          OnWriteFailure on_failure, FileAccess access) {
  return write_all(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), on_failure,
                   access);
}

std::expected<void, int> write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                          OnWriteFailure on_failure, FileAccess access) {
  return write_all(path, bytes.data(), bytes.size(), on_failure, access);
}

}  // namespace pellora::platform
