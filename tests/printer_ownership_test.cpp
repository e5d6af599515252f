// The setup window's view of whose labels are whose: after the print system lost its jobs or a
// queue, beside other accounts' jobs that carry our old job numbers, with two stations of a shop
// printing to one shared printer, and a failed label printed again.

#include "window_status_fixture.hpp"

namespace pellora::desktop {
namespace {

// A job of another account on this computer (`lp -U`), named the way our label files are, so
// that only its owner tells it from ours; its request id.
std::string print_as(const std::string& user, const std::string& queue,
                     const std::filesystem::path& folder) {
  const auto file = folder / ("label-" + platform::Uuid::random_v4().hyphenated() + ".png");
  std::ofstream(file) << "somebody else's label\n";
  auto lp = platform::run_process(
      "/usr/bin/lp", std::vector<std::string>{"-U", user, "-d", queue, "--", file.string()});
  if (!lp || lp->exit_code != 0) return {};
  auto spooled = protocol::spooled_job(lp->stdout_trimmed());
  return spooled ? spooled->queue + "-" + std::to_string(spooled->job_id) : std::string();
}

// The jobs not finished on every queue, as `lpstat -o` lists them: "Office-1 someone 1024 …".
std::string waiting_jobs() {
  auto listed = platform::run_process("/usr/bin/lpstat", std::vector<std::string>{"-o"});
  return listed ? listed->stdout_trimmed() : std::string();
}

// A shop with one label printer on one computer (the print server: its scheduler has the
// queue) and two stations, each with its own data folder printing at once: one whose own CUPS
// hands its jobs on over IPP (the browser's host in a process of its own), and this one, pointed
// at the print server's scheduler itself. This window sees and cancels only its own labels.
TEST_F(PrinterStatusTest, TwoStationsPrintingToOneSharedPrinterEachKeepToTheirOwnLabels) {
  auto port = test_support::free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  auto server = CupsServer::start({.queues = {"Shop_Label"},
                                   .default_queue = std::nullopt,
                                   .loopback_port = *port,
                                   .serve_this_process = false});
  ASSERT_TRUE(server) << server.error();
  const auto at_server = [&](const char* program, std::vector<std::string> arguments) {
    platform::RunOptions options;
    options.environment.emplace_back("CUPS_SERVER", (*server)->socket_path().string());
    return platform::run_process(program, arguments, options);
  };
  // The printer is out of labels: everything waits at the print server.
  ASSERT_EQ(at_server("/usr/sbin/cupsdisable", {"Shop_Label"})->exit_code, 0);
  const std::string shared = "ipp://localhost:" + std::to_string(*port) + "/printers/Shop_Label";
  ASSERT_TRUE(cups_->add_forwarding_queue("Shop_Label", shared));

  // The other station: its own CUPS (cups_) and data folder, the extension's two labels.
  test::TempDir other_home("pellora-station");
  test::HostOptions other;
  other.args = {"--native-host"};
  other.env = test::host_environment(other_home.path());
  other.env["CUPS_SERVER"] = cups_->socket_path().string();
  protocol::AppSettings settings;
  settings.printerName = "Shop_Label";
  settings.prefixes = {"F"};
  other.input = test::frame(json{{"type", "save_setup"},
                                 {"version", 1},
                                 {"settings", json::parse(protocol::to_json(settings))}}
                                .dump());
  for (const char* sequence : {"1", "2"}) {
    protocol::RandomLabelJob job{
        std::string("S2:F") + sequence, "S2", "L1", "F", sequence, std::string("F") + sequence,
        "2025-03-01T18:04:05Z"};
    other.input += test::frame(json{{"type", "print_random_label"},
                                    {"version", 1},
                                    {"job", json::parse(protocol::to_json(job))}}
                                   .dump());
  }

  // This station: the print server's scheduler itself.
  ::setenv("CUPS_SERVER", ("localhost:" + std::to_string(*port)).c_str(), 1);
  choose("Shop_Label");
  auto station = std::async(std::launch::async, [&] { return test::run_host(other); });
  ASSERT_EQ(manual_print("F7")["status"], "submitted");
  const test::HostResult printed = station.get();
  ASSERT_EQ(printed.exit_status, 0) << printed.errors;
  ASSERT_EQ(test::split_frames(printed.output).size(), 3u) << printed.output;
  for (const std::string& reply : test::split_frames(printed.output)) {
    EXPECT_THAT(reply, ::testing::Not(::testing::HasSubstr("\"ok\":false"))) << reply;
  }
  // Labels wait at the print server: this station's, and the other station's as its CUPS hands
  // them on (CUPS's ipp backend sends one at a time to a stopped printer; the next waits in the
  // other station's own queue).
  const auto waiting_at = [](const std::filesystem::path& scheduler,
                             const std::string& queue) -> std::size_t {
    platform::RunOptions options;
    options.environment.emplace_back("CUPS_SERVER", scheduler.string());
    auto listed =
        platform::run_process("/usr/bin/lpstat", std::vector<std::string>{"-o", queue}, options);
    if (!listed) return 0;
    const std::string text = listed->stdout_trimmed();
    return text.empty() ? 0 : static_cast<std::size_t>(std::ranges::count(text, '\n') + 1);
  };
  const auto at_print_server = [&] { return waiting_at((*server)->socket_path(), "Shop_Label"); };
  const auto at_other_station = [&] { return waiting_at(cups_->socket_path(), "Shop_Label"); };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (at_print_server() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t there = at_print_server();
  ASSERT_GE(there, 2u) << (*server)->log();
  ASSERT_EQ(at_other_station(), 2u);

  const json status = status_when([](const json& s) { return s["waiting"] == 1; });
  EXPECT_EQ(status["state"], "stopped") << status;
  EXPECT_EQ(status["waiting"], 1) << status;
  const json rows = rows_when([](const json& r) { return r[0]["spooler"]["state"] == "pending"; });
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["spooler"]["state"], "pending") << rows;
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
  EXPECT_EQ(rows_when([](const json& r) {
              return r[0]["spooler"]["state"] == "canceled";
            })[0]["spooler"]["state"],
            "canceled");
  EXPECT_EQ(at_print_server(), there - 1) << "the other station's labels still wait";
  EXPECT_EQ(at_other_station(), 2u);
  EXPECT_EQ(call("printer_status")["waiting"], 0);
}

// The print system is started afresh under the window (a reinstall, a wiped spool folder): job
// numbers start again at 1, and other accounts' jobs take the numbers of our waiting labels, on
// the same queue and on another. The fixture's scheduler lets every account cancel any job, as
// a real one lets root and the accounts of its system group: only the check keeps theirs safe.
TEST_F(PrinterStatusTest, AfterTheSchedulerStartsAfreshNothingOfOthersIsOurs) {
  ASSERT_TRUE(cups_->add_queue("Other"));
  ASSERT_EQ(manual_print("F1")["status"], "submitted");  // Office-1, printed
  ASSERT_EQ(rows_when([](const json& r) {
              return r[0]["spooler"]["state"] == "completed";
            })[0]["spooler"]["state"],
            "completed");
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Other"}));
  for (const char* code : {"F2", "F3", "F4"}) {  // Office-2 … Office-4, waiting
    ASSERT_EQ(manual_print(code)["status"], "submitted");
  }
  ASSERT_EQ(status_when([](const json& s) { return s["waiting"] == 3; })["waiting"], 3);

  ASSERT_TRUE(cups_->start_afresh());
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Other"}));
  // Theirs: Office-1 and Office-2 by two other accounts, Other-3 on another queue, Office-4
  // by the second account again.
  const std::vector<std::string> theirs{
      print_as("someone", "Office", home_.home()), print_as("shop-admin", "Office", home_.home()),
      print_as("someone", "Other", home_.home()), print_as("shop-admin", "Office", home_.home())};
  ASSERT_EQ(theirs, (std::vector<std::string>{"Office-1", "Office-2", "Other-3", "Office-4"}));
  const std::string before = waiting_jobs();

  // Our waiting labels are gone from the print system: each ends with its final word, and the
  // printed one keeps its own.
  const json rows = rows_when([](const json& r) {
    return r[0]["spooler"]["state"] == "forgotten" && r[1]["spooler"]["state"] == "forgotten" &&
           r[2]["spooler"]["state"] == "forgotten";
  });
  ASSERT_EQ(rows.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i]["spooler"]["state"], "forgotten") << rows;
  EXPECT_EQ(rows[3]["spooler"]["state"], "completed") << rows;
  const json status = call("printer_status");
  EXPECT_EQ(status["state"], "stopped") << status;
  EXPECT_EQ(status["waiting"], 0) << status;
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":0})"));
  auto watch = bridge().printer_watch();
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ(watch->pending, 0);

  // A label printed after the swap is ours again, and the only one cancelled.
  ASSERT_EQ(manual_print("F5")["status"], "submitted");  // Office-5
  EXPECT_EQ(status_when([](const json& s) { return s["waiting"] == 1; })["waiting"], 1);
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
  EXPECT_EQ(rows_when([](const json& r) {
              return r[0]["spooler"]["state"] == "canceled";
            })[0]["spooler"]["state"],
            "canceled");
  EXPECT_EQ(waiting_jobs(), before);
  for (const std::string& job : theirs) EXPECT_THAT(before, ::testing::HasSubstr(job + " "));

  // A window opened afresh remembers nothing: the printed label's number is someone else's now,
  // so the print system no longer has that label either.
  bridge_.reset();
  const json reopened = call("recent_jobs")["recentJobs"];
  for (int i = 1; i < 5; ++i) EXPECT_EQ(reopened[i]["spooler"]["state"], "forgotten") << reopened;
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":0})"));
  EXPECT_EQ(waiting_jobs(), before);
}

