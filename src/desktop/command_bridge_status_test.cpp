// The bridge's commands for the print system's word on the labels: the printer's health, the
// job rows' spooler state, cancelling and printing again, and the tray's check. Each runs off
// the window's thread: the status commands on a pool of their own, the others on the prints'.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/command_bridge.hpp"
#include "desktop/command_bridge_fakes.hpp"
#include "protocol/json_io.hpp"

namespace pellora::desktop {
namespace {

using namespace fakes;

// Each case queues one call, checks that nothing has been answered yet, runs the task on a second
// thread, then compares the answer as exact text. Key order and escaping therefore count, not just
// the values.
TEST(CommandBridgeTest, RecentJobsAnswersFromTheStatusPoolWithTheVersionAndTheJobsWhenChanged) {
  protocol::RecentJob job;
  job.jobId = "manual:1";
  job.sourceJobId = "manual:1";
  job.code = "F24";
  job.payloadJson = "{}";
  job.status = "submitted";
  job.createdAt = "2024-05-01T10:00:00+00:00";
  job.updatedAt = "2024-05-01T10:00:01+00:00";
  job.spoolReference = "request id is Office-3 (1 file(s))";
  // The cast picks the serialiser for the base record, whose text lacks the `spooler` key. The
  // expected job row is this text with that key added at the end.
  const std::string record = protocol::to_json(static_cast<const protocol::PrintJobRecord&>(job));
  // Drops the closing brace so that the cases can append `,"spooler":...}` and close the object
  // themselves.
  const std::string fields = record.substr(0, record.size() - 1);
  protocol::RecentJob followed = job;
  // The quotes inside the message check escaping: they must reach the page as \" within the JSON
  // string.
  followed.spooler =
      protocol::SpoolerJob{"processing-stopped", {"media-empty-error"}, 4, "Out of \"labels\""};
  struct Case {
    const char* name;
    json args;
    // What the service should receive as the version already seen. Missing arguments, a missing
    // `since` and a null `since` all arrive as an empty string.
    std::string seen;
    std::expected<service::RecentJobsUpdate, std::string> result;
    bool ok;
    std::string answer;
  };
  // An absent job list and an empty one must stay distinct: `std::nullopt` becomes
  // `"recentJobs":null`, meaning unchanged, while an empty vector becomes `[]`, meaning there are
  // no jobs. In the failure case `since` still reaches the service, and the error text becomes the
  // rejection.
  const Case cases[] = {
      {"nothing seen yet", json::object(), "",
       service::RecentJobsUpdate{"1.3.0", std::vector<protocol::RecentJob>{job}}, true,
       R"({"version":"1.3.0","recentJobs":[)" + fields + R"(,"spooler":null}],"paused":false})"},
      {"the spooler's word, last", json::object(), "",
       service::RecentJobsUpdate{"1.3.2", std::vector<protocol::RecentJob>{followed}}, true,
       R"({"version":"1.3.2","recentJobs":[)" + fields +
           R"(,"spooler":{"state":"processing-stopped","reasons":["media-empty-error"],)"
           R"("sheets":4,"message":"Out of \"labels\""}}],"paused":false})"},
      {"no arguments at all", nullptr, "",
       service::RecentJobsUpdate{"1.3.0", std::vector<protocol::RecentJob>{}}, true,
       R"({"version":"1.3.0","recentJobs":[],"paused":false})"},
      {"null counts as nothing seen", json::object({{"since", nullptr}}), "",
       service::RecentJobsUpdate{"1.3.0", std::nullopt}, true,
       R"({"version":"1.3.0","recentJobs":null,"paused":false})"},
      {"unchanged, automatic printing paused meanwhile", json::object({{"since", "1.3.0"}}),
       "1.3.0", service::RecentJobsUpdate{"1.3.0", std::nullopt, true}, true,
       R"({"version":"1.3.0","recentJobs":null,"paused":true})"},
      {"store failure", json::object({{"since", "1.3.0"}}), "1.3.0",
       std::unexpected("database error: disk I/O error"), false,
       json_text("database error: disk I/O error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.jobs_result = c.result;
    HeldTasks pool;
    HeldTasks status_pool;
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("recent_jobs", c.args, recorder.reply()));
    // `only()` is empty here because the held task has not run; an answer at this point would mean
    // the service was called inside `handle`.
    EXPECT_FALSE(recorder.only()) << "asked on the window's thread";
    EXPECT_TRUE(pool.tasks.empty()) << "queued behind the prints";
    ASSERT_EQ(status_pool.tasks.size(), 1u);
    // The join makes the worker's writes visible here, which matters because `jobs_seen` has no
    // lock of its own.
    std::thread(status_pool.tasks.front()).join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok);
    EXPECT_EQ(answer->json, c.answer);
    // Comparing the whole vector also proves that the service was asked just once.
    EXPECT_EQ(service.jobs_seen, std::vector<std::string>{c.seen});
  }
}

