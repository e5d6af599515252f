// The setup window's view of the print system, through the bridge's commands as the page calls
// them, against a private scheduler: the printer's health, what became of each of our labels,
// cancelling the ones that wait and printing one again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "desktop/command_bridge.hpp"
#include "main/linked_print_port.hpp"
#include "platform/process_runner.hpp"
#include "platform/uuid.hpp"
#include "protocol/json_io.hpp"
#include "service_support.hpp"

namespace pellora::desktop {
namespace {

// Keys in the order they were written, which the page relies on no more than any reader, but
// which the bridge's answers hold to.
using json = nlohmann::ordered_json;

std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}
using namespace std::chrono_literals;

class PrinterStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cups = test_support::CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    choose("Office");
  }

  void choose(const std::string& printer) {
    auto store = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(store);
    protocol::AppSettings settings;
    settings.printerName = printer;
    ASSERT_TRUE(store->save_settings(settings));
  }

  // One command as the page calls it; the answer as JSON (a rejection as its text).
  json call(std::string_view command, const json& args = json::object()) {
    std::promise<std::pair<bool, std::string>> answered;
    auto future = answered.get_future();
    bridge_.handle(command, nlohmann::json::parse(args.dump()),
                   Reply([&answered](bool ok, std::string text) {
                     answered.set_value({ok, std::move(text)});
                   }));
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << command << " gave no answer";
      return nullptr;
    }
    auto [ok, text] = future.get();
    json value = json::parse(text);
    if (!ok) return json::object({{"rejected", value}});
    return value;
  }

  json manual_print(const std::string& code) {
    return call("print_manual_label",
                {{"code", code}, {"requestId", platform::Uuid::random_v4().hyphenated()}});
  }

  // The newest rows' spooler states (null as "none"), asking until `done` holds of the answer
  // or a few seconds passed.
  json rows_when(const std::function<bool(const json&)>& done,
                 std::chrono::milliseconds within = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    json rows;
    for (;;) {
      rows = call("recent_jobs")["recentJobs"];
      if (done(rows) || std::chrono::steady_clock::now() > deadline) return rows;
      std::this_thread::sleep_for(100ms);
    }
  }

  json status_when(const std::function<bool(const json&)>& done, const json& args = json::object(),
                   std::chrono::milliseconds within = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    json status;
    for (;;) {
      status = call("printer_status", args);
      if (done(status) || std::chrono::steady_clock::now() > deadline) return status;
      std::this_thread::sleep_for(100ms);
    }
  }

  static bool run(const char* program, const std::vector<std::string>& arguments) {
    auto ran = platform::run_process(program, arguments);
    return ran && ran->exit_code == 0;
  }

  testing::ScopedHome home_;
  std::unique_ptr<test_support::CupsServer> cups_;
  main::LinkedPrintPort port_;
  // Each pool task on a thread of its own, as the window's pools run them.
  CommandBridge bridge_{service_operations(port_),
                        [](std::function<void()> task) { std::thread(std::move(task)).detach(); }};
};

TEST_F(PrinterStatusTest, APausedQueueHoldsOurLabelsUntilItIsResumed) {
  ASSERT_TRUE(run("/usr/sbin/cupsdisable", {"Office"}));
  const json printed = manual_print("F24");
  ASSERT_EQ(printed["status"], "submitted") << printed;

  const json paused = status_when([](const json& s) { return s["waiting"] == 1; });
  EXPECT_EQ(paused["printer"], "Office");
  EXPECT_EQ(paused["state"], "stopped");
  EXPECT_EQ(paused["accepting"], true);
  EXPECT_EQ(paused["reasons"], json::array({"paused"}));
  EXPECT_EQ(paused["waiting"], 1);
  EXPECT_EQ(paused["fit"], nullptr);
  EXPECT_EQ(keys(paused), (std::vector<std::string>{"printer", "state", "accepting", "reasons",
                                                    "message", "waiting", "fit"}));

  const json waiting = rows_when([](const json& rows) { return !rows[0]["spooler"].is_null(); });
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["spooler"]["state"], "pending") << waiting;
  EXPECT_EQ(keys(waiting[0]).back(), "spooler");
  EXPECT_EQ(keys(waiting[0]["spooler"]),
            (std::vector<std::string>{"state", "reasons", "sheets", "message"}));

  ASSERT_TRUE(run("/usr/sbin/cupsenable", {"Office"}));
  const json done =
      rows_when([](const json& rows) { return rows[0]["spooler"]["state"] == "completed"; });
  EXPECT_EQ(done[0]["spooler"]["state"], "completed") << done;
  const json ready = status_when([](const json& s) { return s["state"] == "idle"; });
  EXPECT_EQ(ready["state"], "idle");
  EXPECT_EQ(ready["reasons"], json::array());
  EXPECT_EQ(ready["waiting"], 0);
}

}  // namespace
}  // namespace pellora::desktop
