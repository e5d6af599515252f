// The setup window's view of the print system, through the bridge's commands as the page calls
// them, against private schedulers: the printer's health, what became of each of our labels,
// cancelling the ones that wait and printing one again.

#include "window_status_fixture.hpp"

namespace pellora::desktop {
namespace {

TEST_F(PrinterStatusTest, APausedQueueHoldsOurLabelsUntilItIsResumed) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  const json printed = manual_print("F24");
  ASSERT_EQ(printed["status"], "submitted") << printed;

  const json paused = status_when([](const json& s) { return s["waiting"] == 1; });
  EXPECT_EQ(keys(paused), (std::vector<std::string>{"printer", "state", "accepting", "reasons",
                                                    "message", "waiting", "fit"}));
  EXPECT_EQ(paused["printer"], "Office");
  EXPECT_EQ(paused["state"], "stopped");
  EXPECT_EQ(paused["accepting"], true);
  EXPECT_EQ(paused["reasons"], json::array({"paused"}));
  EXPECT_EQ(paused["waiting"], 1);
  EXPECT_EQ(paused["fit"], nullptr);

  const json waiting = rows_when([](const json& rows) { return !rows[0]["spooler"].is_null(); });
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(keys(waiting[0]).back(), "spooler");
  EXPECT_EQ(keys(waiting[0]["spooler"]),
            (std::vector<std::string>{"state", "reasons", "sheets", "message"}));
  EXPECT_EQ(waiting[0]["spooler"]["state"], "pending") << waiting;

  ASSERT_TRUE(run("/usr/sbin/cupsenable", {"Office"}));
  const json done =
      rows_when([](const json& rows) { return rows[0]["spooler"]["state"] == "completed"; });
  EXPECT_EQ(done[0]["spooler"]["state"], "completed") << done;
  const json ready = status_when([](const json& s) { return s["state"] == "idle"; });
  EXPECT_EQ(ready["state"], "idle");
  EXPECT_EQ(ready["reasons"], json::array());
  EXPECT_EQ(ready["waiting"], 0);
}

// What a driver or the queue does to a label, as the job row and the printer's health show it.
TEST_F(PrinterStatusTest, EachFateOfALabelShowsInItsRowAndThePrintersHealth) {
  struct Case {
    const char* name;
    BackendBehaviour behaviour;
    const char* job_state;
    std::vector<std::string> printer_reasons;  // each among the printer's reasons
    const char* printer_state;
    int waiting;
    int sheets;
  };
  const Case cases[] = {
      {"printed on four labels", {.pages = 4}, "completed", {}, "idle", 0, 4},
      // The driver finds the roll empty and stops the queue; the label waits for the seller.
      {"out of labels",
       {.exit_status = 4, .state_reasons = "+media-empty-error"},
       "pending",
       {"media-empty-error", "paused"},
       "stopped",
       1,
       0},
      {"cancelled by the printer", {.exit_status = 5}, "canceled", {}, "idle", 0, 0},
      {"aborted", {.exit_status = 1}, "aborted", {}, "idle", 0, 0},
  };
  int printed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run("/usr/sbin/cupsenable", {"Office"}));
    cups_->set_backend_behaviour(c.behaviour);
    const json answer = manual_print("G" + std::to_string(++printed));
    ASSERT_EQ(answer["status"], "submitted") << answer;
    const json rows =
        rows_when([&](const json& r) { return r[0]["spooler"]["state"] == c.job_state; });
    const json& spooler = rows[0]["spooler"];
    EXPECT_EQ(spooler["state"], c.job_state) << rows[0];
    EXPECT_EQ(spooler["sheets"], c.sheets) << rows[0];
    const json status = status_when([&](const json& s) { return s["state"] == c.printer_state; });
    EXPECT_EQ(status["state"], c.printer_state) << status;
    for (const std::string& reason : c.printer_reasons) {
      EXPECT_THAT(status["reasons"].get<std::vector<std::string>>(), ::testing::Contains(reason))
          << status;
    }
    EXPECT_EQ(status["waiting"], c.waiting) << status;
    if (c.job_state != std::string("completed") && c.job_state != std::string("pending")) {
      EXPECT_NE(spooler["message"], "") << "the printer's word on why: " << rows[0];
    }
    if (c.waiting > 0) {
      ASSERT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
    }
  }
}

