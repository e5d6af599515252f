/*
 * Runs the job and settings store against real SQLite files in temporary folders and checks the
 * rows, files and error texts it leaves behind. Most tests act through the store and then look
 * through a second plain SQLite connection, which shows what was committed rather than what the
 * store remembers. That second connection also plants states the store would not write itself,
 * such as chosen timestamps, oversized logos or blobs. It cannot create the database, so the store
 * has to open the folder first, except where a test makes the file by hand. Tests that alter the
 * environment or the user id do so in a forked child.
 */
#include "db/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/temp_dir.hpp"
#include "protocol/json_io.hpp"

namespace pellora::db {
namespace {

using protocol::AppSettings;
using protocol::RandomLabelJob;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using platform::TempDir;

// A second, independent connection to the same file: what another process would see.
class RawConnection {
 public:
  // SQLITE_OPEN_CREATE is left out, so a missing database is not quietly made here and mistaken
  // for the store's own. The five second timeout matches the store's, so a brief lock held by the
  // other side is waited out.
  explicit RawConnection(const std::filesystem::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawConnection() { sqlite3_close_v2(db_); }

  // ASSERT_EQ returns from this function only: a refused statement marks the test as failed, but
  // the calling test body goes on.
  void exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in " << sql;
  }

  // The rows of a query, each column as text ("NULL" for null), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    // A null and the text "NULL" look the same in the result. If the statement does not prepare,
    // stmt stays null, the first step is not a row, and the caller gets an empty list beside the
    // recorded failure.
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) line += "|";
        const unsigned char* text = sqlite3_column_text(stmt, i);
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The id is the one thing that varies. Each job has the code "F24", whatever its id says, so tests
// tell rows apart by job_id.
RandomLabelJob job_with_id(std::string id) {
  return {std::move(id), "S1", "L1", "F", "24", "F24", "2025-03-01T18:04:05.123456+00:00"};
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so comparing with expected content fails without a separate existence check.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and
// without a database from the test before.
class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a further connection to the same file, which lets a test hold several at once,
  // as separate processes would. EXPECT is used because ASSERT cannot return from a function that
  // gives a value.
  Database open() {
    auto db = Database::open_in(dir_.path());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().display());
    return std::move(*db);
  }
  // The object is built directly in the caller through guaranteed copy elision. RawConnection
  // closes its handle in the destructor, so a real copy would close the same handle twice.
  RawConnection raw() { return RawConnection(dir_.path() / "pellora.sqlite3"); }

  // Stores a profile text as an older version (or a damaged disk) might have left it.
  void store_profile_text(const std::string& json) {
    // The store is opened and dropped at once just to create the file and the settings table, both
    // needed by the insert below. The text is pasted between single quotes, so it must not contain
    // one itself.
    open();
    raw().exec("INSERT OR REPLACE INTO settings(key, value) VALUES('profile', '" + json + "')");
  }