// The job number of a print's answer ("request id is Office-3 (1 file(s))" gives 3), 0 for none.
int job_number(const json& printed) {
  const auto spooled = protocol::spooled_job(printed.value("message", ""));
  return spooled ? spooled->job_id : 0;
}

// Two stations of a shop on one account and one computer (two data folders, as two sellers'
// browsers), printing to one queue whose scheduler is killed and started again: it never wrote
// down the labels it took just before, so the next labels get their numbers again, one of them
// the other station's. Job number, queue, account, computer and time all agree with the lost
// labels' rows; only the label's own name tells them apart.
TEST_F(PrinterStatusTest, AfterACrashReusesNumbersNoStationCountsClaimsOrCancelsAnothersLabel) {
  // The other station: its own home, data folder and window, the same queue saved.
  test::TempDir other_home("pellora-station");
  {
    auto store = db::Database::open_in(other_home.path() / ".local/share/pellora");
    ASSERT_TRUE(store);
    protocol::AppSettings settings;
    settings.printerName = "Office";
    settings.prefixes = {"F"};
    ASSERT_TRUE(store->save_settings(settings));
  }
  main::LinkedPrintPort other_port;
  std::optional<CommandBridge> other_bridge;
  // Each window reads its own home's store; the test's process has one HOME at a time.
  const auto at_other = [&](std::string_view command, const json& args = json::object()) {
    ::setenv("HOME", other_home.path().c_str(), 1);
    if (!other_bridge) {
      other_bridge.emplace(service_operations(other_port), [](std::function<void()> task) {
        std::thread(std::move(task)).detach();
      });
    }
    json answer = test_support::call_bridge(*other_bridge, command, args, 30s);
    ::setenv("HOME", home_.home().c_str(), 1);
    return answer;
  };
  const auto other_when = [&](std::string_view command,
                              const std::function<bool(const json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      json answer = at_other(command);
      if (done(answer) || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(100ms);
    }
  };
  // The other station's browser prints through its own host.
  const auto other_prints = [&](const std::string& sequence) {
    test::HostOptions options;
    options.args = {"--native-host"};
    options.env = test::host_environment(other_home.path());
    options.env["CUPS_SERVER"] = cups_->socket_path().string();
    options.input = test::print_label_frame("S2", 'F', sequence);
    const test::HostResult printed = test::run_host(options);
    const auto replies = test::split_frames(printed.output);
    return replies.empty() ? json() : json::parse(replies[0]);
  };
  const auto state_of = [](const json& rows, const std::string& code) {
    for (const json& row : rows) {
      if (row["code"] == code)
        return row["spooler"].is_null() ? "(none)" : row["spooler"]["state"].get<std::string>();
    }
    return std::string("(no row)");
  };

  // The printer is out of labels; the scheduler has written its queue down.
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_TRUE(cups_->restart());
  const json lost = manual_print("F1");
  const json lost_too = manual_print("F2");
  ASSERT_EQ(lost["status"], "submitted") << lost;
  ASSERT_EQ(lost_too["status"], "submitted") << lost_too;
  ASSERT_EQ(status_when([](const json& s) { return s["waiting"] == 2; })["waiting"], 2);

  ASSERT_TRUE(cups_->crash_and_restart());
  ASSERT_EQ(waiting_jobs(), "") << "the scheduler wrote the labels down before it was killed";
  const json theirs = other_prints("1");
  ASSERT_EQ(theirs["status"], "submitted") << theirs;
  ASSERT_EQ(job_number(theirs), job_number(lost))
      << "the other station's label takes the lost label's number";

  // This station: both lost labels are gone for good, the other station's is not ours to count
  // or cancel.
  const json gone = rows_when([&](const json& r) {
    return state_of(r, "F1") == "forgotten" && state_of(r, "F2") == "forgotten";
  });
  EXPECT_EQ(state_of(gone, "F1"), "forgotten") << gone;
  EXPECT_EQ(state_of(gone, "F2"), "forgotten") << gone;
  EXPECT_EQ(call("printer_status")["waiting"], 0);
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":0})"));
  const std::string other_job = "Office-" + std::to_string(job_number(theirs)) + " ";
  EXPECT_THAT(waiting_jobs(), ::testing::HasSubstr(other_job)) << "the other station's label waits";

  // This station's next label takes its own lost label's number.
  const json successor = manual_print("F3");
  ASSERT_EQ(successor["status"], "submitted") << successor;
  ASSERT_EQ(job_number(successor), job_number(lost_too));
  EXPECT_EQ(status_when([](const json& s) { return s["waiting"] == 1; })["waiting"], 1);

  // The other station's window: its own label alone; its cancel leaves this station's.
  EXPECT_EQ(
      other_when("printer_status", [](const json& s) { return s["waiting"] == 1; })["waiting"], 1);
  EXPECT_EQ(state_of(other_when("recent_jobs",
                                [&](const json& a) {
                                  return state_of(a["recentJobs"], "F1") == "pending";
                                })["recentJobs"],
                     "F1"),
            "pending");
  EXPECT_EQ(at_other("cancel_waiting"), json::parse(R"({"cancelled":1})"));
  const std::string ours_job = "Office-" + std::to_string(job_number(successor)) + " ";
  EXPECT_THAT(waiting_jobs(), ::testing::HasSubstr(ours_job)) << "this station's label waits";
  EXPECT_THAT(waiting_jobs(), ::testing::Not(::testing::HasSubstr(other_job)));
  EXPECT_EQ(call("printer_status")["waiting"], 1);

  // The printer is back: this station's successor prints, its lost label under the same
  // number does not; the other station's label stays cancelled.
  ASSERT_TRUE(run("/usr/sbin/cupsenable", {"Office"}));
  const json ended = rows_when([&](const json& r) { return state_of(r, "F3") == "completed"; });
  EXPECT_EQ(state_of(ended, "F3"), "completed") << ended;
  EXPECT_EQ(state_of(ended, "F2"), "forgotten") << ended;
  EXPECT_EQ(state_of(ended, "F1"), "forgotten") << ended;
  EXPECT_EQ(call("printer_status")["waiting"], 0);
  const json other_rows = at_other("recent_jobs")["recentJobs"];
  EXPECT_EQ(state_of(other_rows, "F1"), "canceled") << other_rows;
  ASSERT_TRUE(cups_->wait_until_idle());
  EXPECT_EQ(cups_->captured_jobs().size(), 1u) << "one label came out: this station's F3";
}

