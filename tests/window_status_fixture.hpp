#pragma once
// The setup window's bridge against a private scheduler, as the window tests drive it: a home of
// its own with the saved printer, the commands called as the page calls them, and waits for a
// state of their answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "background_process.hpp"
#include "bridge_call.hpp"
#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "desktop/command_bridge.hpp"
#include "host_process.hpp"
#include "main/linked_print_port.hpp"
#include "platform/process_runner.hpp"
#include "platform/uuid.hpp"
#include "protocol/json_io.hpp"
#include "service/service.hpp"
#include "service_support.hpp"

namespace pellora::desktop {

// Keys in the order they were written, which the bridge's answers hold to.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::BackendBehaviour;
using test_support::CupsServer;

inline std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

inline bool run(const char* program, const std::vector<std::string>& arguments) {
  auto ran = platform::run_process(program, arguments);
  return ran && ran->exit_code == 0;
}

// A job that somebody else (another program on this computer) put in a queue; its id.
inline int print_by_someone_else(const std::string& queue, const std::filesystem::path& folder) {
  const auto file = folder / "not-ours.txt";
  std::ofstream(file) << "somebody else's page\n";
  auto lp = platform::run_process(
      "/usr/bin/lp", std::vector<std::string>{"-d", queue, "-t", "theirs", "--", file.string()});
  if (!lp || lp->exit_code != 0) return 0;
  auto spooled = protocol::spooled_job(lp->stdout_trimmed());
  return spooled ? spooled->job_id : 0;
}

class PrinterStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cups = CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    choose("Office");
  }

  void choose(const std::string& printer) {
    auto store = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(store);
    protocol::AppSettings settings;
    settings.printerName = printer;
    settings.prefixes = {"F", "G"};
    ASSERT_TRUE(store->save_settings(settings));
  }

  // The window's bridge, built at its first use, as the window opens after prints of the
  // browser's host. Each pool task runs on a thread of its own, as the window's pools run them.
  CommandBridge& bridge() {
    if (!bridge_) {
      bridge_.emplace(service_operations(port_),
                      [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    }
    return *bridge_;
  }

  // One command as the page calls it; the answer (a rejection as {"rejected": text}).
  json call(std::string_view command, const json& args = json::object()) {
    return test_support::call_bridge(bridge(), command, args, 30s);
  }

  json manual_print(const std::string& code) {
    return call("print_manual_label",
                {{"code", code}, {"requestId", platform::Uuid::random_v4().hyphenated()}});
  }

  // A label printed by the browser's host, in a process of its own: the window learns of it
  // from the store only.
  std::string host_print(const std::string& code) {
    main::LinkedPrintPort port;
    protocol::RandomLabelJob job{
        "S1:" + code, "S1", "L1", code.substr(0, 1), code.substr(1), code, "2025-03-01T18:04:05Z"};
    auto answer = service::handle_native_request({1, protocol::PrintRandomLabel{job}}, port);
    EXPECT_EQ(answer.status, "submitted") << protocol::to_json(answer);
    return answer.message.value_or("");
  }

  // Asks `command` until `done` holds of its answer or a few seconds passed; the last answer.
  json when(std::string_view command, const std::function<bool(const json&)>& done,
            const json& args = json::object(), std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      json answer = call(command, args);
      if (done(answer) || std::chrono::steady_clock::now() > deadline) return answer;
      std::this_thread::sleep_for(100ms);
    }
  }
  json rows_when(const std::function<bool(const json&)>& done) {
    return when("recent_jobs", [&](const json& a) { return done(a["recentJobs"]); })["recentJobs"];
  }
  json status_when(const std::function<bool(const json&)>& done,
                   const json& args = json::object()) {
    return when("printer_status", done, args);
  }

  testing::ScopedHome home_;
  std::unique_ptr<CupsServer> cups_;
  main::LinkedPrintPort port_;
  std::optional<CommandBridge> bridge_;
};

}  // namespace pellora::desktop