TEST_F(PrinterStatusTest, AQueueThatRejectsJobsSaysSoAndItsLabelHasNoSpoolerState) {
  ASSERT_TRUE(cups_->reject_jobs("Office"));
  const json status = status_when([](const json& s) { return s["accepting"] == false; });
  EXPECT_EQ(status["accepting"], false) << status;
  EXPECT_THAT(status["reasons"].get<std::vector<std::string>>(),
              ::testing::Contains("paused").Times(0));

  const json refused = manual_print("F24");
  EXPECT_EQ(refused["ok"], false) << refused;
  const json rows = call("recent_jobs")["recentJobs"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["spooler"], nullptr) << rows[0];

  const json gone = call("printer_status", {{"printerName", "No_Such_Queue"}});
  EXPECT_EQ(gone["state"], "gone") << gone;
  EXPECT_EQ(gone["message"], "the print system does not know the printer \"No_Such_Queue\"");
}

TEST_F(PrinterStatusTest, ASchedulerStoppedMidShowIsNotAnsweringAndTheRowsKeepTheirLastWord) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_EQ(manual_print("F24")["status"], "submitted");
  const json before =
      rows_when([](const json& r) { return r[0]["spooler"]["state"] == "pending"; });
  ASSERT_EQ(before[0]["spooler"]["state"], "pending");

  cups_->stop();
  const json status = status_when([](const json& s) { return s["state"] == "unreachable"; });
  EXPECT_EQ(status["state"], "unreachable") << status;
  EXPECT_THAT(status["message"].get<std::string>(), ::testing::HasSubstr("not answering"));
  EXPECT_EQ(status["waiting"], 1);
  const json after = call("recent_jobs")["recentJobs"];
  EXPECT_EQ(after[0]["spooler"], before[0]["spooler"]);
}

TEST_F(PrinterStatusTest, AFrozenSchedulerIsNotAnsweringWithinItsDeadline) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_EQ(manual_print("F24")["status"], "submitted");
  ASSERT_EQ(
      rows_when([](const json& r) { return !r[0]["spooler"].is_null(); })[0]["spooler"]["state"],
      "pending");
  cups_->pause();
  const json status = call("printer_status");
  const json rows = call("recent_jobs")["recentJobs"];
  cups_->resume();
  EXPECT_EQ(status["state"], "unreachable") << status;
  EXPECT_EQ(rows[0]["spooler"]["state"], "pending");
}

// A shop shares one label printer: this computer's queue sends its jobs over IPP to the
// computer the printer hangs on, and that computer is switched off mid-show.
TEST_F(PrinterStatusTest, ASharedPrinterWhoseComputerStopsHoldsOurLabels) {
  auto port = test_support::free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  auto shop = CupsServer::start({.queues = {"Shop_Label"},
                                 .default_queue = std::nullopt,
                                 .loopback_port = *port,
                                 .serve_this_process = false});
  ASSERT_TRUE(shop) << shop.error();
  ASSERT_TRUE(cups_->add_forwarding_queue(
      "Shared", "ipp://localhost:" + std::to_string(*port) + "/printers/Shop_Label"));
  choose("Shared");

  ASSERT_EQ(manual_print("F1")["status"], "submitted");
  ASSERT_TRUE((*shop)->wait_for_jobs(1));
  const json printed =
      rows_when([](const json& r) { return r[0]["spooler"]["state"] == "completed"; });
  EXPECT_EQ(printed[0]["spooler"]["state"], "completed") << printed;

  (*shop)->stop();
  ASSERT_EQ(manual_print("F2")["status"], "submitted");
  // CUPS's ipp backend keeps trying: the queue is busy with a label it cannot hand on, and
  // says why.
  const json held = status_when([](const json& s) { return s["message"] != ""; });
  EXPECT_EQ(held["state"], "processing") << held;
  EXPECT_NE(held["message"], "") << held;
  EXPECT_EQ(held["waiting"], 1) << held;
  const json rows = call("recent_jobs")["recentJobs"];
  EXPECT_NE(rows[0]["spooler"]["state"], "completed") << rows[0];
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
}

