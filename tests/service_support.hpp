#pragma once
// Helpers shared by the request service's tests: a temporary folder, a home folder for the
// process, and a second connection to the store as another process would hold it.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::testing {

using platform::TempDir;

// Points HOME at a fresh folder (and XDG_DATA_HOME nowhere) for the life of the object, so
// the store opened from the environment lives there.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir_.path() / ".local/share/pellora"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& database_file);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Runs SQL; the error text, or empty on success.
  std::string exec(const std::string& sql);
  // Each row's columns as text ("NULL" for null), joined with "|".
  std::vector<std::string> rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace pellora::testing