TEST(CommandBridgeTest, PrinterStatusAsksFromTheStatusPoolForTheChosenOrSavedPrinter) {
  // Must equal what the last case sends: 4.0 and the integer 2 both become floats, and these
  // values are exact in a float, so comparing with == is reliable.
  const protocol::PaperQuery paper{4.0f, 2.0f, 300};
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> printer;
    std::optional<protocol::PaperQuery> paper;
  };
  // A missing or null `printerName` becomes `std::nullopt`, the saved printer, but an empty string
  // is passed on as an empty string. The two must not be merged, since the form having no choice
  // is not a request for the saved printer. Without the paper keys no paper is passed.
  const Case cases[] = {
      {"the saved printer", json::object(), std::nullopt, std::nullopt},
      {"no arguments at all", nullptr, std::nullopt, std::nullopt},
      {"null is the saved printer", json::object({{"printerName", nullptr}}), std::nullopt,
       std::nullopt},
      {"the form's choice", json::object({{"printerName", "Label_Writer"}}), "Label_Writer",
       std::nullopt},
      {"no choice in the form", json::object({{"printerName", ""}}), "", std::nullopt},
      {"with a paper",
       json::object(
           {{"printerName", "p21:AA"}, {"paperWidthIn", 4.0}, {"paperHeightIn", 2}, {"dpi", 300}}),
       "p21:AA", paper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    HeldTasks pool;
    HeldTasks status_pool;
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle("printer_status", c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "asked on the window's thread";
    EXPECT_TRUE(pool.tasks.empty()) << "queued behind the prints";
    ASSERT_EQ(status_pool.tasks.size(), 1u);
    std::thread(status_pool.tasks.front()).join();
    // Guards the `[0]` below and shows that one call made one query.
    ASSERT_EQ(service.status_asked.size(), 1u);
    EXPECT_EQ(service.status_asked[0].first, c.printer);
    EXPECT_EQ(service.status_asked[0].second, c.paper);
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    // The same text for every case, because the fake's reply does not depend on its arguments;
    // those are checked through `status_asked` above.
    EXPECT_EQ(answer->json,
              R"({"printer":"Office","state":"stopped","accepting":true,"reasons":["paused"],)"
              R"("message":"","waiting":12,"fit":null})");
  }
  {
    SCOPED_TRACE("with a fit, and a refusal");
    FakeService service;
    // Only verdict, percent and detail are set, so the four `off...Mm` values in the expected text
    // are the defaults, written as 0.0.
    service.status_result->fit = protocol::FitVerdict{"cut", 87, "The right edge is lost."};
    HeldTasks pool;
    // The third argument is left out, so the status calls must fall back to the one spawner given.
    CommandBridge bridge(service.operations(), pool.spawn());
    Recorder recorder;
    bridge.handle("printer_status", json::object(), recorder.reply());
    ASSERT_EQ(pool.tasks.size(), 1u) << "without a pool of their own, status calls share it";
    pool.tasks.front()();
    ASSERT_TRUE(recorder.only());
    EXPECT_EQ(recorder.only()->json,
              R"({"printer":"Office","state":"stopped","accepting":true,"reasons":["paused"],)"
              R"("message":"","waiting":12,"fit":{"verdict":"cut","percent":87,)"
              R"("detail":"The right edge is lost.","offLeftMm":0.0,"offTopMm":0.0,)"
              R"("offRightMm":0.0,"offBottomMm":0.0}})");
    // Takes effect for the next call although the bridge already exists, as the fake reads this
    // member at call time.
    service.status_result = std::unexpected("Select a printer first");
    // A fresh recorder is needed: a second answer in the first one would make its `only()` empty.
    Recorder refused;
    bridge.handle("printer_status", json::object(), refused.reply());
    // The first call's task is still at the front, so the second call's is at the back.
    pool.tasks.back()();
    ASSERT_TRUE(refused.only());
    EXPECT_FALSE(refused.only()->ok);
    EXPECT_EQ(refused.only()->json, json_text("Select a printer first"));
  }
}

// The reverse of the status commands: with both pools supplied, these tasks must land in the print
// pool and leave the status pool empty.
TEST(CommandBridgeTest, CancelAndPrintAgainRunOnThePrintPool) {
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  // `cancel_waiting` takes no arguments, so an empty object and JSON null must give the same
  // answer. For `print_again` the reply carries the new job's id, S1:F24:reprint:1, not the S1:F24
  // that was asked for.
  const Case cases[] = {
      {"cancel_waiting", json::object(), R"({"cancelled":3})"},
      {"cancel_waiting", nullptr, R"({"cancelled":3})"},
      {"print_again", json::object({{"jobId", "S1:F24"}}),
       R"({"ok":true,"jobId":"S1:F24:reprint:1","status":"submitted","message":"lp-10"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeService service;
    HeldTasks pool;
    HeldTasks status_pool;
    CommandBridge bridge(service.operations(), pool.spawn(), status_pool.spawn());
    Recorder recorder;
    ASSERT_TRUE(bridge.handle(c.command, c.args, recorder.reply()));
    EXPECT_FALSE(recorder.only()) << "ran on the window's thread";
    // Checked before the task runs: the operation itself, not just its answer, has to wait for the
    // pool.
    EXPECT_TRUE(service.calls.empty());
    EXPECT_TRUE(status_pool.tasks.empty());
    ASSERT_EQ(pool.tasks.size(), 1u);
    std::thread(pool.tasks.front()).join();
    auto answer = recorder.only();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, c.answer);
  }
  FakeService service;
  // An error from the service must reach the page as a rejection holding the same text as a JSON
  // string.
  service.cancel_result = std::unexpected("the print system is not answering: no answer");
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  Recorder recorder;
  bridge.handle("cancel_waiting", json::object(), recorder.reply());
  pool.tasks.front()();
  ASSERT_TRUE(recorder.only());
  EXPECT_FALSE(recorder.only()->ok);
  EXPECT_EQ(recorder.only()->json, json_text("the print system is not answering: no answer"));

  // The table above compares answers only, so this checks the argument: the job id reaches the
  // service unaltered, even when it already names a reprint.
  FakeService again;
  HeldTasks again_pool;
  CommandBridge again_bridge(again.operations(), again_pool.spawn());
  Recorder again_recorder;
  again_bridge.handle("print_again", json::object({{"jobId", "manual:F24:reprint:x"}}),
                      again_recorder.reply());
  again_pool.tasks.front()();
  EXPECT_EQ(again.printed_again, std::vector<std::string>{"manual:F24:reprint:x"});
}

// Unlike the page commands, `printer_watch` has no reply and uses no pool: it calls the operation
// on the caller's thread and returns the result, so there is no task to run here.
TEST(CommandBridgeTest, TheTrayCheckCallsTheWatch) {
  FakeService service;
  HeldTasks pool;
  CommandBridge bridge(service.operations(), pool.spawn());
  auto watch = bridge.printer_watch();
  ASSERT_TRUE(watch);
  // The status inside the watch can be missing on its own, so it is checked separately before
  // being dereferenced.
  ASSERT_TRUE(watch->status);
  EXPECT_EQ(watch->status->state, "stopped");
  EXPECT_EQ(watch->longest_wait, std::chrono::seconds(41));
  EXPECT_EQ(service.calls, std::vector<std::string>{"printer_watch"});
}

}  // namespace
}  // namespace pellora::desktop