TEST_F(PrinterStatusTest, CancelRemovesOnlyOurWaitingLabels) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_EQ(manual_print("F1")["status"], "submitted");
  const int theirs = print_by_someone_else("Office", home_.home());
  ASSERT_GT(theirs, 0);
  ASSERT_EQ(manual_print("F2")["status"], "submitted");
  // Ours too, but in a queue the seller chose earlier.
  ASSERT_TRUE(cups_->add_queue("Other"));
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Other"}));
  choose("Other");
  ASSERT_THAT(host_print("F3"), ::testing::StartsWith("request id is Other-"));
  choose("Office");

  EXPECT_EQ(status_when([](const json& s) { return s["waiting"] == 2; })["waiting"], 2);
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":2})"));
  const json rows = rows_when([](const json& r) {
    return r[1]["spooler"]["state"] == "canceled" && r[2]["spooler"]["state"] == "canceled";
  });
  EXPECT_EQ(rows[0]["spooler"]["state"], "pending") << rows;
  EXPECT_EQ(rows[1]["spooler"]["state"], "canceled") << rows;
  EXPECT_EQ(rows[2]["spooler"]["state"], "canceled") << rows;
  EXPECT_EQ(call("printer_status")["waiting"], 0);

  auto left = platform::run_process("/usr/bin/lpstat", std::vector<std::string>{"-o", "Office"});
  ASSERT_TRUE(left);
  EXPECT_THAT(left->stdout_trimmed(), ::testing::HasSubstr("Office-" + std::to_string(theirs)));
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":0})"));
}

TEST_F(PrinterStatusTest, APrintMadeWhileTheWindowWasClosedIsFollowedWhenItOpens) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  const std::string reference = host_print("F24");
  ASSERT_THAT(reference, ::testing::StartsWith("request id is Office-"));
  ASSERT_FALSE(bridge_);
  const json opened = call("recent_jobs");
  ASSERT_EQ(opened["recentJobs"].size(), 1u);
  EXPECT_EQ(opened["recentJobs"][0]["spooler"]["state"], "pending") << opened;
  // Nothing changed since: the same version, no rows.
  const json again = call("recent_jobs", {{"since", opened["version"]}});
  EXPECT_EQ(again["version"], opened["version"]);
  EXPECT_EQ(again["recentJobs"], nullptr);
  ASSERT_TRUE(run("/usr/sbin/cupsenable", {"Office"}));
  const json changed =
      when("recent_jobs", [&](const json& a) { return a["version"] != opened["version"]; },
           {{"since", opened["version"]}});
  EXPECT_NE(changed["version"], opened["version"]);
}

TEST_F(PrinterStatusTest, PrintAgainIsAReprintOfTheChosenRow) {
  host_print("F24");
  const json again = call("print_again", {{"jobId", "S1:F24"}});
  EXPECT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["status"], "submitted");
  EXPECT_THAT(again["jobId"].get<std::string>(), ::testing::StartsWith("S1:F24:reprint:"));
  ASSERT_TRUE(cups_->wait_for_jobs(2));
  // The extension's own job sent again is still a duplicate: the reprint did not replace it.
  main::LinkedPrintPort port;
  protocol::RandomLabelJob job{"S1:F24", "S1", "L1", "F", "24", "F24", "2025-03-01T18:04:05Z"};
  EXPECT_EQ(service::handle_native_request({1, protocol::PrintRandomLabel{job}}, port).status,
            "duplicate");

  const json unknown = call("print_again", {{"jobId", "S9:F1"}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["code"], "NO_LAST_JOB");
}

TEST_F(PrinterStatusTest, TheTrayCheckTellsTheQueuesHealthAndHowLongALabelWaited) {
  // A queue that refuses labels leaves nothing of ours pending; its health is told all the same.
  auto quiet = bridge().printer_watch();
  ASSERT_TRUE(quiet) << quiet.error();
  ASSERT_TRUE(quiet->status);
  EXPECT_EQ(quiet->status->state, "idle");
  EXPECT_EQ(quiet->pending, 0);

  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  host_print("F24");
  // The row stays as written (its times tell how long the label waited): the wait is measured
  // from them after a real pause.
  std::this_thread::sleep_for(2s);
  auto waiting = bridge().printer_watch();
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(waiting->status);
  EXPECT_EQ(waiting->status->state, "stopped");
  EXPECT_EQ(waiting->status->waiting, 1);
  EXPECT_EQ(waiting->pending, 1);
  EXPECT_GE(waiting->longest_wait, std::chrono::seconds(1));
  EXPECT_EQ(waiting->longest_waiting_printer, "Office");

  // A row written before rows kept their label's name, whose times no job of the print system
  // fits, is not our label there.
  testing::RawConnection(home_.data_dir() / "pellora.sqlite3")
      .exec(
          "UPDATE print_jobs SET created_at='2000-01-01T00:00:00+00:00', "
          "updated_at='2000-01-01T00:00:01+00:00', label_name=NULL");
  bridge_.reset();
  auto old = bridge().printer_watch();
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->pending, 0);
  EXPECT_EQ(old->status->waiting, 0);
}

}  // namespace
}  // namespace pellora::desktop