  // Being a fixture member, the folder outlives the connections held as locals in the test bodies.
  TempDir dir_;
};

TEST_F(StoreTest, FirstOpenCreatesFolderDatabaseAndSchemaAndReopenChangesNothing) {
  // Three levels are missing here, so opening has to create the parents as well as the last
  // folder.
  const auto nested = dir_.path() / "a" / "b" / "pellora";
  auto db = Database::open_in(nested);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(db->data_dir(), nested);
  ASSERT_TRUE(std::filesystem::is_regular_file(nested / "pellora.sqlite3"));

  RawConnection conn(nested / "pellora.sqlite3");
  const auto schema = conn.rows("SELECT type, name FROM sqlite_master ORDER BY name");
  // A superset is asked for because SQLite lists further entries of its own, such as the automatic
  // indexes behind the TEXT primary keys.
  EXPECT_THAT(schema, ::testing::IsSupersetOf(
                          {"index|idx_print_jobs_updated", "table|print_jobs", "table|settings"}));
  // WAL mode is recorded in the database file, so a connection that did not set it still reports
  // it.
  EXPECT_EQ(conn.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Each row reads name|type|notnull|pk. job_id shows notnull 0 because SQLite does not imply NOT
  // NULL for a TEXT primary key. label_name comes last even in a new file: the schema batch
  // creates the table without it and ALTER TABLE then appends it.
  EXPECT_EQ(
      conn.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('print_jobs')"),
      (std::vector<std::string>{"job_id|TEXT|0|1", "source_job_id|TEXT|1|0", "code|TEXT|1|0",
                                "payload_json|TEXT|1|0", "status|TEXT|1|0", "created_at|TEXT|1|0",
                                "updated_at|TEXT|1|0", "error|TEXT|0|0", "spool_reference|TEXT|0|0",
                                "label_name|TEXT|0|0"}));

  // A row is stored before the second open, so that a schema batch which recreated the table would
  // be caught by the lost row.
  ASSERT_TRUE(db->register_job(job_with_id("S1:F24")).has_value());
  auto again = Database::open_in(nested);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(conn.rows("SELECT type, name FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(conn.rows("SELECT job_id FROM print_jobs"), std::vector<std::string>{"S1:F24"});
}

TEST_F(StoreTest, FolderThatCannotBeCreatedIsAFileSystemError) {
  // An ordinary file stands where a parent folder is needed, so creating the folder fails with
  // ENOTDIR, number 20 on Linux, even for root, whom permission bits would not stop.
  std::ofstream(dir_.path() / "blocker") << "x";
  auto db = Database::open_in(dir_.path() / "blocker" / "pellora");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(),
            "file system error: " + (dir_.path() / "blocker" / "pellora").string() +
                ": Not a directory (os error 20)");
}

TEST_F(StoreTest, UnreadableDatabaseFileIsASqlError) {
  // Opening the connection does not yet read the file, so the fault appears when the schema batch
  // runs. The folder itself is writable, so the message ends with the path and adds no system
  // reason.
  std::ofstream(dir_.path() / "pellora.sqlite3") << "this is not a database, just some text "
                                                    "long enough to fill a header page....";
  auto db = Database::open_in(dir_.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(), "database error: file is not a database (" +
                                      (dir_.path() / "pellora.sqlite3").string() + ")");
}

// The data folder comes from the process environment; with no HOME and no user database entry
// there is nowhere to keep anything. Run in a child so the test's own identity is untouched.
TEST(StoreEnvironmentTest, NoHomeAnywhereMeansNoDataFolder) {
  // Only root may switch to an arbitrary user id, and the test needs one without an entry in the
  // user database.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on an unknown user id";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it does not run the parent's exit handlers or go on with
  // the remaining tests. Its exit code tells the cases apart: 0 for the expected error, 1 when a
  // store opened, 2 for another message, 3 when the user id could not be changed.
  if (child == 0) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    if (::setuid(54321) != 0) ::_exit(3);
    auto db = Database::open();
    if (db.has_value()) ::_exit(1);
    ::_exit(db.error().display() == "application data directory is unavailable" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this is checked before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StoreEnvironmentTest, OpensUnderTheHomeFolderOfTheEnvironment) {
  TempDir home;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The variables change in the child only. Because _exit skips destructors, the child's copy of
  // home does not run its own, and the parent can still look for the database afterwards.
  if (child == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    auto db = Database::open();
    ::_exit(db.has_value() && db->data_dir() == home.path() / ".local/share/pellora" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/pellora/pellora.sqlite3"));
}

TEST_F(StoreTest, EmptyStoreGivesTheDefaultProfileAndWritesNothing) {
  auto db = open();
  auto settings = db.load_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().display();
  EXPECT_EQ(*settings, AppSettings::defaults());
  // The defaults are made up on reading when the profile row is missing. Loading must not save
  // them.
  EXPECT_TRUE(raw().rows("SELECT key FROM settings").empty());
}

TEST_F(StoreTest, SavedProfileLoadsBackAndASecondSaveReplacesIt) {
  auto db = open();
  AppSettings settings;
  settings.printerName = "Office";
  // Neither 40 / 25.4 (about 1.575) nor 14 / 25.4 (about 0.551) is a round number, so the JSON
  // text has to carry enough digits for the loaded profile to compare equal.
  settings.paperWidthIn = 40.0f / 25.4f;
  settings.paperHeightIn = 14.0f / 25.4f;
  settings.prefixes = {"F"};
  ASSERT_TRUE(db.save_settings(settings).has_value());
  settings.paused = true;
  ASSERT_TRUE(db.save_settings(settings).has_value());
  // The second save meets the existing 'profile' key and takes the upsert's update branch, so one
  // row is left, holding the later text.
  EXPECT_EQ(raw().rows("SELECT key FROM settings"), std::vector<std::string>{"profile"});
  EXPECT_EQ(raw().rows("SELECT value FROM settings")[0], protocol::to_json(settings));
  // Loading through a new connection shows that the profile came from the file.
  auto loaded = open().load_settings();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, settings);
}

TEST_F(StoreTest, RejectedProfileIsNotStored) {
  auto db = open();
  AppSettings settings;
  settings.dpi = 250;
  // Validation comes before any statement is prepared, so a refused profile does not reach the
  // table.
  auto saved = db.save_settings(settings);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "settings data is invalid: DPI must be 203 or 300");
  EXPECT_TRUE(raw().rows("SELECT key FROM settings").empty());
}

TEST_F(StoreTest, UnreadableStoredProfileIsInvalidSettings) {
  // The three texts fail at different depths: not JSON at all, an object without the other fields,
  // and valid JSON of the wrong shape. Only the message's prefix is compared, as the rest is the
  // reader's wording.
  for (const std::string text : {"not json", "{\"paperWidthIn\": 2.0}", "[]"}) {
    store_profile_text(text);
    auto loaded = open().load_settings();
    ASSERT_FALSE(loaded.has_value()) << text;
    EXPECT_THAT(loaded.error().display(), StartsWith("settings data is invalid: ")) << text;
  }
}

// An older version accepted logos above today's limit; loading moves such a logo aside once.
TEST_F(StoreTest, OversizedLegacyLogoIsMovedToAFileAndDroppedFromTheProfile) {
  struct Case {
    // Length of the whole data URL. The prefix takes 22 characters, so the case of 650000 holds
    // 649978 times 'A'.
    std::size_t length;
    bool rescued;
  };
  // The two lengths sit on either side of the limit: 650000 bytes is still accepted, and one byte
  // more is moved aside.
  for (const Case c : {Case{650000, false}, Case{650001, true}}) {
    // Each case has its own folder, so a logo file written in one cannot satisfy or upset the
    // check in the other.
    TempDir dir;
    const std::string prefix = "data:image/png;base64,";
    const std::string logo = prefix + std::string(c.length - prefix.size(), 'A');
    AppSettings stored;
    stored.printerName = "Office";
    stored.logoData = logo;
    {
      auto db = Database::open_in(dir.path());
      ASSERT_TRUE(db.has_value());
      // The profile goes in through plain SQL because save_settings validates first and would
      // refuse the longer logo.
      RawConnection(dir.path() / "pellora.sqlite3")
          .exec("INSERT INTO settings(key, value) VALUES('profile', '" + protocol::to_json(stored) +
                "')");
    }
    auto db = Database::open_in(dir.path());
    auto loaded = db->load_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    const auto file = dir.path() / "legacy-logo-data.txt";
    // The stored row is read again, since a logo dropped only from the returned value would come
    // back on the next load.
    auto stored_now = protocol::read_settings(
        RawConnection(dir.path() / "pellora.sqlite3").rows("SELECT value FROM settings")[0]);
    ASSERT_TRUE(stored_now.has_value());
    if (c.rescued) {
      EXPECT_FALSE(loaded->logoData.has_value());
      EXPECT_FALSE(stored_now->logoData.has_value());
      EXPECT_EQ(read_file(file), logo);
      EXPECT_EQ(loaded->printerName, stored.printerName);
    } else {
      EXPECT_EQ(loaded->logoData, logo);
      EXPECT_EQ(stored_now->logoData, logo);
      EXPECT_FALSE(std::filesystem::exists(file));
    }
  }
}

TEST_F(StoreTest, LegacyLogoWithAnotherInvalidFieldKeepsFailingUntilValidSettingsAreSaved) {
  AppSettings stored;
  // The DPI is wrong as well. Loading writes the logo to its file, drops it from the profile in
  // memory and then saves, and that save fails validation on the DPI. The row therefore keeps its
  // logo, and the next load goes the same way.
  stored.dpi = 200;
  stored.logoData = "data:image/png;base64," + std::string(650001, 'A');
  store_profile_text(protocol::to_json(stored));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Removing the file before each load shows that each attempt writes it anew.
    std::filesystem::remove(dir_.path() / "legacy-logo-data.txt");
    auto loaded = open().load_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().display(), "settings data is invalid: DPI must be 203 or 300");
    EXPECT_EQ(read_file(dir_.path() / "legacy-logo-data.txt"), *stored.logoData);
    EXPECT_EQ(raw().rows("SELECT value FROM settings")[0], protocol::to_json(stored));
  }
  // Saving replaces the whole row without loading it first, which is the way out of a profile that
  // cannot be loaded.
  ASSERT_TRUE(open().save_settings(AppSettings::defaults()).has_value());
  EXPECT_TRUE(open().load_settings().has_value());
}

TEST_F(StoreTest, LegacyLogoThatCannotBeWrittenAsideChangesNothing) {
  AppSettings stored;
  stored.logoData = "data:image/png;base64," + std::string(650001, 'A');
  store_profile_text(protocol::to_json(stored));
  // A folder under the logo file's name makes the write fail with EISDIR, number 21 on Linux.
  // Loading returns at that point, before the logo is dropped or anything is saved, so the only
  // copy of the logo stays in the row.
  std::filesystem::create_directory(dir_.path() / "legacy-logo-data.txt");
  auto loaded = open().load_settings();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(),
            "file system error: " + (dir_.path() / "legacy-logo-data.txt").string() +
                ": Is a directory (os error 21)");
  EXPECT_EQ(raw().rows("SELECT value FROM settings")[0], protocol::to_json(stored));
}

TEST_F(StoreTest, RegisteringTheSameJobTwiceKeepsOneRow) {
  auto db = open();
  const auto job = job_with_id("S1:F24");
  // Comparing an expected with a plain value is true only when it holds that value, so a database
  // error fails here too.
  EXPECT_EQ(db.register_job(job), RegisterOutcome::Inserted);
  // The last column is a comparison and reads 1 when both stamps are equal, as on insertion, where
  // one bound time fills both.
  const std::string select =
      "SELECT job_id, source_job_id, code, payload_json, status, error, spool_reference, "
      "created_at = updated_at FROM print_jobs";
  auto rows = raw().rows(select);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "S1:F24|S1:F24|F24|" + protocol::to_json(job) + "|queued|NULL|NULL|1");

