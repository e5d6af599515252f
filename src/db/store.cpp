#include "db/store.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/clock.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "platform/private_dir.hpp"
#include "platform/whole_file.hpp"
#include "protocol/json_io.hpp"

namespace pellora::db {
namespace {

constexpr const char* kDatabaseFile = "pellora.sqlite3";
constexpr const char* kLegacyLogoFile = "legacy-logo-data.txt";

// Every statement is idempotent, so the whole batch runs on each open.
constexpr const char* kSchema = R"(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS print_jobs (
  job_id TEXT PRIMARY KEY,
  source_job_id TEXT NOT NULL,
  code TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  error TEXT,
  spool_reference TEXT
);
CREATE INDEX IF NOT EXISTS idx_print_jobs_updated ON print_jobs(updated_at DESC);
)";

constexpr const char* kLookupStatus = "SELECT status FROM print_jobs WHERE job_id = ?1";
constexpr const char* kRequeue =
    "UPDATE print_jobs SET status=?3, error=NULL, updated_at=?2 WHERE job_id=?1";
constexpr const char* kInsert =
    "INSERT INTO print_jobs(job_id, source_job_id, code, payload_json, status, created_at, "
    "updated_at)\n"
    "         VALUES(?1, ?2, ?3, ?4, ?6, ?5, ?5)";
constexpr const char* kUpdate =
    "UPDATE print_jobs SET status=?2, error=?3, spool_reference=?4, updated_at=?5 WHERE "
    "job_id=?1";
constexpr const char* kRecent =
    "SELECT job_id, source_job_id, code, payload_json, status, created_at, updated_at, error, "
    "spool_reference\n"
    "         FROM print_jobs ORDER BY updated_at DESC LIMIT ?1";
constexpr const char* kLastSubmitted =
    "SELECT job_id, source_job_id, code, payload_json, status, created_at, updated_at, error, "
    "spool_reference\n"
    "         FROM print_jobs WHERE status=?1 ORDER BY updated_at DESC LIMIT 1";
constexpr const char* kFindJob =
    "SELECT job_id, source_job_id, code, payload_json, status, created_at, updated_at, error, "
    "spool_reference\n"
    "         FROM print_jobs WHERE job_id=?1";
// The name lp gives a row's label job (the label file's), added to files made before rows kept
// it; their rows keep none. Only our own table gets it: a foreign file is answered with its
// error as before, never changed.
constexpr const char* kNeedsLabelName =
    "SELECT 1 FROM pragma_table_info('print_jobs') WHERE name='spool_reference' AND NOT EXISTS "
    "(SELECT 1 FROM pragma_table_info('print_jobs') WHERE name='label_name')";
constexpr const char* kAddLabelName = "ALTER TABLE print_jobs ADD COLUMN label_name TEXT";
constexpr const char* kMarkSubmitting =
    "UPDATE print_jobs SET status=?2, error=NULL, spool_reference=NULL, label_name=?3, "
    "updated_at=?4 WHERE job_id=?1";
constexpr const char* kRecentStored =
    "SELECT job_id, source_job_id, code, payload_json, status, created_at, updated_at, error, "
    "spool_reference, label_name\n"
    "         FROM print_jobs ORDER BY updated_at DESC LIMIT ?1";
constexpr const char* kDataVersion = "PRAGMA data_version";
constexpr const char* kLoadProfile = "SELECT value FROM settings WHERE key = 'profile'";
constexpr const char* kSaveProfile =
    "INSERT INTO settings(key, value) VALUES('profile', ?1)\n"
    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// A fault of the file itself (a read-only or full folder, a damaged or foreign file, a lock
// held too long) names the file, with the system's reason where there is one, so that the
// seller or support can find what to mend. Other SQLite texts stand alone.
std::string with_file(std::string text, const char* file, int system_errno) {
  if (file == nullptr || *file == '\0') return text;
  text += " (";
  text += file;
  if (system_errno != 0) text += ": " + platform::os_error_text(system_errno);
  return text + ")";
}

