// The printer module's IPP reader against a real scheduler: a queue's health and a job's fate
// as the scheduler tells them, and a scheduler that stops answering.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "platform/process_runner.hpp"
#include "platform/temp_dir.hpp"
#include "printer/spooler.hpp"

namespace pellora::printer {
namespace {

using test_support::CupsServer;

class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    auto cups = CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
  }

  // lp's answer for a small document on `queue`.
  std::string print_on(const std::string& queue) {
    const auto file = home_.path() / "doc.txt";
    std::ofstream(file) << "label\n";
    const std::vector<std::string> arguments{"-d", queue, "--", file.string()};
    auto lp = platform::run_process("/usr/bin/lp", arguments);
    EXPECT_TRUE(lp && lp->exit_code == 0);
    return lp ? lp->stdout_trimmed() : std::string();
  }

  platform::TempDir home_{"pellora-spooler"};
  std::unique_ptr<CupsServer> cups_;
};

TEST_F(SpoolerTest, HealthFollowsThePausedQueueAndItsWaitingJob) {
  auto ready = printer_status("Office", std::nullopt);
  ASSERT_TRUE(ready) << ready.error().display();
  EXPECT_EQ(ready->state, "idle");
  EXPECT_TRUE(ready->accepting);
  EXPECT_TRUE(ready->reasons.empty());
  EXPECT_FALSE(ready->fit);

  const std::vector<std::string> office{"Office"};
  ASSERT_EQ(platform::run_process("/usr/sbin/cupsdisable", office)->exit_code, 0);
  const std::string reference = print_on("Office");
  auto paused = printer_status("Office", std::nullopt);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->state, "stopped");
  EXPECT_EQ(paused->reasons, std::vector<std::string>{"paused"});

  auto jobs = spooler_jobs({reference, "p21:AA:BB:CC:DD:EE:FF"});
  ASSERT_TRUE(jobs) << jobs.error().display();
  ASSERT_EQ(jobs->size(), 2u);
  ASSERT_TRUE((*jobs)[0]);
  EXPECT_EQ((*jobs)[0]->state, "pending");
  EXPECT_FALSE((*jobs)[1]);

  ASSERT_TRUE(cancel_spooled({reference}));
  auto cancelled = spooler_jobs({reference});
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE((*cancelled)[0]);
  EXPECT_EQ((*cancelled)[0]->state, "canceled");
}

TEST_F(SpoolerTest, AQueueNobodyHasIsGoneAndAFrozenSchedulerIsUnreachable) {
  for (const char* name : {"No_Such_Queue", "../admin"}) {
    auto missing = printer_status(name, protocol::PaperQuery{});
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_EQ(missing->state, "gone") << name;
    EXPECT_FALSE(missing->accepting);
    EXPECT_NE(missing->message.find(name), std::string::npos) << missing->message;
    ASSERT_TRUE(missing->fit);
    EXPECT_EQ(missing->fit->verdict, "unknown");
  }
  EXPECT_FALSE(printer_status("p21:AA:BB:CC:DD:EE:FF", std::nullopt));

  const std::string reference = print_on("Office");
  // The scheduler comes back only after both answers: without their deadlines they never come.
  cups_->pause();
  auto frozen = printer_status("Office", std::nullopt, std::chrono::milliseconds(800));
  auto jobs = spooler_jobs({reference}, std::chrono::milliseconds(800));
  cups_->resume();
  ASSERT_TRUE(frozen) << frozen.error().display();
  EXPECT_EQ(frozen->state, "unreachable");
  EXPECT_NE(frozen->message.find("not answering"), std::string::npos) << frozen->message;
  ASSERT_FALSE(jobs);
}

}  // namespace
}  // namespace pellora::printer