  // Still "queued": the first request ended before anything reached a printer.
  const auto created = raw().rows("SELECT created_at FROM print_jobs");
  // The row is reused: its status is set to queued again while created_at stays that of the first
  // registration.
  EXPECT_EQ(db.register_job(job), RegisterOutcome::Requeued);
  EXPECT_EQ(raw().rows("SELECT count(*), status, created_at FROM print_jobs"),
            std::vector<std::string>{"1|queued|" + created[0]});

  ASSERT_TRUE(db.update_job(job.jobId, "submitted", std::nullopt, "ref"));
  EXPECT_EQ(db.register_job(job), RegisterOutcome::Duplicate);
  EXPECT_EQ(raw().rows("SELECT count(*) FROM print_jobs"), std::vector<std::string>{"1"});
}

TEST_F(StoreTest, RegistrationOutcomeFollowsTheStoredStatus) {
  struct Case {
    std::string status;
    RegisterOutcome outcome;
    bool row_changes;
  };
  const Case cases[] = {
      {"failed", RegisterOutcome::Requeued, true},
      {"submitting", RegisterOutcome::Unconfirmed, false},
      {"uncertain", RegisterOutcome::Unconfirmed, false},
      {"queued", RegisterOutcome::Requeued, true},
      {"submitted", RegisterOutcome::Duplicate, false},
      // Status words compare exactly: anything unknown is never printed again.
      {"Failed", RegisterOutcome::Duplicate, false},
  };
  auto db = open();
  for (const auto& c : cases) {
    // The status is part of the id so that each case has its own row. "S1:failed" and "S1:Failed"
    // are different keys, since SQLite compares text by its bytes unless told otherwise.
    const auto job = job_with_id("S1:" + c.status);
    ASSERT_EQ(db.register_job(job), RegisterOutcome::Inserted);
    // A time well in the past makes any refresh of updated_at visible, however fast the test runs.
    const std::string old_time = "2020-01-01T00:00:00+00:00";
    raw().exec("UPDATE print_jobs SET status='" + c.status + "', error='boom', " +
               "spool_reference='ref', created_at='" + old_time + "', updated_at='" + old_time +
               "' WHERE job_id='" + job.jobId + "'");
    const std::string select =
        "SELECT status, error, spool_reference, created_at, updated_at FROM print_jobs "
        "WHERE job_id='" +
        job.jobId + "'";
    const auto before = raw().rows(select);

    EXPECT_EQ(db.register_job(job), c.outcome) << c.status;
    const auto after = raw().rows(select);
    if (!c.row_changes) {
      EXPECT_EQ(after, before) << c.status;
      continue;
    }
    ASSERT_EQ(after.size(), 1u);
    // Requeueing clears the error and renews updated_at, but leaves spool_reference and
    // created_at. The failed row "failed|boom|ref|2020…|2020…" thus becomes
    // "queued|NULL|ref|2020…|" followed by the present time.
    EXPECT_THAT(after[0], StartsWith("queued|NULL|ref|" + old_time + "|"));
    EXPECT_THAT(after[0], ::testing::Not(::testing::EndsWith(old_time)));
  }
}

