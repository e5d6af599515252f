#include "printer/job_owner.hpp"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/whole_file.hpp"

namespace pellora::printer {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view kName = "label-0f8fad5b-d9cb-469f-a165-70867728950e.png";

TEST(LabelFileNameTest, OnlyTheRenderersOwnNamesCount) {
  EXPECT_TRUE(is_label_file_name(kName));
  for (std::string_view other : {
           "label-0F8FAD5B-D9CB-469F-A165-70867728950E.png",  // not how the renderer spells it
           "label-0f8fad5bd9cb469fa16570867728950e.png",      // no hyphens
           "label-0f8fad5b-d9cb-469f-a165-70867728950e.PNG",
           "label-0f8fad5b-d9cb-469f-a165-70867728950x.png",
           "xlabel-0f8fad5b-d9cb-469f-a165-70867728950e.pn",
           "doc.txt",
           "",
       }) {
    EXPECT_FALSE(is_label_file_name(other)) << other;
  }
}

// A job group as the scheduler describes one of our labels; each case changes one attribute.
struct Job {
  int id = 7;
  std::string uri = "ipp://print-server:631/printers/Office";
  std::optional<std::string> user = "seller";
  std::optional<std::string> host = "localhost";
  std::optional<std::string> name = std::string(kName);
  std::optional<Clock::time_point> date;  // date-time-at-creation
  std::optional<Clock::time_point> time;  // time-at-creation
};

IppResponse group(const Job& job) {
  ipp_t* attributes = ippNew();
  ippAddInteger(attributes, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", job.id);
  ippAddString(attributes, IPP_TAG_JOB, IPP_TAG_URI, "job-printer-uri", nullptr, job.uri.c_str());
  if (job.user) {
    ippAddString(attributes, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-user-name", nullptr,
                 job.user->c_str());
  }
  if (job.host) {
    ippAddString(attributes, IPP_TAG_JOB, IPP_TAG_NAME, "job-originating-host-name", nullptr,
                 job.host->c_str());
  }
  if (job.name) {
    ippAddString(attributes, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, job.name->c_str());
  }
  if (job.date) {
    ippAddDate(attributes, IPP_TAG_JOB, "date-time-at-creation",
               ippTimeToDate(Clock::to_time_t(*job.date)));
  }
  if (job.time) {
    ippAddInteger(attributes, IPP_TAG_JOB, IPP_TAG_INTEGER, "time-at-creation",
                  static_cast<int>(Clock::to_time_t(*job.time)));
  }
  return IppResponse(attributes);
}

// Each case against two rows of the same label: one written before rows kept their label's
// name (the name's form and the time window stand in for it), and one that keeps it.
TEST(JobOwnerTest, AJobIsOursOnlyWhenEveryAttributeAgreesWithTheRow) {
  // The row: lp ran between a minute ago and 50 s ago.
  const auto submitted = Clock::now() - 60s;
  const protocol::SpooledLabel unnamed{"request id is Office-7 (1 file(s))", submitted,
                                       submitted + 10s, std::nullopt};
  protocol::SpooledLabel named = unnamed;
  named.labelName = std::string(kName);
  const protocol::SpooledJob spooled{"Office", 7};
  const LabelSender sender{"seller", {"localhost", "127.0.0.1"}};
  const auto made = submitted + 5s;

  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    bool ours_unnamed;
    bool ours_named;
  };
  const Case cases[] = {
      {"as lp sent it", [](Job&) {}, true, true},
      {"the queue's name in another case", [](Job& j) { j.uri = "ipp://h/printers/OFFICE"; }, true,
       true},
      {"a class of that name", [](Job& j) { j.uri = "ipp://h/classes/Office"; }, true, true},
      {"only CUPS's seconds since 1970",
       [&](Job& j) {
         j.date.reset();
         j.time = made;
       },
       true, true},
      {"no host said", [](Job& j) { j.host.reset(); }, true, true},
      {"made within the clocks' slack after lp answered",
       [&](Job& j) { j.date = submitted + 10s + kClockSlack - 1s; }, true, true},
      // Another label of ours, or of another station on this account and computer, that took
      // the number after the scheduler lost this one: only the name tells them apart.
      {"another label's name, made at the same time",
       [](Job& j) { j.name = "label-7c9e6679-7425-40de-944b-e07fc1f90ae7.png"; }, true, false},
      {"the name in another case",
       [](Job& j) { j.name = "label-0F8FAD5B-D9CB-469F-A165-70867728950E.png"; }, false, false},
      {"another number", [](Job& j) { j.id = 8; }, false, false},
      {"another queue", [](Job& j) { j.uri = "ipp://h/printers/Office2"; }, false, false},
      {"a queue URI of no queue", [](Job& j) { j.uri = "ipp://h/jobs/7"; }, false, false},
      {"another user", [](Job& j) { j.user = "someone"; }, false, false},
      {"the owner hidden", [](Job& j) { j.user.reset(); }, false, false},
      {"another computer", [](Job& j) { j.host = "till-2.shop.lan"; }, false, false},
      {"another name", [](Job& j) { j.name = "invoice.pdf"; }, false, false},
      {"the name hidden", [](Job& j) { j.name.reset(); }, false, false},
      // The name is the label's own: a print server whose clock is off does not disown it.
      {"made the day before", [&](Job& j) { j.date = submitted - 24h; }, false, true},
      {"made minutes later", [&](Job& j) { j.date = submitted + 5min; }, false, true},
      {"no creation time", [](Job& j) { j.date.reset(); }, false, true},
  };
  for (const Case& c : cases) {
    Job job;
    job.date = made;
    c.change(job);
    const IppResponse answer = group(job);
    EXPECT_EQ(is_our_job(answer.view(), spooled, unnamed, sender), c.ours_unnamed) << c.name;
    EXPECT_EQ(is_our_job(answer.view(), spooled, named, sender), c.ours_named) << c.name;
  }

  // Where this end cannot tell its own names, the host is not held against the job.
  Job elsewhere;
  elsewhere.date = made;
  elsewhere.host = "till-2.shop.lan";
  EXPECT_TRUE(is_our_job(group(elsewhere).view(), spooled, unnamed, LabelSender{"seller", {}}));
  EXPECT_TRUE(is_our_job(group(elsewhere).view(), spooled, named, LabelSender{"seller", {}}));
}

// A real scheduler's Get-Jobs answer: one of our labels and a job of the same name that
// `lp -U someone` sent into the same queue right after it.
TEST(JobOwnerTest, OfARealAnswerOnlyOurOwnJobIsOurs) {
  auto bytes = platform::read_whole_file(std::filesystem::path(PELLORA_IPP_SEEDS) /
                                         "jobs_ours_and_another_users.ipp");
  ASSERT_TRUE(bytes);
  auto answer = parse_ipp_message(*bytes);
  ASSERT_TRUE(answer) << answer.error();
  const auto jobs = job_groups(answer->view());
  ASSERT_EQ(jobs.size(), 2u);
  const auto made = jobs[0].view().integer("time-at-creation");
  ASSERT_TRUE(made);
  const auto at = Clock::from_time_t(*made);
  const protocol::SpooledLabel label{"request id is Office-1 (1 file(s))", at - 1s, at + 1s,
                                     std::nullopt};
  const LabelSender sender{"root", {"localhost"}};
  EXPECT_TRUE(is_our_job(jobs[0].view(), {"Office", 1}, label, sender));
  EXPECT_FALSE(is_our_job(jobs[1].view(), {"Office", 2}, label, sender));
  EXPECT_FALSE(is_our_job(jobs[1].view(), {"Office", 1}, label, sender));
}

}  // namespace
}  // namespace pellora::printer