// The seller's queue is deleted with labels in it, made again under another name and then
// under its own, while the window looks on.
TEST_F(PrinterStatusTest, ALabelOfADeletedQueueEndsForgottenAndStaysSo) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_EQ(manual_print("F1")["status"], "submitted");
  ASSERT_EQ(manual_print("F2")["status"], "submitted");
  ASSERT_EQ(status_when([](const json& s) { return s["waiting"] == 2; })["waiting"], 2);

  ASSERT_TRUE(cups_->add_queue("Office_New"));  // CUPS renames by adding and deleting
  ASSERT_TRUE(cups_->remove_queue("Office"));
  const json gone = rows_when([](const json& r) {
    return r[0]["spooler"]["state"] == "forgotten" && r[1]["spooler"]["state"] == "forgotten";
  });
  EXPECT_EQ(gone[0]["spooler"]["state"], "forgotten") << gone;
  EXPECT_EQ(gone[1]["spooler"]["state"], "forgotten") << gone;

  ASSERT_TRUE(cups_->add_queue("Office"));
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  ASSERT_EQ(manual_print("F3")["status"], "submitted");
  const json status = status_when([](const json& s) { return s["waiting"] == 1; });
  EXPECT_EQ(status["waiting"], 1) << status;
  const json rows = rows_when([](const json& r) { return r[0]["spooler"]["state"] == "pending"; });
  EXPECT_EQ(rows[0]["spooler"]["state"], "pending") << rows;
  EXPECT_EQ(rows[1]["spooler"]["state"], "forgotten") << rows;
  EXPECT_EQ(rows[2]["spooler"]["state"], "forgotten") << rows;
  EXPECT_EQ(call("cancel_waiting"), json::parse(R"({"cancelled":1})"));
}

