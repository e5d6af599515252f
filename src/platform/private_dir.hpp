#pragma once
// The seller's data folder is theirs alone: another account of the computer must neither read
// the job history, the printer or the logo, nor hold one of the locks that every print takes.

#include <expected>
#include <filesystem>

namespace pellora::platform {

enum class ExistingFolder {
  // Left as it is: a folder the caller was handed (a tool's output folder may be /tmp).
  Keep,
  // One that others can enter, left by an earlier build, is tightened with everything in it:
  // folders 0700, files without any group or other permission. Symbolic links are left as they
  // are and never followed. A part that cannot be tightened stays as it was.
  Tighten,
};

// Creates `dir` (and any missing parent, as usual) with the folder itself open to its owner
// alone (0700). Fails (errno) only when the folder cannot be made.
std::expected<void, int> make_private_dir(const std::filesystem::path& dir,
                                          ExistingFolder existing);

// Creates `path` empty with owner-only permissions (0600) when nothing is there yet; an
// existing file is left alone. Whoever opens it next keeps that mode: SQLite gives a database's
// -wal and -shm files the database file's own. A failure is left for that opener to report.
void create_private_file(const std::filesystem::path& path);

}  // namespace pellora::platform
