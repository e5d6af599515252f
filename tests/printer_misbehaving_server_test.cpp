// A print server that answers the program's own questions badly (tests/support/
// misbehaving_ipp_server.hpp), in front of a real scheduler that `lp` still reaches through it.
// For each way of misbehaving: a label sent as the extension sends it, by the native host
// started from a terminal, reaches `lp` with the written arguments and the host ends normally
// within its memory; the window's status commands answer, say what is wrong, and recover once
// the server is sane again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "bridge_call.hpp"
#include "cups_fixture.hpp"
#include "db/store.hpp"
#include "desktop/command_bridge.hpp"
#include "host_process.hpp"
#include "main/linked_print_port.hpp"
#include "misbehaving_ipp_server.hpp"
#include "printer/cups_commands.hpp"
#include "service_support.hpp"

namespace pellora::desktop {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test_support::CupsServer;
using test_support::MisbehavingIppServer;
using test_support::Misbehaviour;

// What the native host may hold at its peak, whatever the server sends. Under the address
// sanitizer (shadow memory, quarantine) a host holds more than that printing to a sane server
// already: there the bound is what such a print held, plus the same headroom.
constexpr long kHostMemoryKb = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string print_frame(const std::string& code) {
  return test::print_label_frame("S1", code.front(), code.substr(1));
}

// Peak memory of this process (the window's, with its bridge in it), in kilobytes.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Row {
  Misbehaviour how;
  const char* queue;           // Office: raw; QL: a driver whose margins come from its PPD
  const char* status_message;  // a part of printer_status's message while it misbehaves
};

class MisbehavingServerTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    auto cups = CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
    if (GetParam().queue == std::string("QL")) {
      auto added = cups_->add_driver_queue(
          "QL", "ptouch:0/ppd/ptouch-driver/Brother-QL-800-ptouch-ql.ppd", {});
      ASSERT_TRUE(added) << added.error();
    }
    auto server = MisbehavingIppServer::start(cups_->socket_path());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The window (this process) and every program it or the test starts ask through it.
    ::setenv("CUPS_SERVER", server_->address().c_str(), 1);

    protocol::AppSettings settings;
    settings.printerName = GetParam().queue;
    auto store = db::Database::open_in(home_.data_dir());
    ASSERT_TRUE(store && store->save_settings(settings));
  }

  CommandBridge& bridge() {
    if (!bridge_) {
      bridge_.emplace(service_operations(port_),
                      [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    }
    return *bridge_;
  }

  // One command as the page calls it; its answer, or null when none came (a hang).
  json call(std::string_view command, const json& args = json::object()) {
    return test_support::call_bridge(bridge(), command, args, 60s);
  }

  // One label sent as the extension sends it, by a host started from a terminal; the host's
  // reply, what it printed on its terminal, and how it ended.
  struct HostPrint {
    std::optional<std::string> reply;
    std::string terminal;
    test::HostResult ended;
  };
  HostPrint host_print(const std::string& code) {
    test::HostOptions options;
    options.args = {"chrome-extension://mdkhjaplcoebnfigokcalhpmdjbenfia/"};
    options.env = test::host_environment(home_.home());
    options.env["CUPS_SERVER"] = server_->address();
    options.with_terminal = true;
    test::HostProcess host(options);
    HostPrint out;
    if (host.send(print_frame(code))) out.reply = host.read_frame();
    out.ended = host.finish();
    out.terminal = host.terminal_output();
    return out;
  }

  json status() {
    return call("printer_status", {{"printerName", GetParam().queue},
                                   {"paperWidthIn", 2.0},
                                   {"paperHeightIn", 1.0},
                                   {"dpi", 300}});
  }

  testing::ScopedHome home_;
  std::unique_ptr<CupsServer> cups_;
  std::unique_ptr<MisbehavingIppServer> server_;
  main::LinkedPrintPort port_;
  std::optional<CommandBridge> bridge_;
};

TEST_P(MisbehavingServerTest, TheLabelPrintsAndTheWindowAnswersAndRecovers) {
  const Row row = GetParam();
  server_->misbehave(row.how);

  // A sane print first: the server passes lp on, and the host's memory for a print is known.
  const HostPrint sane = host_print("F23");
  ASSERT_TRUE(sane.reply) << server_->requests_seen();
  ASSERT_THAT(*sane.reply, ::testing::HasSubstr(R"("status":"submitted")"));
  const long memory_bound = kSanitized ? sane.ended.peak_rss_kb + kHostMemoryKb / 2 : kHostMemoryKb;
  server_->misbehave(row.how);

  const HostPrint print = host_print("F24");
  ASSERT_TRUE(print.reply) << "no answer to the print; the server saw:\n"
                           << server_->requests_seen();
  EXPECT_THAT(*print.reply, ::testing::HasSubstr(R"("status":"submitted")"));
  EXPECT_EQ(print.ended.exit_status, 0) << print.ended.errors;
  EXPECT_FALSE(print.ended.timed_out);
  EXPECT_LE(print.ended.peak_rss_kb, memory_bound);
  EXPECT_EQ(print.terminal, "") << "nothing is ever asked on the terminal";
  EXPECT_GE(server_->bad_answers(), 1u) << server_->requests_seen();

  const auto jobs = cups_->wait_for_jobs(2);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_THAT(jobs->back().options, ::testing::HasSubstr("media=Custom.2x1in"));
  EXPECT_THAT(jobs->back().options, ::testing::Not(::testing::HasSubstr("print-scaling")));

  // The window: each status command answers and says what is wrong.
  const long before = peak_kb();
  const json sick = status();
  ASSERT_TRUE(sick.is_object()) << sick;
  if (row.how == Misbehaviour::PpdPastFourMegabytes) {
    EXPECT_EQ(sick["state"], "idle") << sick;
    EXPECT_EQ(sick["fit"]["verdict"], "unknown") << sick;
  } else {
    EXPECT_EQ(sick["state"], "unreachable") << sick;
    EXPECT_THAT(sick["message"].get<std::string>(), ::testing::HasSubstr(row.status_message));
  }
  const json rows = call("recent_jobs");
  ASSERT_TRUE(rows.contains("recentJobs")) << rows;
  ASSERT_EQ(rows["recentJobs"].size(), 2u) << rows;
  EXPECT_EQ(rows["recentJobs"][0]["status"], "submitted") << rows;
  EXPECT_TRUE(call("cancel_waiting").is_object());
  // What a bad answer costs the window is bounded, not what the server sends.
  EXPECT_LE(peak_kb() - before, 64 * 1024);

  server_->misbehave(Misbehaviour::None);
  json well = status();
  for (int i = 0; i < 50 && well["state"] != "idle"; ++i) {
    std::this_thread::sleep_for(100ms);
    well = status();
  }
  EXPECT_EQ(well["state"], "idle") << well;
  if (row.queue == std::string("QL")) {
    EXPECT_EQ(well["fit"]["verdict"], "whole") << well;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachWayOfMisbehaving, MisbehavingServerTest,
    ::testing::Values(Row{Misbehaviour::RedirectToItself, "Office", "HTTP 301"},
                      Row{Misbehaviour::Trickle, "Office", "no answer within 3 s"},
                      Row{Misbehaviour::Gigabyte, "Office", "larger than 1024 KB"},
                      Row{Misbehaviour::EndlessChunks, "Office", "larger than 1024 KB"},
                      Row{Misbehaviour::HugeStrings, "Office", "larger than 1024 KB"},
                      Row{Misbehaviour::ManySizes, "Office", "larger than 1024 KB"},
                      Row{Misbehaviour::NestedCollections, "Office", "nested deeper than"},
                      Row{Misbehaviour::Password, "Office", "the print server asks for a password"},
                      Row{Misbehaviour::PpdPastFourMegabytes, "QL", ""}),
    [](const ::testing::TestParamInfo<Row>& row) {
      const std::string name = test_support::name_of(row.param.how);
      std::string out;
      for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return out;
    });

}  // namespace
}  // namespace pellora::desktop
