/*
 * Runs export_diagnostics against a real store under a scoped home directory and checks the file
 * it leaves: its exact layout, what stays out of it, the choice and order of jobs, its name and
 * the error texts. The fixture seeds the store through handles of its own while the export opens
 * the store itself, so the two meet only in the database file. The clock is real, so tests that
 * check the name take the time before and after the call and require the stamp to lie between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "db/store.hpp"
#include "platform/build_version.hpp"
#include "platform/clock.hpp"
#include "protocol/json_io.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using ::testing::MatchesRegex;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Rebuilds the export's file name for a given moment. The fields have fixed widths and run from
// year down to second, so comparing two names as strings compares their times.
std::string file_name_at(std::chrono::system_clock::time_point t) {
  return "diagnostics-" + platform::format_utc(t, "%Y%m%d-%H%M%S") + ".json";
}

// GoogleTest builds a new fixture for each test, so each starts with a home_ of its own. store()
// opens another handle on every call; the data persists in the file, not in the handle.
class DiagnosticsTest : public ::testing::Test {
 protected:
  db::Database store() {
    auto db = db::Database::open_in(home_.data_dir());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  void add_job(const std::string& id, const std::string& status, const std::string& updated_at,
               const std::optional<std::string>& error = std::nullopt,
               const std::optional<std::string>& spool = std::nullopt) {
    auto db = store();
    ASSERT_EQ(db.register_job({id, "S1", "L1", "F", "24", "F24", "t"}),
              db::RegisterOutcome::Inserted);
    ASSERT_TRUE(db.update_job(id, status, error, spool));
    // update_job takes no time, so the stamp is overwritten by SQL afterwards. That lets a test
    // fix the order of its jobs instead of depending on the clock.
    testing::RawConnection(home_.data_dir() / "pellora.sqlite3")
        .exec("UPDATE print_jobs SET updated_at='" + updated_at + "' WHERE job_id='" + id + "'");
  }
  nlohmann::ordered_json exported() {
    auto path = export_diagnostics();
    EXPECT_TRUE(path.has_value()) << path.error();
    // After a failed export this reads an empty path, gets an empty string and lets parse throw,
    // which ends the test once the expectation above has been reported.
    return nlohmann::ordered_json::parse(read_file(path.value_or("")));
  }

  testing::ScopedHome home_;
};

TEST_F(DiagnosticsTest, EmptyStoreExportsTheDefaultProfileInTheFixedLayout) {
  const auto before = std::chrono::system_clock::now();
  auto path = export_diagnostics();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(path.has_value()) << path.error();

  const std::filesystem::path file(*path);
  EXPECT_EQ(file.parent_path(), home_.data_dir());
  EXPECT_THAT(file.filename().string(), MatchesRegex(R"(diagnostics-[0-9]{8}-[0-9]{6}\.json)"));
  // Equality is allowed at both ends because the whole call usually fits within one second.
  EXPECT_GE(file.filename().string(), file_name_at(before));
  EXPECT_LE(file.filename().string(), file_name_at(after));

  const std::string text = read_file(file);
  // The text searched for is 15 characters long, so adding 15 lands on the first character of the
  // time, which runs up to the next quote. The stamp is cut out here because the expected text
  // below has to repeat it.
  const auto stamp_at = text.find("\"exportedAt\": \"") + 15;
  const std::string stamp = text.substr(stamp_at, text.find('"', stamp_at) - stamp_at);
  EXPECT_THAT(
      stamp,
      MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]+)?\+00:00)"));
  // Comparing the whole text also fixes the key order, the two-space indent and the absence of a
  // final line break.
  EXPECT_EQ(text,
            "{\n"
            "  \"appVersion\": \"" +
                std::string(platform::build_version()) +
                "\",\n"
                "  \"dpi\": 203,\n"
                "  \"exportedAt\": \"" +
                stamp +
                "\",\n"
                "  \"jobs\": [],\n"
                "  \"paper\": [\n"
                "    2.0,\n"
                "    1.0\n"
                "  ],\n"
                "  \"platform\": \"linux\",\n"
                "  \"printerConfigured\": false\n"
                "}");
}

TEST_F(DiagnosticsTest, ProfileShowsOnlyWhetherAPrinterIsChosenAndTheWidenedSize) {
  protocol::AppSettings settings;
  settings.printerName = "Shop printer";
  // As the setup page sends them: computed in double, held as float.
  settings.paperWidthIn = static_cast<float>(40.0 / 25.4);
  // The float's rounding is what the file must show: 40.0 / 25.4 is about 1.5748031496 as a
  // double, but 1.574803113937378 once it has been held as a float.
  settings.paperHeightIn = static_cast<float>(14.0 / 25.4);
  settings.dpi = 300;
  settings.offsetXMm = 1.5f;
  settings.logoData = "data:image/png;base64,AAAA";
  settings.prefixes = {"Q"};
  ASSERT_TRUE(store().save_settings(settings));

  auto path = export_diagnostics();
  ASSERT_TRUE(path.has_value());
  const std::string text = read_file(*path);
  EXPECT_THAT(text, ::testing::HasSubstr("\"paper\": [\n    1.574803113937378,\n"
                                         "    0.5511810779571533\n  ]"));
  // Names of settings are searched for as well as values, so a member exported with a harmless
  // value would be noticed too.
  for (const char* secret : {"Shop printer", "base64", "\"Q\"", "offsetXMm", "paused", "prefixes",
                             "logoData", "printerName", "scalePercent"}) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret))) << secret;
  }
  auto report = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(report["dpi"], 300);
  EXPECT_EQ(report["printerConfigured"], true);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "dpi", "exportedAt", "jobs", "paper",
                                            "platform", "printerConfigured"}));
}

TEST_F(DiagnosticsTest, JobsAreTheFiftyMostRecentNewestFirstWithTheirOutcome) {
  for (int i = 0; i < 60; ++i) {
    char stamp[40];
    // i / 60 is 0 for all sixty jobs and i % 60 is i itself, so F59 gets 10:00:59 and is the
    // newest of them.
    std::snprintf(stamp, sizeof stamp, "2025-03-01T10:%02d:%02d+00:00", i / 60, i % 60);
    add_job("S1:F" + std::to_string(i), "submitted", stamp, std::nullopt,
            "Office-" + std::to_string(i));
  }
  add_job("S2:F24", "failed", "2025-03-02T00:00:00+00:00", "no usable font");
  add_job("S3:F24", "queued", "2025-03-02T00:00:01+00:00");

  auto report = exported();
  const auto& jobs = report["jobs"];
  ASSERT_EQ(jobs.size(), 50u);
  EXPECT_EQ(jobs[0].dump(), R"({"code":"F24","error":null,"jobId":"S3:F24",)"
                            R"("spoolReference":null,"status":"queued",)"
                            R"("updatedAt":"2025-03-02T00:00:01+00:00"})");
  EXPECT_EQ(jobs[1]["error"], "no usable font");
  EXPECT_EQ(jobs[1]["status"], "failed");
  EXPECT_EQ(jobs[2]["jobId"], "S1:F59");
  EXPECT_EQ(jobs[2]["spoolReference"], "Office-59");
  // The two later jobs take places 0 and 1, so place k holds F(61 - k): place 49 is F12, and F0 to
  // F11 fall outside the fifty.
  EXPECT_EQ(jobs[49]["jobId"], "S1:F12");
}

TEST_F(DiagnosticsTest, ExportsWithinOneSecondShareTheFile) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto first = export_diagnostics();
    auto second = export_diagnostics();
    ASSERT_TRUE(first.has_value() && second.has_value());
    if (*first != *second) continue;  // a second boundary fell between them
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_.data_dir())) {
      if (entry.path().filename().string().starts_with("diagnostics-")) ++files;
    }
    // Each earlier attempt crossed a second and left one more name behind. After one crossing
    // there is the file from before the boundary and the shared one after it, so attempt 1 expects
    // two, given that it starts in the second where attempt 0 ended.
    EXPECT_EQ(files, 1u + static_cast<std::size_t>(attempt));
    return;
  }
  FAIL() << "no two exports fell within one second";
}

TEST_F(DiagnosticsTest, FileNameIsInUtcWhateverTheLocalZone) {
  const char* old_tz = ::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved =
      old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "UTC+11", 1);  // eleven hours west: local dates lag UTC most of the day
  ::tzset();
  const auto before = std::chrono::system_clock::now();
  auto path = export_diagnostics();
  const auto after = std::chrono::system_clock::now();
  // The zone is put back before the first assertion that can leave the test, so a failure does not
  // carry the changed zone into later tests.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(path.has_value());
  const auto name = std::filesystem::path(*path).filename().string();
  EXPECT_GE(name, file_name_at(before));
  EXPECT_LE(name, file_name_at(after));
}

TEST_F(DiagnosticsTest, UnwritableFileGivesTheSystemTextAlone) {
  // Opening the store creates the data directory, which create_directory below needs as an
  // existing parent.
  store();
  // Whatever second the export lands in, its file name is taken by a folder.
  const auto now = std::chrono::system_clock::now();
  // Covers 62 names, from two seconds before now to 59 seconds after.
  for (int s = -2; s < 60; ++s) {
    std::filesystem::create_directory(home_.data_dir() /
                                      file_name_at(now + std::chrono::seconds(s)));
  }
  auto path = export_diagnostics();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), "Is a directory (os error 21)");
}

TEST_F(DiagnosticsTest, StoreFailuresGiveTheirDisplayText) {
  // The stored value is not JSON, so the export already fails at load_settings and passes on that
  // error's display text.
  testing::RawConnection(store().data_dir() / "pellora.sqlite3")
      .exec("INSERT INTO settings(key, value) VALUES('profile', 'garbage')");
  auto path = export_diagnostics();
  ASSERT_FALSE(path.has_value());
  EXPECT_THAT(path.error(), ::testing::StartsWith("settings data is invalid: "));
}

}  // namespace
}  // namespace pellora::service
