// Registered printing through a real scheduler: each case starts its own cupsd with capture
// queues, so what reached "the printer" is exactly what the backend received.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "main/linked_print_port.hpp"
#include "protocol/json_io.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

using protocol::AppSettings;
using protocol::NativeResponse;
using protocol::RandomLabelJob;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The text before this tail comes from the failed print and varies, so tests match the tail with
// EndsWith and check separately that something stands before it.
constexpr std::string_view kAdvice =
    ". Check paper output before manually reprinting; automatic retry is disabled.";
// The whole answer, compared as text: key order and the absence of a jobId count as much as the
// wording.
const std::string kPreviousUncertain =
    R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":"Previous print )"
    R"(result is uncertain. Check paper output and manually reprint if needed."})";

// Splits the code after its first character, so job("S1", "F024") has the id "S1:F024", the prefix
// "F" and the sequence "024" with its zero kept. The code must not be empty, since substr(1) would
// throw. The time is fixed, so two calls with the same arguments give the same job, which the
// duplicate checks rely on.
RandomLabelJob job(std::string show, std::string code) {
  std::string prefix = code.substr(0, 1);
  std::string sequence = code.substr(1);
  return {show + ":" + code, show, "L1", prefix, sequence, code, "2025-03-01T18:04:05Z"};
}

// The printing path linked in: these tests print through the real renderer and lp.
NativeResponse send(protocol::RequestBody body) {
  // Each request gets a port of its own, so nothing kept in a port object carries over from one
  // request to the next.
  main::LinkedPrintPort port;
  return handle_native_request({1, std::move(body)}, port);
}

NativeResponse print(const RandomLabelJob& j) { return send(protocol::PrintRandomLabel{j}); }

std::string answer(const RandomLabelJob& j) { return protocol::to_json(print(j)); }

// The colour type starts at -1 because 0 is a real value, grayscale, and an unfilled header must
// not pass for one.
struct PngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
};

// Reads the fixed start of a PNG: 8 bytes of signature, then the IHDR chunk with 4 bytes of
// length, 4 of type, 13 of data and 4 of checksum, 33 in all. That puts the type at 12, the width
// at 16, the height at 20, the bit depth at 24 and the colour type at 25. Shorter or other data
// gives nullopt; the checksum is not compared.
std::optional<PngHeader> png_header(const std::string& bytes) {
  if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  // PNG numbers have their highest byte first: 00 00 01 96 becomes 0x196, which is 406. The cast
  // to unsigned char keeps a byte of 0x80 or more from being sign-extended and filling the upper
  // bits.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return PngHeader{u32(16), u32(20), static_cast<unsigned char>(bytes[24]),
                   static_cast<unsigned char>(bytes[25])};
}