// A folder or file of the data folder that could not be made or written: the path first, as
// the system's own tools say it, then the system's reason.
DbError file_system_error(const std::filesystem::path& path, int system_errno) {
  return {DbError::Kind::FileSystem, path.string() + ": " + platform::os_error_text(system_errno)};
}

DbError sql_error(sqlite3* conn) {
  std::string text = sqlite3_errmsg(conn);
  switch (sqlite3_errcode(conn) & 0xFF) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      text = with_file(std::move(text), sqlite3_db_filename(conn, "main"), 0);
      break;
    default:
      break;
  }
  return {DbError::Kind::Sql, std::move(text)};
}

// Opening fails on the file or its folder whatever SQLite's code (a foreign file fails the
// schema as "no such column"), so the file is always named, with the folder's own fault if it
// has one. SQLite's last system error is no guide here: after the folder refused the database,
// it is whatever SQLite tried next (often the missing shared-memory file).
DbError open_error(sqlite3* conn, const std::filesystem::path& data_dir) {
  const int folder_errno = ::access(data_dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
  return {DbError::Kind::Sql,
          with_file(sqlite3_errmsg(conn), (data_dir / kDatabaseFile).c_str(), folder_errno)};
}

// One prepared statement, finalized on every path. Text parameters are bound without a copy:
// the caller's strings outlive the single step they are used for.
class Statement {
 public:
  static std::expected<Statement, DbError> prepare(sqlite3* conn, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(sql_error(conn));
    }
    return Statement(conn, raw);
  }

  Statement(Statement&& other) noexcept
      : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  std::expected<void, DbError> bind(int index, std::string_view text) {
    return check(
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  std::expected<void, DbError> bind_optional(int index, const std::optional<std::string>& text) {
    if (!text) return check(sqlite3_bind_null(stmt_, index));
    return bind(index, std::string_view(*text));
  }
  std::expected<void, DbError> bind(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }

  // True when a row is ready, false when the statement ran to its end.
  std::expected<bool, DbError> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sql_error(conn_));
  }

  // Runs a statement that yields no rows of interest.
  std::expected<void, DbError> run() {
    auto stepped = step();
    if (!stepped) return std::unexpected(stepped.error());
    return {};
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

  std::optional<std::string> text_or_null(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(data == nullptr ? "" : data,
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

  // A text column of a job row; anything else there means the row was not written by us.
  std::expected<std::string, DbError> text(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) {
      return std::unexpected(
          DbError{DbError::Kind::Sql, std::string("column ") + sqlite3_column_name(stmt_, column) +
                                          " holds " + (type == SQLITE_NULL ? "NULL" : "no text")});
    }
    return *text_or_null(column);
  }

  std::expected<std::optional<std::string>, DbError> optional_text(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) {
      return std::unexpected(
          DbError{DbError::Kind::Sql,
                  std::string("column ") + sqlite3_column_name(stmt_, column) + " holds no text"});
    }
    return text_or_null(column);
  }

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  std::expected<void, DbError> check(int rc) {
    if (rc != SQLITE_OK) return std::unexpected(sql_error(conn_));
    return {};
  }

  sqlite3* conn_;
  sqlite3_stmt* stmt_;
};

// Reads the nine columns of recent_jobs and last_submitted_job, in their order.
std::expected<protocol::PrintJobRecord, DbError> read_record(const Statement& row) {
  protocol::PrintJobRecord record;
  std::string* texts[] = {&record.jobId,       &record.sourceJobId, &record.code,
                          &record.payloadJson, &record.status,      &record.createdAt,
                          &record.updatedAt};
  for (int column = 0; column < 7; ++column) {
    auto value = row.text(column);
    if (!value) return std::unexpected(value.error());
    *texts[column] = std::move(*value);
  }
  auto error = row.optional_text(7);
  if (!error) return std::unexpected(error.error());
  auto spool = row.optional_text(8);
  if (!spool) return std::unexpected(spool.error());
  record.error = std::move(*error);
  record.spoolReference = std::move(*spool);
  return record;
}

std::expected<bool, DbError> needs_label_name(sqlite3* conn) {
  auto stmt = Statement::prepare(conn, kNeedsLabelName);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->step();
}

// Adds the label name's column to a file made before rows kept it. Looked for first without a
// lock (every open of a current file stops there); two processes opening an older file at once
// meet at the write lock, and the second finds the column made.
std::expected<void, DbError> add_label_name(sqlite3* conn) {
  auto needed = needs_label_name(conn);
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return {};
  if (sqlite3_exec(conn, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sql_error(conn));
  }
  needed = needs_label_name(conn);
  int rc = SQLITE_OK;
  if (needed && *needed) rc = sqlite3_exec(conn, kAddLabelName, nullptr, nullptr, nullptr);
  if (needed && rc == SQLITE_OK) rc = sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
  if (!needed || rc != SQLITE_OK) {
    DbError error = needed ? sql_error(conn) : needed.error();
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(error));
  }
  return {};
}

