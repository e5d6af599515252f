/*
 * Records which file the running executable's path names, as a device and inode pair, and later
 * tells whether the path still names it. running() takes the first identity; check() looks the
 * stored path up afresh on each call, so nothing is cached in between.
 */
#include "platform/program_file.hpp"

#include <sys/stat.h>

#include "platform/executable.hpp"
#include "platform/os_error.hpp"

namespace pellora::platform {

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so the identity is that of the link's target.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

ProgramChange program_change(const FileId& started, const std::optional<FileId>& now) {
  if (!now) return ProgramChange::Gone;
  return *now == started ? ProgramChange::Same : ProgramChange::Replaced;
}

std::expected<ProgramFile, std::string> ProgramFile::running() {
  auto path = current_executable();
  if (!path) return std::unexpected(path.error());
  auto id = file_id(*path);
  if (!id) return std::unexpected(path->string() + ": " + last_os_error_text());
  return ProgramFile(std::move(*path), *id);
}

ProgramChange ProgramFile::check() const { return program_change(id_, file_id(path_)); }

}  // namespace pellora::platform