// Each test gets its own home, store and scheduler. settings_ is only the test's copy of the
// profile: the service reads the stored one, so a change to settings_ has no effect on a print
// until save() is called.
class ServicePrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can use cups_
    // without checking it.
    auto started = test_support::CupsServer::start();
    ASSERT_TRUE(started) << started.error();
    cups_ = std::move(*started);
    settings_.printerName = "Office";
    save(settings_);
  }

  main::LinkedPrintPort port_;

  // Every call opens the store again, so a test reads what is in the database file and not what an
  // earlier connection remembers.
  db::Database store() {
    auto db = db::Database::open_in(home_.data_dir());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  // ASSERT_TRUE needs a void function and returns from this one only: a test whose save fails is
  // marked as failed but runs on.
  void save(const AppSettings& settings) { ASSERT_TRUE(store().save_settings(settings)); }
  std::vector<std::string> rows(const std::string& sql) {
    store();
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").rows(sql);
  }
  // Returns an empty string when SQLite takes the statement, which the trigger tests assert. A
  // trigger made here is stored in the database file, so it also acts on the connections the
  // service opens for itself.
  std::string exec(const std::string& sql) {
    store();
    return testing::RawConnection(home_.data_dir() / "pellora.sqlite3").exec(sql);
  }
  // Gives the columns joined by "|", with a missing value as NULL, such as "queued|NULL|NULL", and
  // "none" when the job has no row.
  std::string row_of(const std::string& job_id) {
    auto found =
        rows("SELECT status, error, spool_reference FROM print_jobs WHERE job_id='" + job_id + "'");
    return found.empty() ? "none" : found[0];
  }
  std::size_t label_files() {
    const auto dir = home_.data_dir() / "labels";
    // A directory_iterator throws on a missing directory, and a home where no label was ever
    // written counts as having none.
    if (!std::filesystem::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                  std::filesystem::directory_iterator()));
  }
  // Proves that nothing else reached the queue: a fresh job is printed and must be the
  // (expected + 1)-th and last one the backend ever saw.
  void expect_queue_holds_only(std::size_t expected) {
    // Waiting for a job that should not come proves nothing, so a known one is sent behind the
    // others. The number expected is of jobs that reached the backend, not of rows in the store.
    // Call this once in a test, because the same job sent a second time would be a duplicate, and
    // only when settings_ can print: the marker uses that profile with another prefix list.
    const auto marker = job("SENTINEL", "Z9");
    AppSettings settings = settings_;
    settings.prefixes = {"Z"};
    save(settings);
    ASSERT_EQ(print(marker).status, "submitted");
    // Puts the test's own prefixes back, and with them everything else in settings_, including its
    // pause flag.
    save(settings_);
    auto jobs = cups_->wait_for_jobs(expected + 1);
    ASSERT_TRUE(jobs) << jobs.error();
    // The wait is over once enough jobs have come; the exact size is what shows that there was
    // none too many.
    EXPECT_EQ(jobs->size(), expected + 1);
  }

  // Members are destroyed in reverse order, so the scheduler goes before the home declared above
  // it.
  testing::ScopedHome home_;
  std::unique_ptr<test_support::CupsServer> cups_;
  AppSettings settings_;
};

TEST_F(ServicePrintTest, JobIsPrintedOnceAsAGrayscaleLabelAndLeavesNoFile) {
  const auto first = print(job("S1", "F24"));
  auto jobs = cups_->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  const auto& captured = (*jobs)[0];
  // The id is taken from the job the backend received, which ties the answer and the stored row to
  // that very label.
  const std::string reference =
      "request id is Office-" + std::to_string(captured.id) + " (1 file(s))";
  EXPECT_EQ(protocol::to_json(first),
            R"({"ok":true,"jobId":"S1:F24","status":"submitted","message":")" + reference + "\"}");
  EXPECT_EQ(row_of("S1:F24"), "submitted|NULL|" + reference);
  EXPECT_EQ(captured.printer, "Office");
  auto header = png_header(captured.data);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 406u);  // 2 in at 203 dpi
  EXPECT_EQ(header->height, 203u);
  EXPECT_EQ(header->bit_depth, 8);
  EXPECT_EQ(header->colour_type, 0);  // grayscale
  EXPECT_EQ(label_files(), 0u);

  EXPECT_EQ(answer(job("S1", "F24")), R"({"ok":true,"jobId":"S1:F24","status":"duplicate",)"
                                      R"("message":"Duplicate automatic print suppressed"})");
  expect_queue_holds_only(1);
}

// Width, height and resolution all differ from the defaults, so one that was ignored would show: 4
// in at 300 dpi is 1200 dots, while the default 203 dpi would give 812.
TEST_F(ServicePrintTest, LabelSizeFollowsTheProfile) {
  settings_.paperWidthIn = 4.0f;
  settings_.paperHeightIn = 2.0f;
  settings_.dpi = 300;
  save(settings_);
  ASSERT_EQ(print(job("S1", "A1")).status, "submitted");
  auto jobs = cups_->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  auto header = png_header((*jobs)[0].data);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 1200u);
  EXPECT_EQ(header->height, 600u);
}