// The writer replaces bytes that are not UTF-8 and throws for nothing a record holds; running
// out of memory is all that is left, and the store reports even that as a value.
template <typename T>
std::expected<std::string, DbError> serialise(const T& value) {
  try {
    return protocol::to_json(value);
  } catch (const std::exception& e) {
    return std::unexpected(DbError{DbError::Kind::InvalidSettings, e.what()});
  }
}

}  // namespace

std::string DbError::display() const {
  switch (kind) {
    case Kind::AppDataDirUnavailable:
      return "application data directory is unavailable";
    case Kind::Sql:
      return "database error: " + detail;
    case Kind::FileSystem:
      return "file system error: " + detail;
    case Kind::InvalidSettings:
      return "settings data is invalid: " + detail;
  }
  return detail;
}

std::string source_job_id(std::string_view job_id) {
  return std::string(job_id.substr(0, job_id.find(protocol::kReprintMarker)));
}

void Database::ConnectionCloser::operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }

Database::Database(std::filesystem::path data_dir, std::unique_ptr<sqlite3, ConnectionCloser> conn)
    : data_dir_(std::move(data_dir)), conn_(std::move(conn)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

std::expected<Database, DbError> Database::open() {
  auto dir = platform::app_data_dir(platform::current_os(), platform::Environment::from_process());
  if (!dir) return std::unexpected(DbError{DbError::Kind::AppDataDirUnavailable, {}});
  return open_in(*dir);
}

std::expected<Database, DbError> Database::open_in(const std::filesystem::path& data_dir) {
  // The seller's alone: the folder 0700 (an earlier build's, made for all to read, is tightened
  // here), the database 0600 and with it the write-ahead log and shared-memory files.
  if (auto made = platform::make_private_dir(data_dir, platform::ExistingFolder::Tighten); !made) {
    return std::unexpected(file_system_error(data_dir, made.error()));
  }
  platform::create_private_file(data_dir / kDatabaseFile);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      (data_dir / kDatabaseFile).c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, ConnectionCloser> conn(raw);
  if (rc != SQLITE_OK) {
    if (!conn) {
      return std::unexpected(
          DbError{DbError::Kind::Sql,
                  with_file(sqlite3_errstr(rc), (data_dir / kDatabaseFile).c_str(), 0)});
    }
    return std::unexpected(open_error(conn.get(), data_dir));
  }
  if (sqlite3_busy_timeout(conn.get(), 5000) != SQLITE_OK) {
    return std::unexpected(sql_error(conn.get()));
  }
  if (sqlite3_exec(conn.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(open_error(conn.get(), data_dir));
  }
  if (auto added = add_label_name(conn.get()); !added) return std::unexpected(added.error());
  return Database(data_dir, std::move(conn));
}

std::expected<protocol::AppSettings, DbError> Database::load_settings() {
  auto stmt = Statement::prepare(conn_.get(), kLoadProfile);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return protocol::AppSettings::defaults();
  std::string text = stmt->text_or_null(0).value_or("");

  auto settings = protocol::read_settings(text);
  if (!settings) return std::unexpected(DbError{DbError::Kind::InvalidSettings, settings.error()});

  // A larger logo was accepted by older versions; the profile no longer validates with it.
  if (settings->logoData && settings->logoData->size() > protocol::kMaxLogoBytes) {
    // Keep the seller's oversized logo somewhere before dropping it from the profile.
    auto written =
        platform::write_whole_file(data_dir_ / kLegacyLogoFile, *settings->logoData,
                                   platform::OnWriteFailure::Keep, platform::FileAccess::Owner);
    if (!written)
      return std::unexpected(file_system_error(data_dir_ / kLegacyLogoFile, written.error()));
    settings->logoData.reset();
    auto saved = save_settings(*settings);
    if (!saved) return std::unexpected(saved.error());
  }
  return std::move(*settings);
}

std::expected<void, DbError> Database::save_settings(const protocol::AppSettings& settings) {
  if (auto valid = protocol::validate(settings); !valid) {
    return std::unexpected(DbError{DbError::Kind::InvalidSettings, valid.error()});
  }
  auto json = serialise(settings);
  if (!json) return std::unexpected(json.error());
  auto stmt = Statement::prepare(conn_.get(), kSaveProfile);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(1, *json); !bound) return bound;
  return stmt->run();
}

std::expected<RegisterOutcome, DbError> Database::register_job(
    const protocol::RandomLabelJob& job) {
  {
    auto lookup = Statement::prepare(conn_.get(), kLookupStatus);
    if (!lookup) return std::unexpected(lookup.error());
    if (auto bound = lookup->bind(1, job.jobId); !bound) return std::unexpected(bound.error());
    auto row = lookup->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const auto status = protocol::job_status_from_text(lookup->text_or_null(0).value_or(""));
      using protocol::job_status_text;
      using protocol::JobStatus;
      // A "queued" row belongs to a request that ended before "submitting" was recorded, and
      // that mark is durable before lp starts: nothing of it reached a printer. Answering
      // "duplicate" would tell the extension a label was printed that never was.
      if (status == JobStatus::Failed || status == JobStatus::Queued) {
        std::string now = platform::now_rfc3339();
        auto requeue = Statement::prepare(conn_.get(), kRequeue);
        if (!requeue) return std::unexpected(requeue.error());
        if (auto b = requeue->bind(1, job.jobId); !b) return std::unexpected(b.error());
        if (auto b = requeue->bind(2, now); !b) return std::unexpected(b.error());
        if (auto b = requeue->bind(3, job_status_text(JobStatus::Queued)); !b) {
          return std::unexpected(b.error());
        }
        if (auto ran = requeue->run(); !ran) return std::unexpected(ran.error());
        return RegisterOutcome::Requeued;
      }
      if (status == JobStatus::Submitting || status == JobStatus::Uncertain) {
        return RegisterOutcome::Unconfirmed;
      }
      return RegisterOutcome::Duplicate;
    }
  }

  std::string now = platform::now_rfc3339();
  std::string source = source_job_id(job.jobId);
  auto payload = serialise(job);
  if (!payload) return std::unexpected(payload.error());
  auto insert = Statement::prepare(conn_.get(), kInsert);
  if (!insert) return std::unexpected(insert.error());
  for (auto [index, value] : {std::pair<int, std::string_view>{1, job.jobId},
                              {2, source},
                              {3, job.code},
                              {4, *payload},
                              {5, now},
                              {6, protocol::job_status_text(protocol::JobStatus::Queued)}}) {
    if (auto b = insert->bind(index, value); !b) return std::unexpected(b.error());
  }
  if (auto ran = insert->run(); !ran) return std::unexpected(ran.error());
  return RegisterOutcome::Inserted;
}

