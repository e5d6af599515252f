#pragma once
// The running program's own file, as it was when the process started. A package upgrade puts a
// new file at the same path under a running process (and a removal takes it away); what a
// long-lived process does about it starts from telling those apart.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace pellora::platform {

// Which file a path named: the file system's identity of it.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

enum class ProgramChange {
  Same,      // the path still names the file this process started from
  Replaced,  // another file is at the path now: another build of the program
  Gone,      // nothing is at the path any more: the program was removed
};

// The identity of the file at `path`; none when nothing is there.
std::optional<FileId> file_id(const std::filesystem::path& path);

// From the identity at start and the one at the path now (none: nothing there).
ProgramChange program_change(const FileId& started, const std::optional<FileId>& now);

class ProgramFile {
 public:
  // The running executable's path and identity, or why they cannot be known.
  static std::expected<ProgramFile, std::string> running();

  const std::filesystem::path& path() const { return path_; }
  // What is at the path now, compared with the start.
  ProgramChange check() const;

 private:
  ProgramFile(std::filesystem::path path, FileId id) : path_(std::move(path)), id_(id) {}
  std::filesystem::path path_;
  FileId id_;
};

}  // namespace pellora::platform