TEST_F(ServicePrintTest, RefusedSubmissionIsUncertainAndNeverRetriedOnItsOwn) {
  ASSERT_TRUE(cups_->reject_jobs("Office"));
  const auto refused = print(job("S1", "F24"));
  EXPECT_EQ(refused.code, "PRINT_UNCONFIRMED");
  const std::string message = refused.message.value_or("");
  EXPECT_THAT(message, EndsWith(std::string(kAdvice)));
  EXPECT_GT(message.size(), kAdvice.size());
  EXPECT_EQ(row_of("S1:F24"), "uncertain|" + message + "|NULL");
  EXPECT_EQ(label_files(), 0u);

  // The queue takes jobs again, so a second attempt would succeed if one were made. The same
  // answer, the untouched row and the empty queue show that none was.
  ASSERT_TRUE(cups_->accept_jobs("Office"));
  EXPECT_EQ(answer(job("S1", "F24")), kPreviousUncertain);
  EXPECT_EQ(row_of("S1:F24"), "uncertain|" + message + "|NULL");
  expect_queue_holds_only(0);
}

TEST_F(ServicePrintTest, RenderFailureIsRecordedAndTheJobPrintsOnceTheProfileIsFixed) {
  settings_.logoData = "data:image/png;base64,AAAA";  // the right kind, but no picture in it
  save(settings_);
  // Rendering fails before anything is sent to the printer, so the row becomes "failed" and not
  // "uncertain", and the same job id may print later.
  const auto failed = print(job("S1", "F24"));
  EXPECT_EQ(failed.code, "RENDER_FAILED");
  ASSERT_TRUE(failed.message.has_value());
  EXPECT_EQ(row_of("S1:F24"), "failed|" + *failed.message + "|NULL");
  const auto created = rows("SELECT created_at, updated_at FROM print_jobs")[0];

  settings_.logoData.reset();
  save(settings_);
  EXPECT_EQ(print(job("S1", "F24")).status, "submitted");
  const auto after = rows("SELECT created_at, updated_at, status FROM print_jobs")[0];
  // Compares up to and including the "|" after created_at: the second attempt must reuse the row,
  // not replace it.
  EXPECT_THAT(after, StartsWith(created.substr(0, created.find('|') + 1)));
  // With created_at equal on both sides, the comparison turns on updated_at, which must not have
  // gone back.
  EXPECT_GT(after, created);
  EXPECT_THAT(after, EndsWith("|submitted"));
  EXPECT_EQ(label_files(), 0u);
  expect_queue_holds_only(1);
}

TEST_F(ServicePrintTest, ReprintRepeatsTheLastSubmittedJobUnderItsSourceId) {
  const auto source = job("S1", "F024");
  ASSERT_EQ(print(source).status, "submitted");
  const auto original_row = rows("SELECT * FROM print_jobs");

  // The id of a reprint is the source id followed by a random UUID: the fixed 4 is its version and
  // [89ab] its variant.
  const std::regex reprint_id(
      "S1:F024:reprint:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
      "[0-9a-f]{3}-[0-9a-f]{12}");
  const auto first = send(protocol::ReprintLast{});
  ASSERT_EQ(first.status, "submitted") << protocol::to_json(first);
  EXPECT_TRUE(std::regex_match(first.jobId.value_or(""), reprint_id)) << *first.jobId;
  // The reprint is now the last submitted job; reprinting it keeps the original source.
  const auto second = send(protocol::ReprintLast{});
  ASSERT_EQ(second.status, "submitted");
  EXPECT_TRUE(std::regex_match(second.jobId.value_or(""), reprint_id)) << *second.jobId;
  EXPECT_NE(first.jobId, second.jobId);

  // Every column of the source row is compared, so a reprint may not even touch its times.
  EXPECT_EQ(rows("SELECT * FROM print_jobs WHERE job_id='S1:F024'"), original_row);
  auto payload = protocol::read_job(
      rows("SELECT payload_json FROM print_jobs WHERE job_id='" + *second.jobId + "'")[0]);
  ASSERT_TRUE(payload.has_value());
  // Only the job id may differ. The code keeps its leading zero, so the reprint shows F024 and not
  // F24.
  RandomLabelJob expected = source;
  expected.jobId = *second.jobId;
  EXPECT_EQ(*payload, expected);
  // Asked before the marker job is printed, which would add a row with a source of its own.
  EXPECT_EQ(rows("SELECT DISTINCT source_job_id FROM print_jobs"),
            std::vector<std::string>{"S1:F024"});
  expect_queue_holds_only(3);
}