TEST_F(StoreTest, SourceJobIdIsTheIdUpToTheFirstReprintMarker) {
  // The marker counts only with both colons, so "S1:F24:reprint" stays whole. With two markers the
  // first one cuts, and a marker at the start leaves an empty source. The id with quotes and SQL
  // in it must come back unchanged, which works because ids are bound and not pasted into the
  // statement.
  const std::pair<std::string, std::string> cases[] = {
      {"abc:reprint:123", "abc"},
      {"abc", "abc"},
      {":reprint:x", ""},
      {"a:reprint:b:reprint:c", "a"},
      {"S1:F24:reprint", "S1:F24:reprint"},
      {"it's'); DROP TABLE print_jobs;--", "it's'); DROP TABLE print_jobs;--"},
  };
  auto db = open();
  for (const auto& [job_id, source] : cases) {
    EXPECT_EQ(source_job_id(job_id), source);
    ASSERT_EQ(db.register_job(job_with_id(job_id)), RegisterOutcome::Inserted) << job_id;
    // Each new row is stamped with the current time, so a limit of one is expected to give the row
    // just registered.
    auto record = db.recent_jobs(1);
    ASSERT_TRUE(record.has_value());
    ASSERT_EQ(record->size(), 1u);
    EXPECT_EQ((*record)[0].jobId, job_id);
    EXPECT_EQ((*record)[0].sourceJobId, source);
  }
}