std::expected<void, DbError> Database::update_job(
    std::string_view job_id, protocol::JobStatus status, const std::optional<std::string>& error,
    const std::optional<std::string>& spool_reference) {
  return update_job(job_id, protocol::job_status_text(status), error, spool_reference);
}

std::expected<void, DbError> Database::update_job(
    std::string_view job_id, std::string_view status, const std::optional<std::string>& error,
    const std::optional<std::string>& spool_reference) {
  std::string now = platform::now_rfc3339();
  auto stmt = Statement::prepare(conn_.get(), kUpdate);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, job_id); !b) return b;
  if (auto b = stmt->bind(2, status); !b) return b;
  if (auto b = stmt->bind_optional(3, error); !b) return b;
  if (auto b = stmt->bind_optional(4, spool_reference); !b) return b;
  if (auto b = stmt->bind(5, std::string_view(now)); !b) return b;
  return stmt->run();
}

std::expected<void, DbError> Database::mark_submitting(std::string_view job_id,
                                                       std::string_view label_name) {
  std::string now = platform::now_rfc3339();
  auto stmt = Statement::prepare(conn_.get(), kMarkSubmitting);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, job_id); !b) return b;
  if (auto b = stmt->bind(2, protocol::job_status_text(protocol::JobStatus::Submitting)); !b) {
    return b;
  }
  if (auto b = stmt->bind(3, label_name); !b) return b;
  if (auto b = stmt->bind(4, std::string_view(now)); !b) return b;
  return stmt->run();
}