TEST_F(ServicePrintTest, ManualPrintWithOneRequestIdPrintsOnce) {
  const std::string id = "6a1f3c9e-8b2d-4e7f-9a01-23456789abcd";
  // The code is tidied before it becomes part of the id: " h #7 " turns into H7, so the next call
  // with "H7" means the same label.
  const auto first = print_manual_label(" h #7 ", id, port_);
  EXPECT_EQ(first.status, "submitted") << protocol::to_json(first);
  EXPECT_EQ(first.jobId, "manual:H7:reprint:" + id);
  // The same request id in braces gives the same job id, without them, and so counts as a
  // duplicate.
  EXPECT_EQ(protocol::to_json(print_manual_label("H7", "{" + id + "}", port_)),
            R"({"ok":true,"jobId":"manual:H7:reprint:)" + id +
                R"(","status":"duplicate","message":"Duplicate automatic print suppressed"})");
  // The request id was already used, yet the answer is about the code: "7" has no letter, so no
  // job id is formed from it.
  EXPECT_EQ(protocol::to_json(print_manual_label("7", id, port_)),
            R"({"ok":false,"status":"failed","code":"INVALID_CODE",)"
            R"("message":"Enter a letter and number, such as F24 or I1"})");
  expect_queue_holds_only(1);
}

TEST_F(ServicePrintTest, TestLabelIgnoresPauseAndPrefixesAndEachOnePrints) {
  settings_.paused = true;
  settings_.prefixes = {"Q"};
  save(settings_);
  auto first = print_test_label(port_);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_THAT(*first, StartsWith("request id is Office-"));
  auto second = print_test_label(port_);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Two different references mean two jobs at the scheduler: test labels are not held back as
  // duplicates of each other.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(rows("SELECT code, status FROM print_jobs"),
            (std::vector<std::string>{"A1|submitted", "A1|submitted"}));
  // Q is the one allowed prefix here, so only the pause can be the reason for this refusal.
  EXPECT_EQ(answer(job("S1", "Q1")), R"({"ok":false,"status":"failed","code":"PRINTING_PAUSED",)"
                                     R"("message":"Automatic printing is paused"})");

  settings_.printerName.reset();
  save(settings_);
  auto refused = print_test_label(port_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Select a printer first");
}

// Store failures at each step of a print, made by SQLite itself refusing the write.
TEST_F(ServicePrintTest, StoreFailingToMarkSubmittingStopsBeforeThePrinter) {
  // The trigger acts on updates alone, so the job is still inserted as "queued"; ABORT then undoes
  // the step to "submitting", which has to be stored before the label goes to the printer.
  ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE UPDATE ON print_jobs WHEN "
                 "NEW.status='submitting' BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            "");
  EXPECT_EQ(answer(job("S1", "F24")), R"({"ok":false,"status":"failed","code":"DATABASE_ERROR",)"
                                      R"("message":"database error: disk full"})");
  EXPECT_EQ(row_of("S1:F24"), "queued|NULL|NULL");
  EXPECT_EQ(label_files(), 0u);
  ASSERT_EQ(exec("DROP TRIGGER refuse"), "");
  // Nothing reached the printer, so the job sent again is printed, once, as the same row.
  const auto created = rows("SELECT created_at FROM print_jobs WHERE job_id='S1:F24'");
  EXPECT_EQ(print(job("S1", "F24")).status, "submitted");
  EXPECT_EQ(rows("SELECT created_at FROM print_jobs WHERE job_id='S1:F24'"), created);
  EXPECT_EQ(print(job("S1", "F24")).status, "duplicate");
  expect_queue_holds_only(1);
}