TEST_F(StoreTest, UpdateOverwritesEveryFieldAndIgnoresUnknownJobs) {
  auto db = open();
  ASSERT_EQ(db.register_job(job_with_id("S1:F24")), RegisterOutcome::Inserted);
  ASSERT_TRUE(db.update_job("S1:F24", "submitted", std::nullopt, "Office-7").has_value());
  // The update writes error and spool_reference even when none is given, so the earlier "Office-7"
  // becomes NULL instead of staying.
  ASSERT_TRUE(db.update_job("S1:F24", "uncertain", "paper out", std::nullopt).has_value());
  EXPECT_EQ(raw().rows("SELECT status, error, spool_reference FROM print_jobs"),
            std::vector<std::string>{"uncertain|paper out|NULL"});
  const auto before = raw().rows("SELECT * FROM print_jobs");
  // An UPDATE that matches no row is a success for SQLite, and the store does not report the
  // difference. A caller cannot learn from this result whether the job exists.
  EXPECT_TRUE(db.update_job("nobody", "submitted", std::nullopt, "x").has_value());
  EXPECT_EQ(raw().rows("SELECT * FROM print_jobs"), before);
}

TEST_F(StoreTest, RecentJobsAreTheMostRecentlyUpdatedNewestFirst) {
  auto db = open();
  // Update times deliberately out of insertion order, with every fraction width in use.
  const std::vector<std::string> times = {
      "2025-03-01T10:00:05+00:00",           "2025-03-01T10:00:01.5+00:00",
      "2025-03-01T10:00:09.123+00:00",       "2025-03-01T10:00:02.123456+00:00",
      "2025-03-01T10:00:07.123456789+00:00", "2025-03-01T10:00:03+00:00",
      "2025-03-01T10:00:11+00:00",           "2025-03-01T10:00:04+00:00",
      "2025-03-01T10:00:00+00:00",           "2025-03-01T10:00:10+00:00",
      "2025-03-01T10:00:06+00:00",           "2025-03-01T10:00:08+00:00"};
  for (std::size_t i = 0; i < times.size(); ++i) {
    const std::string id = "S1:F" + std::to_string(i);
    ASSERT_EQ(db.register_job(job_with_id(id)), RegisterOutcome::Inserted);
    // The store stamps its own time on each write, so chosen times have to be set from outside.
    raw().exec("UPDATE print_jobs SET updated_at='" + times[i] + "' WHERE job_id='" + id + "'");
  }
  auto recent = db.recent_jobs(10);
  ASSERT_TRUE(recent.has_value()) << recent.error().display();
  std::vector<std::string> ids;
  for (const auto& r : *recent) ids.push_back(r.jobId);
  // The order is that of the text in updated_at. The whole seconds all differ, so they decide
  // before the fractions are reached. The limit of ten leaves out the two oldest, S1:F8 at second
  // 00 and S1:F1 at 01.5.
  EXPECT_EQ(ids, (std::vector<std::string>{"S1:F6", "S1:F9", "S1:F2", "S1:F11", "S1:F4", "S1:F10",
                                           "S1:F0", "S1:F7", "S1:F5", "S1:F3"}));
}