std::expected<std::vector<StoredJob>, DbError> Database::recent_stored_jobs(std::int64_t limit) {
  auto stmt = Statement::prepare(conn_.get(), kRecentStored);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, limit); !b) return std::unexpected(b.error());
  std::vector<StoredJob> jobs;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = read_record(*stmt);
    if (!record) return std::unexpected(record.error());
    auto label_name = stmt->optional_text(9);
    if (!label_name) return std::unexpected(label_name.error());
    jobs.push_back({std::move(*record), std::move(*label_name)});
  }
  return jobs;
}

std::expected<std::vector<protocol::PrintJobRecord>, DbError> Database::recent_jobs(
    std::int64_t limit) {
  auto stmt = Statement::prepare(conn_.get(), kRecent);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, limit); !b) return std::unexpected(b.error());
  std::vector<protocol::PrintJobRecord> records;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto record = read_record(*stmt);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

std::expected<std::optional<protocol::PrintJobRecord>, DbError> Database::last_submitted_job() {
  auto stmt = Statement::prepare(conn_.get(), kLastSubmitted);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, protocol::job_status_text(protocol::JobStatus::Submitted)); !b) {
    return std::unexpected(b.error());
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<protocol::PrintJobRecord>();
  auto record = read_record(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<protocol::PrintJobRecord>(std::move(*record));
}

std::expected<std::optional<protocol::PrintJobRecord>, DbError> Database::find_job(
    std::string_view job_id) {
  auto stmt = Statement::prepare(conn_.get(), kFindJob);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, job_id); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<protocol::PrintJobRecord>();
  auto record = read_record(*stmt);
  if (!record) return std::unexpected(record.error());
  return std::optional<protocol::PrintJobRecord>(std::move(*record));
}

std::expected<std::int64_t, DbError> Database::data_version() {
  auto stmt = Statement::prepare(conn_.get(), kDataVersion);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(DbError{DbError::Kind::Sql, "data_version gave no row"});
  return stmt->integer(0);
}

bool Database::file_replaced() {
  int moved = 0;
  // A build of SQLite that cannot tell answers an error; the file then counts as unchanged.
  if (sqlite3_file_control(conn_.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return false;
  }
  return moved != 0;
}

}  // namespace pellora::db