TEST_F(ServicePrintTest, StoreFailingToRecordTheOutcomeLeavesTheJobUnconfirmed) {
  // The step to "submitting" is let through, so the label does go to the printer; only the outcome
  // cannot be written.
  ASSERT_EQ(exec("CREATE TRIGGER refuse BEFORE UPDATE ON print_jobs WHEN "
                 "NEW.status IN ('submitted', 'uncertain', 'failed') "
                 "BEGIN SELECT RAISE(ABORT, 'disk full'); END"),
            "");
  // Accepted by the printer, but the store cannot say so.
  EXPECT_EQ(answer(job("S1", "F24")),
            R"({"ok":false,"status":"failed","code":"PRINT_UNCONFIRMED","message":"Print may )"
            R"(have completed. Check the label before reprinting: database error: disk full"})");
  EXPECT_EQ(row_of("S1:F24"), "submitting|NULL|NULL");
  // A row left at "submitting" may or may not have a label on paper, so it is answered like an
  // uncertain one and not printed again.
  EXPECT_EQ(answer(job("S1", "F24")), kPreviousUncertain);

  // Refused by the printer: the answer is the printer's, the lost update is not reported.
  ASSERT_TRUE(cups_->reject_jobs("Office"));
  const auto refused = print(job("S1", "F25"));
  EXPECT_EQ(refused.code, "PRINT_UNCONFIRMED");
  EXPECT_THAT(refused.message.value_or(""), EndsWith(std::string(kAdvice)));
  EXPECT_EQ(row_of("S1:F25"), "submitting|NULL|NULL");
  ASSERT_TRUE(cups_->accept_jobs("Office"));

  // A render failure that cannot be recorded leaves the job queued: printed once sent again.
  settings_.logoData = "data:image/png;base64,AAAA";
  save(settings_);
  // Rendering comes before the step to "submitting", so when "failed" cannot be stored the row
  // still says "queued", the state from which a job may be sent again.
  EXPECT_EQ(print(job("S1", "F26")).code, "RENDER_FAILED");
  EXPECT_EQ(row_of("S1:F26"), "queued|NULL|NULL");
  settings_.logoData.reset();
  save(settings_);
  // The trigger has to go before the next prints, since both F26 and the marker job must be
  // recorded as submitted.
  ASSERT_EQ(exec("DROP TRIGGER refuse"), "");
  EXPECT_EQ(print(job("S1", "F26")).status, "submitted");
  EXPECT_EQ(label_files(), 0u);
  // F24 and F26 reached the backend; F25 was refused by the queue.
  expect_queue_holds_only(2);
}

TEST_F(ServicePrintTest, WindowStateListsThePrintersAndTheTenLatestJobs) {
  for (int i = 0; i < 12; ++i) {
    auto db = store();
    const auto j = job("S1", "F" + std::to_string(i));
    ASSERT_EQ(db.register_job(j), db::RegisterOutcome::Inserted);
    // Sets the times apart by hand, as jobs registered in a quick loop could share one. Starting
    // at 10 keeps the seconds at two digits: F0 gets :10 and F11 gets :21, so the ten latest run
    // from F11 down to F2.
    exec("UPDATE print_jobs SET updated_at='2025-01-01T00:00:" + std::to_string(10 + i) +
         "+00:00' WHERE job_id='" + j.jobId + "'");
  }
  auto state = app_state(port_);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->settings, settings_);
  std::vector<std::string> printers;
  for (const auto& p : state->printers) printers.push_back(p.name + (p.isDefault ? "*" : ""));
  EXPECT_THAT(printers, ::testing::IsSupersetOf({"Office*", "Label_Writer"}));
  ASSERT_EQ(state->recentJobs.size(), 10u);
  EXPECT_EQ(state->recentJobs.front().jobId, "S1:F11");
  EXPECT_EQ(state->recentJobs.back().jobId, "S1:F2");

  const auto setup = send(protocol::GetSetup{});
  ASSERT_TRUE(setup.ok);
  ASSERT_TRUE(setup.setup.has_value());
  // The request's answer must carry the same state as the window's call, built by the same
  // conversion.
  EXPECT_EQ(setup.setup->dump(), protocol::setup_value(*state).dump());
  EXPECT_EQ(
      protocol::to_json(setup),
      R"({"ok":true,"setup":)" + protocol::to_compact_json(*setup.setup) + R"(,"status":"ready"})");
}