TEST_F(StoreTest, RecordsCarryEveryColumn) {
  auto db = open();
  const auto job = job_with_id("S1:F24:reprint:1");
  ASSERT_EQ(db.register_job(job), RegisterOutcome::Inserted);
  ASSERT_TRUE(db.update_job(job.jobId, "submitted", std::nullopt, "Office-12").has_value());
  auto last = db.last_submitted_job();
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->has_value());
  const auto& record = **last;
  EXPECT_EQ(record.jobId, "S1:F24:reprint:1");
  EXPECT_EQ(record.sourceJobId, "S1:F24");
  EXPECT_EQ(record.code, "F24");
  EXPECT_EQ(record.payloadJson, protocol::to_json(job));
  EXPECT_EQ(record.status, "submitted");
  EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(record.spoolReference, "Office-12");
  EXPECT_THAT(
      record.createdAt,
      ::testing::MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]+)?\+00:00)"));
  // Both stamps are strings and are compared as text, the same way the store's ORDER BY sorts
  // them.
  EXPECT_GE(record.updatedAt, record.createdAt);
}

// The row keeps the name of the label file handed to lp from "submitting" on; the record that
// answers carry is the same as without it.
TEST_F(StoreTest, SubmittingKeepsTheLabelsNameBesideTheRecord) {
  auto db = open();
  ASSERT_EQ(db.register_job(job_with_id("S1:F1")), RegisterOutcome::Inserted);
  ASSERT_EQ(db.register_job(job_with_id("S1:F2")), RegisterOutcome::Inserted);
  // The job fails first so that marking it as submitting has an error to clear.
  ASSERT_TRUE(db.update_job("S1:F1", "failed", "no font", std::nullopt));
  const std::string name = "label-0f8fad5b-d9cb-469f-a165-70867728950e.png";
  ASSERT_TRUE(db.mark_submitting("S1:F1", name));
  EXPECT_EQ(raw().rows("SELECT status, error, spool_reference, label_name FROM print_jobs WHERE "
                       "job_id='S1:F1'"),
            std::vector<std::string>{"submitting|NULL|NULL|" + name});
  // The ordinary update does not mention label_name, so the name set by mark_submitting has to
  // survive it.
  ASSERT_TRUE(db.update_job("S1:F1", "submitted", std::nullopt, "request id is Office-3"));

  auto records = db.recent_jobs(10);
  auto stored = db.recent_stored_jobs(10);
  ASSERT_TRUE(records && stored);
  ASSERT_EQ(stored->size(), 2u);
  // Both queries sort alike and differ only in the extra tenth column, so their records must match
  // position by position.
  for (std::size_t i = 0; i < stored->size(); ++i) EXPECT_EQ((*stored)[i].record, (*records)[i]);
  // S1:F1 was registered first but updated last, which puts it ahead of S1:F2.
  EXPECT_EQ((*stored)[0].record.jobId, "S1:F1");
  EXPECT_EQ((*stored)[0].label_name, name);
  EXPECT_EQ((*stored)[0].record.spoolReference, "request id is Office-3");
  EXPECT_EQ((*stored)[1].label_name, std::nullopt);
}

