// The printer module's IPP reader against a real scheduler: a queue's health and a job's fate
// as the scheduler tells them, only for a job that is ours, and a scheduler that stops answering.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "platform/process_runner.hpp"
#include "platform/temp_dir.hpp"
#include "platform/uuid.hpp"
#include "printer/spooler.hpp"

namespace pellora::printer {
namespace {

using namespace std::chrono_literals;
using test_support::CupsServer;

class SpoolerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    auto cups = CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    cups_ = std::move(*cups);
  }

  // A label file on `queue` as the program hands it to lp, with the times of its row around it
  // and the file's name, as its row keeps them; `more` are further lp arguments (another user,
  // another name).
  protocol::SpooledLabel print_on(const std::string& queue,
                                  const std::vector<std::string>& more = {}) {
    const auto file = home_.path() / ("label-" + platform::Uuid::random_v4().hyphenated() + ".png");
    std::ofstream(file) << "label\n";
    std::vector<std::string> arguments{"-d", queue};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.insert(arguments.end(), {"--", file.string()});
    const auto before = std::chrono::system_clock::now();
    auto lp = platform::run_process("/usr/bin/lp", arguments);
    EXPECT_TRUE(lp && lp->exit_code == 0);
    return {lp ? lp->stdout_trimmed() : std::string(), before, std::chrono::system_clock::now(),
            file.filename().string()};
  }

  static std::string state_of(const std::optional<protocol::SpoolerJob>& job) {
    return job ? job->state : "(none)";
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
  const auto label = print_on("Office");
  auto paused = printer_status("Office", std::nullopt);
  ASSERT_TRUE(paused) << paused.error().display();
  EXPECT_EQ(paused->state, "stopped");
  EXPECT_EQ(paused->reasons, std::vector<std::string>{"paused"});

  const protocol::SpooledLabel p21{"p21:AA:BB:CC:DD:EE:FF", label.submittedAfter,
                                   label.submittedBefore, label.labelName};
  auto jobs = spooler_jobs({label, p21});
  ASSERT_TRUE(jobs) << jobs.error().display();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ(state_of((*jobs)[0]), "pending");
  EXPECT_FALSE((*jobs)[1]);

  ASSERT_TRUE(cancel_spooled({label}));
  auto cancelled = spooler_jobs({label});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(state_of((*cancelled)[0]), "canceled");
}

// Rows that name a job number the scheduler gave to a job that is not that label: each is
// "forgotten", never told of nor cancelled, and the job itself is left as it was. Asked one by
// one and all together (one Get-Jobs of the queue), since both roads must check.
TEST_F(SpoolerTest, AJobIsToldOfAndCancelledOnlyWhenItIsTheRowsLabel) {
  ASSERT_TRUE(cups_->add_queue("Other"));
  for (const char* queue : {"Office", "Other"}) {
    ASSERT_EQ(
        platform::run_process("/usr/sbin/cupsdisable", std::vector<std::string>{queue})->exit_code,
        0);
  }
  const auto ours = print_on("Office");
  const auto someone = print_on("Office", {"-U", "someone"});
  const auto other_name = print_on("Office", {"-t", "invoice.pdf"});
  const auto on_other = print_on("Other");
  const auto spooled = [](const protocol::SpooledLabel& label) {
    return *protocol::spooled_job(label.spoolReference);
  };
  const auto renamed = [&](const protocol::SpooledLabel& label, const std::string& queue) {
    protocol::SpooledLabel moved = label;
    moved.spoolReference =
        "request id is " + queue + "-" + std::to_string(spooled(label).job_id) + " (1 file(s))";
    return moved;
  };
  // Rows written before rows kept their label's name: the time tells.
  auto unnamed = ours;
  unnamed.labelName.reset();
  auto yesterday = unnamed;
  yesterday.submittedAfter -= 24h;
  yesterday.submittedBefore -= 24h;
  // Another label of ours under the same number (the scheduler lost this one): the name tells.
  auto successor = ours;
  successor.labelName = "label-" + platform::Uuid::random_v4().hyphenated() + ".png";

  struct Case {
    const char* name;
    protocol::SpooledLabel label;
    const char* state;
  };
  const Case cases[] = {
      {"ours", ours, "pending"},
      {"another user's job", someone, "forgotten"},
      {"a job of another name", other_name, "forgotten"},
      {"ours, its row without the name", unnamed, "pending"},
      {"a row of yesterday under the same number", yesterday, "forgotten"},
      {"another label's row under the same number, as lp ran", successor, "forgotten"},
      {"our job on another queue, named on this one", renamed(on_other, "Office"), "forgotten"},
      {"a queue nobody has", renamed(ours, "Gone"), "forgotten"},
  };
  std::vector<protocol::SpooledLabel> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    all.push_back(c.label);
    auto one = spooler_jobs({c.label});
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(state_of((*one)[0]), c.state);
  }
  auto together = spooler_jobs(all);
  ASSERT_TRUE(together) << together.error().display();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(state_of((*together)[i]), cases[i].state) << cases[i].name;
  }
  auto unknown = ours;
  unknown.spoolReference = "request id is Office-999 (1 file(s))";
  auto never = spooler_jobs({unknown});
  ASSERT_TRUE(never);
  EXPECT_EQ(state_of((*never)[0]), "forgotten");

  for (const Case& c : cases) {
    if (c.state == std::string("pending")) continue;
    EXPECT_FALSE(cancel_spooled({c.label})) << c.name;
  }
  // Theirs keep waiting, untouched.
  auto left = platform::run_process("/usr/bin/lpstat", std::vector<std::string>{"-o"});
  ASSERT_TRUE(left);
  const std::string listed = left->stdout_trimmed();
  for (const auto& theirs : {someone, other_name, on_other}) {
    const auto job = spooled(theirs);
    EXPECT_NE(listed.find(job.queue + "-" + std::to_string(job.job_id) + " "), std::string::npos)
        << listed;
  }
  ASSERT_TRUE(cancel_spooled({ours}));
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

  const auto label = print_on("Office");
  // The scheduler comes back only after both answers: without their deadlines they never come.
  cups_->pause();
  auto frozen = printer_status("Office", std::nullopt, std::chrono::milliseconds(800));
  auto jobs = spooler_jobs({label}, std::chrono::milliseconds(800));
  cups_->resume();
  ASSERT_TRUE(frozen) << frozen.error().display();
  EXPECT_EQ(frozen->state, "unreachable");
  EXPECT_NE(frozen->message.find("not answering"), std::string::npos) << frozen->message;
  ASSERT_FALSE(jobs);
}

}  // namespace
}  // namespace pellora::printer