// Before: the window's save wrote back the pause and the prefixes the page loaded when it
// opened, so a pause the extension set meanwhile was undone and the next automatic label of the
// paused show printed. Now both stay as they are stored at the moment of the save.
TEST_F(ServicePrintTest, WindowSaveKeepsThePauseAndThePrefixesAsStored) {
  const AppSettings opened = settings_;  // what the page loaded: not paused, A to G
  ASSERT_EQ(send(protocol::SetPaused{true}).status, "paused");
  ASSERT_TRUE(send(protocol::SetPrefixes{{"g", "h"}}).ok);

  AppSettings from_window = opened;
  from_window.dpi = 300;
  from_window.prefixes = {" b", "a ", "A", "\u0131"};  // still checked as a save checks them
  auto state = save_app_settings(from_window, port_);
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(state->settings.paused);
  // The save succeeds with the window's list, but the list is then dropped: the stored prefixes
  // come back, in the capitals they were saved in.
  EXPECT_EQ(state->settings.prefixes, (std::vector<std::string>{"G", "H"}));
  EXPECT_EQ(state->settings.dpi, 300u);
  auto stored = store().load_settings();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, state->settings);
  // G is among the stored prefixes, so the refusal can only come from the pause.
  EXPECT_EQ(answer(job("S1", "G24")), R"({"ok":false,"status":"failed","code":"PRINTING_PAUSED",)"
                                      R"("message":"Automatic printing is paused"})");

  // The test label saves first, then prints (it is not automatic); the show stays paused.
  ASSERT_TRUE(save_app_settings(opened, port_).has_value());
  ASSERT_TRUE(print_test_label(port_).has_value());
  // The fallback is a profile that is not paused, so a store that cannot be read fails this check.
  EXPECT_TRUE(store().load_settings().value_or(opened).paused);
  // Has to follow the check of the pause, because the helper writes settings_ to the store, which
  // is not paused.
  expect_queue_holds_only(1);

  // The extension's save still saves the profile whole.
  protocol::AppSettings via_request = settings_;
  via_request.dpi = 300;
  const auto saved = send(protocol::SaveSetup{via_request});
  ASSERT_TRUE(saved.ok) << protocol::to_json(saved);
  EXPECT_EQ((*saved.setup)["settings"]["dpi"], 300);
  EXPECT_EQ((*saved.setup)["settings"]["paused"], false);
}

// With the scheduler gone there is no list of printers. The state is then an error, not a state
// with an empty list, which would look like a computer without printers.
TEST_F(ServicePrintTest, PrinterListThatFailsFailsTheWholeState) {
  cups_->stop();
  auto state = app_state(port_);
  ASSERT_FALSE(state.has_value());
  EXPECT_FALSE(state.error().empty());
  // The request passes on the same error text. It is written as a JSON string here so that quotes
  // in it are escaped as in the answer.
  EXPECT_EQ(protocol::to_json(send(protocol::GetSetup{})),
            R"({"ok":false,"status":"failed","code":"SETUP_FAILED","message":)" +
                protocol::to_compact_json(nlohmann::json(state.error())) + "}");
}

}  // namespace
}  // namespace pellora::service