// A file written by the version before rows kept their label's name, with that version's own
// schema and rows: opening it adds the column in place, every row and the profile stay as they
// were (the old rows with no name), and the next open finds nothing to do.
TEST_F(StoreTest, AnOlderFileGainsTheLabelNameInPlaceAndKeepsEveryRow) {
  {
    std::filesystem::create_directories(dir_.path());
    sqlite3* made = nullptr;
    // Unlike RawConnection, sqlite3_open creates a missing file, as needed here before the store
    // has touched the folder.
    ASSERT_EQ(sqlite3_open((dir_.path() / "pellora.sqlite3").c_str(), &made), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(made, R"(PRAGMA journal_mode=WAL;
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
INSERT INTO settings(key, value) VALUES('profile', '{"printerName":"Office","paperWidthIn":2.0,"paperHeightIn":1.0,"dpi":203,"offsetXMm":0.0,"offsetYMm":0.0,"scalePercent":100.0,"logoData":null,"paused":false,"prefixes":["F"]}');
INSERT INTO print_jobs VALUES('S1:F1', 'S1:F1', 'F1', '{}', 'submitted',
  '2025-03-01T18:04:05.100000+00:00', '2025-03-01T18:04:05.200000+00:00', NULL,
  'request id is Office-1 (1 file(s))');
INSERT INTO print_jobs VALUES('S1:F2', 'S1:F2', 'F2', '{}', 'uncertain',
  '2025-03-01T18:05:05.100000+00:00', '2025-03-01T18:05:05.200000+00:00', 'lp: paper out', NULL);
)",
                                nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(made);
  }
  const auto rows_before = raw().rows("SELECT * FROM print_jobs ORDER BY job_id");
  const auto profile_before = raw().rows("SELECT * FROM settings");

  auto db = open();
  EXPECT_EQ(raw().rows("SELECT name FROM pragma_table_info('print_jobs') WHERE name='label_name'"),
            std::vector<std::string>{"label_name"});
  std::vector<std::string> rows_after;
  // SELECT * gives nine columns before opening and ten after it, with the new one at the end, so
  // each old row is expected to be its former text plus "|NULL".
  for (const std::string& row : rows_before) rows_after.push_back(row + "|NULL");
  EXPECT_EQ(raw().rows("SELECT * FROM print_jobs ORDER BY job_id"), rows_after);
  EXPECT_EQ(raw().rows("SELECT * FROM settings"), profile_before);
  auto stored = db.recent_stored_jobs(10);
  ASSERT_TRUE(stored) << stored.error().display();
  ASSERT_EQ(stored->size(), 2u);
  // S1:F2 was updated at 18:05 and S1:F1 at 18:04, so the later one comes first.
  EXPECT_EQ((*stored)[0].record.jobId, "S1:F2");
  EXPECT_EQ((*stored)[0].record.error, "lp: paper out");
  EXPECT_EQ((*stored)[1].record.spoolReference, "request id is Office-1 (1 file(s))");
  for (const StoredJob& job : *stored) EXPECT_EQ(job.label_name, std::nullopt);
  auto settings = db.load_settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->printerName, "Office");

  // New rows keep their name beside the old ones; a second open changes nothing.
  ASSERT_EQ(db.register_job(job_with_id("S1:F3")), RegisterOutcome::Inserted);
  ASSERT_TRUE(db.mark_submitting("S1:F3", "label-7c9e6679-7425-40de-944b-e07fc1f90ae7.png"));
  // The sql column holds the table's definition, including the added column, so a second change to
  // the table would show up in the comparison.
  const auto schema = raw().rows("SELECT sql FROM sqlite_master ORDER BY name");
  const auto rows = raw().rows("SELECT * FROM print_jobs ORDER BY job_id");
  ASSERT_TRUE(Database::open_in(dir_.path()));
  EXPECT_EQ(raw().rows("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(raw().rows("SELECT * FROM print_jobs ORDER BY job_id"), rows);
  EXPECT_EQ(rows.back(), raw().rows("SELECT * FROM print_jobs WHERE job_id='S1:F3'")[0]);
  // label_name is the table's last column, so the row's text has to end with it.
  EXPECT_TRUE(rows.back().ends_with("|label-7c9e6679-7425-40de-944b-e07fc1f90ae7.png"))
      << rows.back();
}

TEST_F(StoreTest, LastSubmittedJobIsTheMostRecentlyUpdatedSubmittedOne) {
  auto db = open();
  auto none = db.last_submitted_job();
  // The outer value says that the query worked, the inner one whether a row was found. An empty
  // store is no error.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // S1:F3 is the newest row but not submitted, and S1:F4 was registered last but updated earlier
  // than S1:F2. Choosing by time alone or by insertion order would therefore give the wrong job.
  for (const auto& [id, status, time] :
       {std::tuple{"S1:F1", "submitted", "2025-01-01T00:00:01+00:00"},
        std::tuple{"S1:F2", "submitted", "2025-01-01T00:00:03+00:00"},
        std::tuple{"S1:F3", "uncertain", "2025-01-01T00:00:04+00:00"},
        std::tuple{"S1:F4", "submitted", "2025-01-01T00:00:02+00:00"}}) {
    ASSERT_EQ(db.register_job(job_with_id(id)), RegisterOutcome::Inserted);
    raw().exec(std::string("UPDATE print_jobs SET status='") + status + "', updated_at='" + time +
               "' WHERE job_id='" + id + "'");
  }
  auto last = db.last_submitted_job();
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->jobId, "S1:F2");
}

TEST_F(StoreTest, RowThatDoesNotHoldTextFailsTheWholeRead) {
  auto db = open();
  ASSERT_EQ(db.register_job(job_with_id("S1:F1")), RegisterOutcome::Inserted);
  ASSERT_EQ(db.register_job(job_with_id("S1:F2")), RegisterOutcome::Inserted);
  // A blob satisfies NOT NULL, and a column declared TEXT does not convert it, so SQLite accepts
  // the value and the store's own type check has to find it.
  raw().exec("UPDATE print_jobs SET code=X'3234', status='submitted' WHERE job_id='S1:F1'");
  auto recent = db.recent_jobs(10);
  // S1:F2 is still readable, yet no partial list is returned: the first bad row ends the read with
  // an error.
  ASSERT_FALSE(recent.has_value());
  EXPECT_EQ(recent.error().display(), "database error: column code holds no text");
  auto last = db.last_submitted_job();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().display(), "database error: column code holds no text");
}