// A label the renderer could not make leaves its row failed; the seller prints it again from
// the window, and then the extension sends the same job again (it retries what failed).
TEST_F(PrinterStatusTest, PrintAgainOfAFailedRowIsThatJobSoTheExtensionsResendIsADuplicate) {
  // A file where the labels' folder belongs: the label cannot be written.
  ASSERT_TRUE(std::filesystem::create_directories(home_.data_dir()) ||
              std::filesystem::is_directory(home_.data_dir()));
  std::ofstream(home_.data_dir() / "labels") << "in the way\n";
  main::LinkedPrintPort port;
  protocol::RandomLabelJob job{"S1:F24", "S1", "L1", "F", "24", "F24", "2025-03-01T18:04:05Z"};
  const auto failed = service::handle_native_request({1, protocol::PrintRandomLabel{job}}, port);
  ASSERT_EQ(failed.code, "RENDER_FAILED") << protocol::to_json(failed);
  ASSERT_EQ(call("recent_jobs")["recentJobs"][0]["status"], "failed");
  std::filesystem::remove(home_.data_dir() / "labels");

  const json again = call("print_again", {{"jobId", "S1:F24"}});
  EXPECT_EQ(again["ok"], true) << again;
  EXPECT_EQ(again["status"], "submitted") << again;
  EXPECT_EQ(again["jobId"], "S1:F24") << again;
  const auto resent = service::handle_native_request({1, protocol::PrintRandomLabel{job}}, port);
  EXPECT_EQ(resent.status, "duplicate") << protocol::to_json(resent);

  ASSERT_TRUE(cups_->wait_until_idle());
  EXPECT_EQ(cups_->captured_jobs().size(), 1u);
  const json rows = call("recent_jobs")["recentJobs"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["jobId"], "S1:F24");
  EXPECT_EQ(rows[0]["status"], "submitted");
}

}  // namespace
}  // namespace pellora::desktop
