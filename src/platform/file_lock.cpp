/*
 * Takes an exclusive flock() on a file, creating it if needed, either waiting or giving up at
 * once. The descriptor carries the lock: success moves it into the returned object, and any other
 * return closes it.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace pellora::platform {

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  // A signal can interrupt the wait, which is no failure, so it starts again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_os_error_text());
  }
  return FileLock(std::move(fd));
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(
    const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(last_os_error_text());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere is a successful call with an empty optional, which callers must tell
    // apart from an error.
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return std::unexpected(last_os_error_text());
  }
  return FileLock(std::move(fd));
}

}  // namespace pellora::platform
