/*
 * Sends requests through handle_native_request and compares the answers, mostly as exact JSON
 * text, and the rows they leave in the database. The tests share a fixture whose scoped home holds
 * a real SQLite file, seeded through db::Database, or through raw SQL where the store would not
 * write the wanted state itself. No printer is needed: requests stop before printing, are answered
 * from a stored row or are expected to fail at the print. Some tests call helpers such as
 * normalize_prefixes, manual_job and save_app_settings directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "protocol/json_io.hpp"
#include "service/operations.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using protocol::AppSettings;
using protocol::NativeRequest;
using protocol::NativeResponse;
using protocol::RandomLabelJob;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Each call goes through the whole handler with a new port, so two requests share state only by
// way of the database.
NativeResponse send(protocol::RequestBody body, std::uint8_t version = 1) {
  main::LinkedPrintPort port;
  return handle_native_request(NativeRequest{version, std::move(body)}, port);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Comparing the serialised text also checks the order of members and which optional ones are left
// out.
std::string answer(protocol::RequestBody body) { return protocol::to_json(send(std::move(body))); }

// The result passes the identity rules as long as the arguments agree: the id must be the show id,
// a colon and the code, and the code must be the prefix followed by the sequence. The show id is
// fixed at S1, so an id such as "S2:F24" makes a job that has to be refused.
RandomLabelJob job(std::string job_id, std::string code = "F24", std::string prefix = "F",
                   std::string sequence = "24") {
  return {std::move(job_id),
          "S1",
          "L1",
          std::move(prefix),
          std::move(sequence),
          std::move(code),
          "2025-03-01T18:04:05.123456+00:00"};
}

// Opens a database handle when one is needed instead of keeping one as a member, so what a test
// reads back has been through the file.
class DispatcherTest : public ::testing::Test {
 protected:
  db::Database store() {
    auto db = db::Database::open_in(home_.data_dir());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  AppSettings stored_settings() {
    auto loaded = store().load_settings();
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(AppSettings{});
  }
  // ASSERT_TRUE returns from this helper only; after a failed save the test itself runs on,
  // already marked as failed.
  void save(const AppSettings& settings) { ASSERT_TRUE(store().save_settings(settings)); }
  void save_with_printer(bool paused = false) {
    AppSettings settings;
    settings.printerName = "Office";
    settings.paused = paused;
    save(settings);
  }
  std::vector<std::string> rows(const std::string& sql) {
    // Called for its side effect: it creates the file and its tables if need be, so the SQL works
    // even when no request has opened the store. A test that checks that nothing was created must
    // therefore not call rows or exec first.
    store();
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").rows(sql);
  }
  std::string exec(const std::string& sql) {
    store();
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").exec(sql);
  }

  testing::ScopedHome home_;
};

TEST_F(DispatcherTest, OtherVersionsAreRefusedBeforeAnythingIsCreated) {
  // 0 and 2 are the neighbours of the supported version 1, and 255 is the largest value the field
  // can hold.
  for (std::uint8_t version : {0, 2, 255}) {
    for (protocol::RequestBody body :
         {protocol::RequestBody{protocol::GetStatus{}},
          protocol::RequestBody{protocol::SetPaused{true}},
          protocol::RequestBody{protocol::PrintManualLabel{"F24", "x"}}}) {
      // The manual request also carries an invalid id, yet the answer names the version, so the
      // version is checked before the body is looked at.
      EXPECT_EQ(protocol::to_json(send(body, version)),
                R"({"ok":false,"status":"failed","code":"UNSUPPORTED_VERSION",)"
                R"("message":"Only protocol version 1 is supported"})");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(home_.home() / ".local"));
}

TEST_F(DispatcherTest, StatusFollowsTheStoredProfile) {
  EXPECT_EQ(answer(protocol::GetStatus{}), R"({"ok":true,"status":"ready","configured":false})");
  EXPECT_EQ(answer(protocol::SetPaused{true}), R"({"ok":true,"status":"paused"})");
  // The pause was written by one request and read by the next, each with its own store, so it must
  // have gone through the database.
  EXPECT_EQ(answer(protocol::GetStatus{}), R"({"ok":true,"status":"paused","configured":false})");
  EXPECT_EQ(answer(protocol::SetPaused{false}), R"({"ok":true,"status":"ready"})");

  AppSettings settings;
  // An empty name is still a stored value: it comes back in the answer while configured stays
  // false. With no name at all, as in the first answer, the member is left out.
  settings.printerName = "";
  save(settings);
  EXPECT_EQ(answer(protocol::GetStatus{}),
            R"({"ok":true,"status":"ready","configured":false,"printerName":""})");
  settings.printerName = "Office \"3\"";
  save(settings);
  EXPECT_EQ(answer(protocol::GetStatus{}),
            R"({"ok":true,"status":"ready","configured":true,"printerName":"Office \"3\""})");
}

TEST_F(DispatcherTest, PrefixesAreCleanedBeforeTheyAreStored) {
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> stored;
  };
  const Case cases[] = {
      {{" f ", "\tb", "F", "zz", "1"}, {"B", "F"}},
      {{"\u0131", "\u00DF", "\u017F", "\u00A0c\u3000"}, {"C", "I", "S"}},
      {{"G", "a", "G", "g", "A"}, {"A", "G"}},
      {{"", "AB", "\u00C9", "-"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_prefixes(c.sent), c.stored);
  }

  EXPECT_EQ(answer(protocol::SetPrefixes{{" f ", " b ", "F", "zz", "1"}}),
            R"({"ok":true,"status":"ready"})");
  EXPECT_EQ(stored_settings().prefixes, (std::vector<std::string>{"B", "F"}));

  // All three entries are dropped in cleaning, so the save is given an empty list and refuses it.
  // The prefixes from the request before must survive.
  EXPECT_EQ(answer(protocol::SetPrefixes{{"zz", "1", "\u00DF"}}),
            R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":)"
            R"("settings data is invalid: At least one random listing prefix is required"})");
  EXPECT_EQ(stored_settings().prefixes, (std::vector<std::string>{"B", "F"}));
}

TEST_F(DispatcherTest, RejectedSetupIsNotStored) {
  AppSettings settings;
  settings.dpi = 250;
  settings.printerName = "Office";
  EXPECT_EQ(answer(protocol::SaveSetup{settings}),
            R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":)"
            R"("settings data is invalid: DPI must be 203 or 300"})");
  // The printer name was fine, but it must not be kept either: a profile is stored whole or not at
  // all.
  EXPECT_TRUE(rows("SELECT key FROM settings").empty());
}

// A profile saved by an older version may no longer validate: changes that save the whole
// profile then fail, each with its own code, and the stored profile stays as it was.
TEST_F(DispatcherTest, ProfileThatNoLongerValidatesBlocksWholeProfileChanges) {
  AppSettings stale;
  stale.dpi = 200;
  // Raw SQL is needed here because save_settings would refuse a DPI of 200.
  ASSERT_EQ(exec("INSERT INTO settings(key, value) VALUES('profile', '" + protocol::to_json(stale) +
                 "')"),
            "");
  EXPECT_EQ(answer(protocol::SetPaused{true}),
            R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":)"
            R"("settings data is invalid: DPI must be 203 or 300"})");
  EXPECT_EQ(answer(protocol::SetPrefixes{{"A"}}),
            R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":)"
            R"("settings data is invalid: DPI must be 203 or 300"})");
  // The stored text is compared as it stands, so a rewrite with any changed value would show.
  EXPECT_EQ(rows("SELECT value FROM settings"), std::vector<std::string>{protocol::to_json(stale)});
  // Reading it is still fine.
  EXPECT_EQ(answer(protocol::GetStatus{}), R"({"ok":true,"status":"ready","configured":false})");
}

// A profile that can no longer be read is an error for every request but a save, which
// replaces it: nothing else may reset the seller's settings behind their back.
TEST_F(DispatcherTest, UnreadableProfileIsADatabaseErrorForEveryRequestButASave) {
  // In turn: a profile with most members missing, one with a wrong type, an object of another
  // shape, and text that is not JSON.
  const std::string unreadable[] = {R"({"dpi":203})", R"({"printerName":1})",
                                    R"({"version":7,"profiles":[]})", "not json"};
  AppSettings replacement;
  replacement.printerName = "Office";
  replacement.dpi = 300;
  for (const std::string& stored : unreadable) {
    ASSERT_EQ(
        exec("INSERT OR REPLACE INTO settings(key, value) VALUES('profile', '" + stored + "')"),
        "");
    // Holds each request type but SaveSetup. OpenSettings is among them because the profile is
    // loaded before the request is dispatched, so it fails here without starting a program.
    const protocol::RequestBody others[] = {
        protocol::GetStatus{},
        protocol::GetSetup{},
        protocol::PrintRandomLabel{job("S1:F24")},
        protocol::PrintManualLabel{"F24", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"},
        protocol::ReprintLast{},
        protocol::SetPaused{true},
        protocol::SetPrefixes{{"A"}},
        protocol::OpenSettings{},
    };
    for (const auto& body : others) {
      const NativeResponse response = send(body);
      EXPECT_EQ(response.code, "DATABASE_ERROR") << stored;
      EXPECT_THAT(response.message.value_or(""), StartsWith("settings data is invalid: "));
    }
    EXPECT_EQ(rows("SELECT value FROM settings"), std::vector<std::string>{stored});
    // The two label requests must fail before registration, so no job may be left behind.
    EXPECT_TRUE(rows("SELECT job_id FROM print_jobs").empty());

    // A save that fails validation leaves it as it was; a valid one replaces it.
    AppSettings invalid = replacement;
    // 50 lies outside the range of 95 to 105. The request gets past the unreadable profile because
    // it is a save, and is then refused by validation, so the old text is not overwritten.
    invalid.scalePercent = 50.0f;
    EXPECT_EQ(answer(protocol::SaveSetup{invalid}),
              R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":)"
              R"("settings data is invalid: Scale must be between 95% and 105%"})");
    EXPECT_EQ(rows("SELECT value FROM settings"), std::vector<std::string>{stored});
    // The answer is the setup state, which needs the printer list; that may fail here, after
    // the save.
    (void)send(protocol::SaveSetup{replacement});
    EXPECT_EQ(rows("SELECT value FROM settings"),
              std::vector<std::string>{protocol::to_json(replacement)});
    // Status has to load the profile, so this shows that the new row can be read. The next round
    // puts its own unreadable text over it.
    EXPECT_EQ(answer(protocol::GetStatus{}),
              R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})");
  }
}

// The window saves through save_app_settings and not through the request handler, so it needs its
// own check. Only the stored row is judged; the call's result is dropped on purpose.
TEST_F(DispatcherTest, WindowSaveReplacesAnUnreadableProfile) {
  ASSERT_EQ(exec(R"(INSERT INTO settings(key, value) VALUES('profile', '{"printerName":1}'))"), "");
  AppSettings replacement;
  replacement.printerName = "Office";
  main::LinkedPrintPort port;
  (void)save_app_settings(replacement, port);
  EXPECT_EQ(rows("SELECT value FROM settings"),
            std::vector<std::string>{protocol::to_json(replacement)});
}

TEST_F(DispatcherTest, PrinterNameWithControlCharactersIsRefusedAtSave) {
  AppSettings settings;
  // The explicit length keeps std::string from stopping at the NUL byte, so both the NUL and the
  // line break reach the check. The second name has only a carriage return at its very end.
  for (const std::string& name : {std::string("La\0bel\nOffice", 12), std::string("Office\r")}) {
    settings.printerName = name;
    EXPECT_EQ(answer(protocol::SaveSetup{settings}),
              R"({"ok":false,"status":"failed","code":"INVALID_SETTINGS","message":)"
              R"("settings data is invalid: Printer name must not contain control characters"})");
    main::LinkedPrintPort port;
    auto saved = save_app_settings(settings, port);
    ASSERT_FALSE(saved.has_value());
    // This path returns the bare validation text, whereas the request above gets it with the
    // store's "settings data is invalid: " in front.
    EXPECT_EQ(saved.error(), "Printer name must not contain control characters");
  }
  EXPECT_TRUE(rows("SELECT key FROM settings").empty());
}

// Fine before and kept so: a damaged or foreign database file is an error for every request,
// naming the file, and the file is left exactly as it was.
TEST_F(DispatcherTest, DamagedOrForeignDatabaseIsAnErrorAndIsLeftAsItWas) {
  const auto file = home_.data_dir() / "pellora.sqlite3";
  save_with_printer();
  // Makes the file large enough that the half copy used below keeps the SQLite header but lacks
  // many pages.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(store().register_job(
                  job("S1:F" + std::to_string(i), "F" + std::to_string(i), "F", std::to_string(i))),
              db::RegisterOutcome::Inserted);
  }
  // In WAL mode the latest commits may still sit in the -wal file. The checkpoint moves them into
  // the main file, so that reading this one file gives the whole database.
  ASSERT_EQ(exec("PRAGMA wal_checkpoint(TRUNCATE)"), "");
  const std::string whole = read_bytes(file);
  ASSERT_GT(whole.size(), 100000u);
  std::string random_bytes(30000, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& byte : random_bytes) byte = static_cast<char>(random());

  struct Case {
    const char* label;
    std::string bytes;
    const char* text;  // what follows "database error: "
  };
  const Case cases[] = {
      {"random bytes", random_bytes, "file is not a database"},
      {"truncated to half", whole.substr(0, whole.size() / 2), "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    // Leftover -wal and -shm files belong to the database from before, and SQLite could apply them
    // to the new bytes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(file.string() + suffix);
    }
    std::ofstream(file, std::ios::binary) << c.bytes;
    // SaveSetup is included because it may replace an unreadable profile but not an unreadable
    // database: the store already fails to open, before the handler looks at the profile.
    for (const auto& body : {protocol::RequestBody{protocol::GetStatus{}},
                             protocol::RequestBody{protocol::SaveSetup{AppSettings{}}},
                             protocol::RequestBody{protocol::PrintRandomLabel{job("S1:F1")}}}) {
      EXPECT_EQ(answer(body),
                R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":"database )"
                R"(error: )" +
                    std::string(c.text) + " (" + file.string() + ")\"}")
          << c.label;
    }
    EXPECT_EQ(read_bytes(file), c.bytes) << c.label;
  }
}

TEST_F(DispatcherTest, ForeignDatabaseIsAnErrorAndItsTablesStayAsTheyWere) {
  const auto file = home_.data_dir() / "pellora.sqlite3";
  // The directory is made by hand, since store() would put a valid database there.
  std::filesystem::create_directories(home_.data_dir());
  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &foreign), SQLITE_OK);
  // The table names are those the store uses, but the columns differ, so the failure shows up as a
  // missing column.
  ASSERT_EQ(sqlite3_exec(foreign,
                         "CREATE TABLE settings(id INTEGER PRIMARY KEY, data BLOB);"
                         "CREATE TABLE print_jobs(n INTEGER); INSERT INTO settings VALUES(1, 'x');"
                         "INSERT INTO print_jobs VALUES(42);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(foreign);
  for (const auto& body : {protocol::RequestBody{protocol::GetStatus{}},
                           protocol::RequestBody{protocol::SaveSetup{AppSettings{}}},
                           protocol::RequestBody{protocol::PrintRandomLabel{job("S1:F1")}}}) {
    EXPECT_EQ(answer(body),
              R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":"database )"
              R"(error: no such column: updated_at ()" +
                  file.string() + ")\"}");
  }
  // Reads through a raw connection and not through rows(), which would first open the store and
  // fail on this file.
  testing::RawConnection check(file);
  EXPECT_EQ(check.rows("SELECT * FROM settings"), std::vector<std::string>{"1|x"});
  EXPECT_EQ(check.rows("SELECT * FROM print_jobs"), std::vector<std::string>{"42"});
}

// Fine before and kept so: with another process holding the database's write lock past the
// busy timeout, a status still answers, and a print gives up after the timeout with SQLite's
// words and stores nothing.
TEST_F(DispatcherTest, DatabaseLockedByAnotherProcessFailsOnlyWhatMustWrite) {
  save_with_printer();
  store();
  testing::RawConnection other(home_.data_dir() / "pellora.sqlite3");
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until the ROLLBACK below. In WAL
  // mode readers can go on beside a writer, which is why the status request still gets its answer.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE; UPDATE settings SET value = value;"), "");
  EXPECT_EQ(answer(protocol::GetStatus{}),
            R"({"ok":true,"status":"ready","configured":true,"printerName":"Office"})");
  EXPECT_EQ(answer(protocol::PrintRandomLabel{job("S1:F24")}),
            R"({"ok":false,"status":"failed","code":"DATABASE_ERROR","message":"database )"
            R"(error: database is locked ()" +
                (home_.data_dir() / "pellora.sqlite3").string() + ")\"}");
  ASSERT_EQ(other.exec("ROLLBACK;"), "");
  EXPECT_TRUE(rows("SELECT job_id FROM print_jobs").empty());
}

TEST_F(DispatcherTest, LockThatCannotBeOpenedIsHelperBusy) {
  store();
  // A directory in the place of the lock file makes opening it fail with EISDIR. Unlike withdrawn
  // permissions, this also works when the tests run as root.
  std::filesystem::create_directory(home_.data_dir() / "operations.lock");
  EXPECT_EQ(answer(protocol::GetStatus{}), R"({"ok":false,"status":"failed","code":"HELPER_BUSY",)"
                                           R"j("message":"Is a directory (os error 21)"})j");
}

TEST_F(DispatcherTest, RequestWaitsForTheLockHeldByAnotherOpen) {
  store();
  auto held = lock_operations(home_.data_dir());
  ASSERT_TRUE(held.has_value()) << held.error();
  // Atomic because the request thread sets it while this one reads it.
  std::atomic<bool> answered = false;
  NativeResponse response;
  std::thread request([&] {
    response = send(protocol::SetPaused{true});
    answered = true;
  });
  // Gives the request time to reach the lock. A thread that is slow to start cannot make the check
  // below fail; it only makes it prove less.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered) << "the request went ahead while the lock was held";
  { auto release = std::move(*held); }
  // The block above moved the lock into a local object and so released it; otherwise join would
  // wait for a request that cannot finish. response may be read only after join, because the
  // thread writes it without other protection.
  request.join();
  EXPECT_EQ(protocol::to_json(response), R"({"ok":true,"status":"paused"})");
}

TEST_F(DispatcherTest, ManualCodesAreReadAsTheSellerTypesThem) {
  const std::string id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
  struct Case {
    std::string code;
    std::string result;  // the label code, or the message
  };
  const std::string letter = std::string(protocol::messages::kCodeLetter);
  const std::string digits = std::string(protocol::messages::kCodeDigits);
  // The length limit is twelve digits: F123456789012 is accepted and F1234567890123, with
  // thirteen, is refused. One '#' is skipped together with the blanks around it, but a second is
  // not. Leading zeros stay, so F0024 and F24 are different codes. A code that does not start with
  // an ASCII letter gets the letter message, even when it is empty.
  const Case cases[] = {
      {"24", letter},
      {"", letter},
      {"   ", letter},
      {"\u00C9"
       "24",
       letter},
      {"#24", letter},
      {"F", digits},
      {"F24a", digits},
      {"F1234567890123", digits},
      {"F##24", digits},
      {"F-24", digits},
      {"F\uFF12\uFF14", digits},  // fullwidth digits are not digits here
      {"f24", "F24"},
      {"  F  24  ", "F24"},
      {"F#24", "F24"},
      {"F # 24", "F24"},
      {"\u3000f #024\u00A0", "F024"},
      {"F0024", "F0024"},
      {"F123456789012", "F123456789012"},
  };
  for (const auto& c : cases) {
    auto made = manual_job(c.code, id);
    if (!made) {
      EXPECT_EQ(made.error(), c.result) << c.code;
      continue;
    }
    EXPECT_EQ(made->code, c.result) << c.code;
    // The request id was sent in capitals and comes back in lower case, so the spelling sent does
    // not reach the job id.
    EXPECT_EQ(made->jobId, "manual:" + c.result + ":reprint:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0");
    EXPECT_EQ(made->showId, "manual");
    EXPECT_EQ(made->listingId, "manual");
    EXPECT_EQ(made->groupPrefix + made->sequence, c.result);
    EXPECT_THAT(made->detectedAt,
                MatchesRegex(R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9:.]+\+00:00)"));
  }
}

TEST_F(DispatcherTest, RequestIdMustBeAUuidInOneOfItsForms) {
  const std::string canonical = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  // Four spellings of one UUID must lead to the same job id, so a request repeated in another form
  // is still the same job.
  for (const std::string id :
       {"0f1e2d3c4b5a49788695a4b3c2d1e0f0", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0",
        "{0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0}",
        "urn:uuid:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"}) {
    auto made = manual_job("F24", id);
    ASSERT_TRUE(made.has_value()) << id;
    EXPECT_EQ(made->jobId, "manual:F24:reprint:" + canonical);
  }
  // The third id is one digit short and the fourth starts with a blank: unlike the code, the id is
  // not trimmed.
  for (const std::string id : {"", "not-a-uuid", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
                               " 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"}) {
    // The code is wrong as well, so getting the id's message shows that the id is checked first.
    auto made = manual_job("nonsense", id);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "Invalid print request ID") << id;
  }
  save_with_printer();
  EXPECT_EQ(answer(protocol::PrintManualLabel{"??", "nope"}),
            R"({"ok":false,"status":"failed","code":"INVALID_CODE",)"
            R"("message":"Invalid print request ID"})");
  EXPECT_TRUE(rows("SELECT job_id FROM print_jobs").empty());
}

TEST_F(DispatcherTest, ReprintIdsKeepTheSourceAndAddAFreshUuid) {
  const std::string first = reprint_job_id("S1:F24");
  // The pattern also fixes the version digit at 4 and the variant digit to 8, 9, a or b, as a
  // random UUID has them.
  EXPECT_THAT(first, MatchesRegex("S1:F24:reprint:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                  "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(first, reprint_job_id("S1:F24"));
}

TEST_F(DispatcherTest, ReprintNeedsASubmittedJobWithAReadablePayload) {
  save_with_printer();
  EXPECT_EQ(answer(protocol::ReprintLast{}),
            R"({"ok":false,"status":"failed","code":"NO_LAST_JOB",)"
            R"("message":"No submitted label is available to reprint"})");

  ASSERT_EQ(store().register_job(job("S1:F24")), db::RegisterOutcome::Inserted);
  // The row is set to submitted so that the lookup finds it, and its payload is valid JSON with a
  // number where the job id should be text. The failure therefore comes from reading the job back,
  // not from the query.
  ASSERT_EQ(exec("UPDATE print_jobs SET status='submitted', payload_json='{\"jobId\":1}'"), "");
  const NativeResponse response = send(protocol::ReprintLast{});
  EXPECT_EQ(response.code, "DATABASE_ERROR");
  EXPECT_FALSE(response.message.value_or("").empty());
  // Still one row: the reprint failed before a job of its own was registered.
  EXPECT_EQ(rows("SELECT count(*) FROM print_jobs"), std::vector<std::string>{"1"});
}

TEST_F(DispatcherTest, ChecksBeforeRegistrationComeInTheirOrder) {
  // No printer: even a paused automatic job is refused for the pause first.
  AppSettings paused_without_printer;
  paused_without_printer.paused = true;
  save(paused_without_printer);
  EXPECT_EQ(send(protocol::PrintRandomLabel{job("S1:F24")}).code, "PRINTING_PAUSED");
  save(AppSettings{});
  // Both jobs also break an identity rule, since neither id matches its show id and code. The
  // answer is still about the printer, so that check comes before the job is validated.
  for (const auto& bad : {job("S1:F24x"), job("S2:F24", "F24")}) {
    EXPECT_EQ(answer(protocol::PrintRandomLabel{bad}),
              R"({"ok":false,"status":"failed","code":"SETUP_REQUIRED",)"
              R"("message":"Select a printer first"})");
  }
  // With a printer chosen, the pause alone has to stop an automatic job.
  save_with_printer(true);
  EXPECT_EQ(answer(protocol::PrintRandomLabel{job("S1:F24")}),
            R"({"ok":false,"status":"failed","code":"PRINTING_PAUSED",)"
            R"("message":"Automatic printing is paused"})");
  EXPECT_TRUE(rows("SELECT job_id FROM print_jobs").empty());
}

TEST_F(DispatcherTest, JobsThatBreakAnIdentityRuleAreRefused) {
  save_with_printer();
  // Starts from a valid job and applies one change, so that a refusal can be put down to that
  // change.
  auto with = [](auto change) {
    RandomLabelJob j = job("S1:F24");
    change(j);
    return j;
  };
  // Several cases look nearly right. F024 with sequence 24 fails because prefix and sequence join
  // to F24. F2 with 4 does join to F24, so there it is the prefix that is refused. The id ending
  // in ":reprintx" shows that text after the code is not ignored.
  const RandomLabelJob refused[] = {
      job("S1:F24x"),
      job("S2:F24"),
      job("S1:F2"),
      job("S1:F24:reprintx"),
      job("S1:F24", "f24", "f"),
      job("S1:F024", "F024", "F", "24"),
      job("S1:F24", "F24", "F2", "4"),
      job("S1:24", "24", "", "24"),
      job("S1:H24", "H24", "H"),  // not an enabled prefix for an automatic print
      with([](RandomLabelJob& j) { j.listingId = "   "; }),
      with([](RandomLabelJob& j) { j.listingId = ""; }),
      // Fields too large for the record ever to fit in a setup answer.
      with([](RandomLabelJob& j) { j.detectedAt = std::string(300000, '7'); }),
      with([](RandomLabelJob& j) { j.detectedAt = std::string(1025, '7'); }),
      with([](RandomLabelJob& j) { j.listingId = std::string(1025, 'L'); }),
      with([](RandomLabelJob& j) {
        // The show id of 1021 characters is within the limit by itself; with ":F24" the job id
        // comes to 1025, one too many.
        j.showId = std::string(1021, 'S');
        j.jobId = j.showId + ":F24";
      }),
      job("S1:F" + std::string(1024, '1'), "F" + std::string(1024, '1'), "F",
          std::string(1024, '1')),
  };
  for (const auto& bad : refused) {
    EXPECT_EQ(answer(protocol::PrintRandomLabel{bad}),
              R"({"ok":false,"status":"failed","code":"INVALID_JOB",)"
              R"("message":"The random label job failed validation"})")
        << protocol::to_json(bad);
  }
  EXPECT_TRUE(rows("SELECT job_id FROM print_jobs").empty());

  // 1 KiB a field is still a job: it goes on to the printer (none here).
  RandomLabelJob largest = job("S1:F24");
  // 1024 - 3 - 1 leaves 1020 characters for the show id, so the job id is 1020 + 1 + 3 = 1024,
  // exactly at the bound.
  largest.showId = std::string(1024 - largest.code.size() - 1, 'S');
  largest.jobId = largest.showId + ":" + largest.code;
  largest.listingId = std::string(1024, 'L');
  largest.detectedAt = std::string(1024, '7');
  // This answer comes from the attempt to print, so the job passed validation and was registered;
  // its row stays although the print failed.
  EXPECT_EQ(send(protocol::PrintRandomLabel{largest}).code, "PRINT_UNCONFIRMED");
  EXPECT_EQ(rows("SELECT count(*) FROM print_jobs"), std::vector<std::string>{"1"});
}

// The bound on a job's fields keeps the setup answer below the frame limit even with the
// largest logo and ten of the largest jobs, each with a printer's error text.
TEST_F(DispatcherTest, LargestJobsAndLogoStillFitInASetupAnswer) {
  AppSettings settings;
  settings.printerName = "Office";
  const std::string logo_start = "data:image/png;base64,";
  // The filler is shortened by the length of the prefix, so the whole logo text is 650000
  // characters long.
  settings.logoData = logo_start + std::string(650000 - logo_start.size(), 'A');
  save(settings);
  auto db = store();
  // The digit fills the show id, which gives the ten jobs different ids; with equal ids only the
  // first would be inserted.
  for (char n = '0'; n <= '9'; ++n) {
    RandomLabelJob largest = job("S1:F24");
    largest.showId = std::string(1024 - largest.code.size() - 1, n);
    largest.jobId = largest.showId + ":" + largest.code;
    // In JSON a quote or a backslash is written as two characters, so a field of 1024 of them
    // takes 2048 bytes.
    largest.listingId = std::string(1024, '"');
    largest.detectedAt = std::string(1024, '\\');
    ASSERT_EQ(db.register_job(largest), db::RegisterOutcome::Inserted);
    ASSERT_TRUE(db.update_job(largest.jobId, "uncertain",
                              "print submission failed: lp: Error - The printer or class does not "
                              "exist.. Check paper output before manually reprinting; automatic "
                              "retry is disabled.",
                              std::nullopt));
  }
  auto jobs = db.recent_jobs(10);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 10u);
  const protocol::AppStatePayload state{stored_settings(), {}, std::move(*jobs)};
  const std::string answer_text =
      protocol::to_json(NativeResponse::setup_answer(protocol::setup_value(state)));
  // The limit is 1 MiB. The logo takes 650000 bytes of it, which leaves 398576 for all the rest.
  EXPECT_LT(answer_text.size(), 1048576u);
}

// A job already in the store is answered from its row, and nothing is sent to the printer
// (here no printer exists at all: a print attempt would show as another answer).
TEST_F(DispatcherTest, KnownJobsAreAnsweredFromTheirRow) {
  AppSettings settings;
  settings.printerName = "no-such-queue";
  save(settings);
  struct Case {
    std::string status;
    std::string answer;
  };
  // A row left at submitting gets the same answer as an uncertain one: either may or may not have
  // reached the paper, so the label is not printed again by itself.
  const Case cases[] = {
      {"submitted", R"({"ok":true,"jobId":"S1:F24","status":"duplicate",)"
                    R"("message":"Duplicate automatic print suppressed"})"},
      {"submitting", R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":)"
                     R"("Previous print result is uncertain. Check paper output and manually )"
                     R"(reprint if needed."})"},
      {"uncertain", R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":)"
                    R"("Previous print result is uncertain. Check paper output and manually )"
                    R"(reprint if needed."})"},
  };
  for (const auto& c : cases) {
    // Each round registers the same id, so the row of the round before has to go first.
    ASSERT_EQ(exec("DELETE FROM print_jobs"), "");
    ASSERT_EQ(store().register_job(job("S1:F24")), db::RegisterOutcome::Inserted);
    ASSERT_EQ(exec("UPDATE print_jobs SET status='" + c.status + "'"), "");
    const auto before = rows("SELECT * FROM print_jobs");
    EXPECT_EQ(answer(protocol::PrintRandomLabel{job("S1:F24")}), c.answer) << c.status;
    // The whole row is compared, so even a touched time stamp would be noticed.
    EXPECT_EQ(rows("SELECT * FROM print_jobs"), before) << c.status;
  }
}

TEST_F(DispatcherTest, RegistrationFailureIsADatabaseError) {
  save_with_printer();
  // The trigger leaves reading alone and fails only inserts, so the request gets as far as
  // registration and fails there.
  ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE INSERT ON print_jobs BEGIN "
                 "SELECT RAISE(ABORT, 'disk on fire'); END"),
            "");
  // The text carries no file name, unlike the errors for a damaged or locked database.
  EXPECT_EQ(answer(protocol::PrintRandomLabel{job("S1:F24")}),
            R"({"ok":false,"status":"failed","code":"DATABASE_ERROR",)"
            R"("message":"database error: disk on fire"})");
}

TEST_F(DispatcherTest, SettingsFromTheWindowAreCleanedAndValidatedBeforeTheStoreOpens) {
  AppSettings settings;
  settings.scalePercent = 110.0f;
  main::LinkedPrintPort port;
  auto saved = save_app_settings(settings, port);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Scale must be between 95% and 105%");
  // The missing directory shows that validation comes before the store is opened. No helper that
  // calls store() may run earlier in this test, as that would create the directory.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));

  settings = AppSettings{};
  settings.prefixes = {"7", "aa"};
  saved = save_app_settings(settings, port);
  ASSERT_FALSE(saved.has_value());
  // Two entries were sent, yet the message speaks of none: the list is cleaned first and then
  // validated.
  EXPECT_EQ(saved.error(), "At least one random listing prefix is required");
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir()));
}

}  // namespace
}  // namespace pellora::service
