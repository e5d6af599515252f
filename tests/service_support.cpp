/*
 * Swaps the process's home variables for the life of an object, and drives a SQLite file through a
 * connection of its own. The environment is process-wide, so overlapping ScopedHome objects must
 * be destroyed in reverse order of creation. SQL failures come back as text rather than as
 * exceptions.
 */
#include "service_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <system_error>

namespace pellora::testing {
namespace {

// Copies the value, because a later setenv may invalidate the pointer getenv returned. An unset
// variable stays distinct from an empty one.
std::optional<std::string> get_env(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

ScopedHome::ScopedHome() : old_home_(get_env("HOME")), old_xdg_(get_env("XDG_DATA_HOME")) {
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
}

ScopedHome::~ScopedHome() {
  restore_env("HOME", old_home_);
  restore_env("XDG_DATA_HOME", old_xdg_);
}

RawConnection::RawConnection(const std::filesystem::path& database_file) {
  // Without SQLITE_OPEN_CREATE, a missing database file is not created.
  sqlite3_open_v2(database_file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db_, 5000);
}

RawConnection::~RawConnection() { sqlite3_close_v2(db_); }

std::string RawConnection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  // Callers read empty as success, so a failure never returns it.
  return text.empty() ? "error" : text;
}

std::vector<std::string> RawConnection::rows(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db_));
    return out;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      // A row of 1, null and x becomes "1|NULL|x".
      if (i) line += "|";
      const unsigned char* text = sqlite3_column_text(stmt, i);
      line += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(line);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace pellora::testing