// A statement that SQLite refuses reaches the caller with SQLite's own words.
TEST_F(StoreTest, RefusedStatementIsASqlErrorWithSqlitesText) {
  auto db = open();
  ASSERT_EQ(db.register_job(job_with_id("S1:F24")), RegisterOutcome::Inserted);
  // RAISE(ABORT) counts as a constraint failure, which is not among the faults of the file itself,
  // so the message carries no path. It also undoes the statement, which is why the row still reads
  // "queued" below.
  raw().exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON print_jobs BEGIN SELECT RAISE(ABORT, 'disk on "
      "fire'); END");
  auto updated = db.update_job("S1:F24", "submitting", std::nullopt, std::nullopt);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().display(), "database error: disk on fire");
  EXPECT_EQ(raw().rows("SELECT status FROM print_jobs"), std::vector<std::string>{"queued"});
}

TEST_F(StoreTest, WriterWaitsForAnotherConnectionsShortWriteLock) {
  auto db = open();
  ASSERT_EQ(db.register_job(job_with_id("S1:F24")), RegisterOutcome::Inserted);
  auto other = raw();
  // BEGIN IMMEDIATE takes the write lock at once, and SQLite allows one writer at a time, so the
  // store's update cannot go ahead until the commit.
  other.exec("BEGIN IMMEDIATE");
  other.exec("UPDATE print_jobs SET error='held' WHERE job_id='S1:F24'");
  // The lock is held for about 300 ms, well within the store's 5000 ms busy timeout. The thread
  // uses the connection by reference, and the main thread leaves it alone until after the join.
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto updated = db.update_job("S1:F24", "submitting", std::nullopt, std::nullopt);
  // The join comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that has not been joined ends the whole process.
  release.join();
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(raw().rows("SELECT status FROM print_jobs"), std::vector<std::string>{"submitting"});
}

TEST_F(StoreTest, DataVersionMovesOnlyWithOtherConnectionsCommits) {
  auto watcher = open();
  auto version = [&] {
    auto v = watcher.data_version();
    EXPECT_TRUE(v.has_value()) << v.error().display();
    // The -1 only gives the lambda something to return after a failed read, which the line above
    // has already recorded.
    return v.value_or(-1);
  };
  const auto first = version();
  EXPECT_EQ(version(), first) << "nothing committed";
  ASSERT_TRUE(watcher.register_job(job_with_id("S1:F1")).has_value());
  EXPECT_EQ(version(), first) << "its own write";

  // Another process registering a job, then another one updating it.
  {
    auto other = open();
    ASSERT_EQ(other.register_job(job_with_id("S1:F2")), RegisterOutcome::Inserted);
  }
  const auto after_insert = version();
  // Only change or equality is checked, because the number has no meaning of its own and cannot be
  // compared between connections.
  EXPECT_NE(after_insert, first);
  EXPECT_EQ(version(), after_insert);
  raw().exec("UPDATE print_jobs SET status='submitted' WHERE job_id='S1:F2'");
  EXPECT_NE(version(), after_insert);
}

TEST_F(StoreTest, ReplacedFileIsNoticedByAConnectionKeptOpen) {
  auto kept = open();
  EXPECT_FALSE(kept.file_replaced());
  ASSERT_TRUE(open().register_job(job_with_id("S1:F1")).has_value());
  EXPECT_FALSE(kept.file_replaced()) << "a write is not a replacement";
  // On a Unix system removing the name leaves the open file alive, so the kept connection still
  // has its old database while the path leads nowhere.
  std::filesystem::remove(dir_.path() / "pellora.sqlite3");
  EXPECT_TRUE(kept.file_replaced());
  open();  // a fresh, empty store at the same path
  // The path exists again but leads to another file. The old one is still held open, so the new
  // file cannot have taken over its identity.
  EXPECT_TRUE(kept.file_replaced());
}

TEST(DbErrorTest, DisplayTexts) {
  using Kind = DbError::Kind;
  // The first kind has a fixed text and does not use the detail. The other three put their prefix
  // before it unchanged.
  const std::pair<DbError, std::string> cases[] = {
      {{Kind::AppDataDirUnavailable, ""}, "application data directory is unavailable"},
      {{Kind::Sql, "database is locked"}, "database error: database is locked"},
      {{Kind::FileSystem, "Permission denied (os error 13)"},
       "file system error: Permission denied (os error 13)"},
      {{Kind::InvalidSettings, "DPI must be 203 or 300"},
       "settings data is invalid: DPI must be 203 or 300"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace pellora::db
