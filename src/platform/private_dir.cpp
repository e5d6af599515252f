#include "platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pellora::platform {
namespace {

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO;

// Takes group and other permissions off the entry itself; a folder also off what it holds.
void tighten(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
  if ((info.st_mode & kOthersBits) != 0) {
    ::chmod(path.c_str(), info.st_mode & ~kOthersBits & 07777);
  }
  if (!S_ISDIR(info.st_mode)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    tighten(it->path());
  }
}

}  // namespace

std::expected<void, int> make_private_dir(const std::filesystem::path& dir,
                                          ExistingFolder existing) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    // The common case, paid at every request: one stat, nothing to do.
    if (existing == ExistingFolder::Tighten && (info.st_mode & kOthersBits) != 0) tighten(dir);
    return {};
  }
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  if (::stat(dir.c_str(), &info) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  // Made by another process in the meantime: the same rule as for a folder found.
  if (existing == ExistingFolder::Tighten && (info.st_mode & kOthersBits) != 0) tighten(dir);
  return {};
}

void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace pellora::platform
