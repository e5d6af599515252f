#pragma once
// The job and settings store: one SQLite file in the application data folder, opened
// afresh by every operation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/messages.hpp"

struct sqlite3;

namespace pellora::db {

struct DbError {
  enum class Kind { AppDataDirUnavailable, Sql, FileSystem, InvalidSettings };
  Kind kind;
  std::string detail;  // SQLite's, the system's or the JSON reader's text

  // "application data directory is unavailable", "database error: …",
  // "file system error: …", "settings data is invalid: …"
  std::string display() const;
};

enum class RegisterOutcome { Inserted, Requeued, Duplicate, Unconfirmed };

// A job row with what the store keeps of it beyond the record that answers carry.
struct StoredJob {
  protocol::PrintJobRecord record;
  // The name lp gave the label's job (the label file's, "label-<uuid>.png"): the one sure sign
  // that a job the print system names is this row's label. None for a row that never reached a
  // printer, and for rows written before rows kept it.
  std::optional<std::string> label_name;
};

class Database {
 public:
  // Resolves the application data folder from the process environment.
  static std::expected<Database, DbError> open();
  // Opens the store in the given folder (created when missing).
  static std::expected<Database, DbError> open_in(const std::filesystem::path& data_dir);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  const std::filesystem::path& data_dir() const { return data_dir_; }

  std::expected<protocol::AppSettings, DbError> load_settings();
  std::expected<void, DbError> save_settings(const protocol::AppSettings& settings);
  std::expected<RegisterOutcome, DbError> register_job(const protocol::RandomLabelJob& job);
  std::expected<void, DbError> update_job(std::string_view job_id, protocol::JobStatus status,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::string>& spool_reference);
  // The same with the status as stored text, for rows in any state (older versions' included).
  std::expected<void, DbError> update_job(std::string_view job_id, std::string_view status,
                                          const std::optional<std::string>& error,
                                          const std::optional<std::string>& spool_reference);
  // Marks the job "submitting" (no error, no spool reference) with the name of the label file
  // about to be handed to the printer.
  std::expected<void, DbError> mark_submitting(std::string_view job_id,
                                               std::string_view label_name);
  std::expected<std::vector<protocol::PrintJobRecord>, DbError> recent_jobs(std::int64_t limit);
  // The same rows with their label names.
  std::expected<std::vector<StoredJob>, DbError> recent_stored_jobs(std::int64_t limit);
  std::expected<std::optional<protocol::PrintJobRecord>, DbError> last_submitted_job();
  // The job recorded under this id, or none.
  std::expected<std::optional<protocol::PrintJobRecord>, DbError> find_job(std::string_view job_id);

  // A number that differs from the one this connection gave before whenever another
  // connection (another process included) committed in between: a cheap "anything new?"
  // for a connection kept open. Its own writes do not change it.
  std::expected<std::int64_t, DbError> data_version();
  // Whether the file at the store's path is no longer the one this connection reads (it was
  // deleted or replaced), so that a connection kept open knows to open the store afresh.
  bool file_replaced();

 private:
  struct ConnectionCloser {
    void operator()(sqlite3* db) const;
  };
  Database(std::filesystem::path data_dir, std::unique_ptr<sqlite3, ConnectionCloser> conn);

  std::filesystem::path data_dir_;
  std::unique_ptr<sqlite3, ConnectionCloser> conn_;
};

// The job id up to the first ":reprint:", or the whole id.
std::string source_job_id(std::string_view job_id);

}  // namespace pellora::db
