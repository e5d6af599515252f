// The printer module against a real scheduler: what lpstat lists and what lp hands to a queue.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cups_fixture.hpp"
#include "platform/process_runner.hpp"
#include "platform/temp_dir.hpp"
#include "printer/cups_commands.hpp"
#include "printer/printer.hpp"

namespace pellora::printer {
namespace {

namespace fs = std::filesystem;
using protocol::AppSettings;
using protocol::PrinterInfo;
using test_support::CupsOptions;
using test_support::CupsServer;

// A 16 x 8 grey ramp.
constexpr std::array<unsigned char, 123> kPng{
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0xd5, 0x1d, 0x20,
    0x4b, 0x00, 0x00, 0x00, 0x42, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x10, 0x50, 0x30,
    0x70, 0x08, 0x48, 0x28, 0x68, 0x98, 0xb0, 0x60, 0xc3, 0x81, 0x0b, 0x0f, 0x3e, 0x30, 0x70, 0x48,
    0x68, 0x58, 0x78, 0x44, 0x64, 0x54, 0x74, 0xcc, 0x58, 0xb1, 0xe3, 0xc4, 0x8d, 0x17, 0x3f, 0x30,
    0x14, 0x30, 0xa0, 0x29, 0xe0, 0x60, 0x40, 0x53, 0x20, 0xc0, 0x80, 0xa6, 0x40, 0x82, 0x01, 0x4d,
    0x81, 0x02, 0x03, 0x9a, 0x02, 0x0d, 0x00, 0x10, 0x78, 0x3e, 0x01, 0x19, 0x16, 0x26, 0xdb, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Built from the iterator range, so the zero bytes inside the image do not cut it short: all 123
// bytes are compared with what a queue received.
const std::string kPngBytes(kPng.begin(), kPng.end());

// Runs list_printers and submit against a scheduler that each test starts for itself. A label file
// written in SetUp goes through submit to lp and the queue, and the captured job is compared with
// kPngBytes. Where an error text is expected, the same command is also run directly, so the tests
// follow the wording of the installed CUPS instead of fixing it.
class PrinterCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // folder path.
    ASSERT_FALSE(folder_.path().empty());
    // Only the scheduler decides the default: no per-user or per-shell choice may interfere.
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    // And no Bluetooth bus, so the lists hold the CUPS destinations alone.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    label_ = dir_ / "label-1.png";
    std::ofstream(label_, std::ios::binary) << kPngBytes;
  }
  // The default size of 2 by 1 inches reaches lp as media=Custom.2x1in.
  static AppSettings settings_for(std::string printer, float width = 2.0f, float height = 1.0f) {
    AppSettings settings;
    settings.printerName = std::move(printer);
    settings.paperWidthIn = width;
    settings.paperHeightIn = height;
    return settings;
  }

  platform::TempDir folder_{"pellora-printer"};
  // Refers into folder_, so folder_ has to stay declared before it: members are initialised in
  // order of declaration.
  const fs::path& dir_ = folder_.path();
  fs::path label_;
};

TEST_F(PrinterCupsTest, ListingFollowsLpstatAndMarksTheDefault) {
  struct Case {
    CupsOptions options;
    std::vector<PrinterInfo> expected;
  };
  // lpstat prints the destinations sorted by name, whatever order they were added in.
  const Case cases[] = {
      {{.queues = {"Office", "Label_Writer"}, .default_queue = "Office"},
       {{"Label_Writer", "Label_Writer", false}, {"Office", "Office", true}}},
      {{.queues = {"Office", "Label_Writer"}, .default_queue = "Label_Writer"},
       {{"Label_Writer", "Label_Writer", true}, {"Office", "Office", false}}},
      {{.queues = {"Zebra_GK420d", "Office"}, .default_queue = std::nullopt},
       {{"Office", "Office", false}, {"Zebra_GK420d", "Zebra_GK420d", false}}},
  };
  // The server of one pass is destroyed at the end of the loop body, before the next one starts
  // with other queues.
  for (const auto& c : cases) {
    auto cups = CupsServer::start(c.options);
    ASSERT_TRUE(cups) << cups.error();
    const auto printers = list_printers();
    ASSERT_TRUE(printers) << printers.error().display();
    // The vectors are compared whole, so the order counts as well as the default mark; with no
    // default queue, no entry may carry it.
    EXPECT_EQ(*printers, c.expected);
  }
}

TEST_F(PrinterCupsTest, SchedulerWithoutDestinationsGivesAnEmptyList) {
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  const auto printers = list_printers();
  // lpstat itself exits non-zero here, yet the listing must succeed: no destinations is an answer,
  // not an error.
  ASSERT_TRUE(printers) << printers.error().display();
  EXPECT_TRUE(printers->empty());
}

TEST_F(PrinterCupsTest, StoppedSchedulerFailsTheListingWithLpstatsText) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  (*cups)->stop();
  const std::array<std::string, 1> arguments{"-p"};
  // Taken from lpstat directly, after the stop, as the text that list_printers has to pass on
  // behind its own prefix.
  const auto direct = platform::run_process("/usr/bin/lpstat", arguments);
  ASSERT_TRUE(direct);
  ASSERT_FALSE(direct->stderr_trimmed().empty());

  const auto printers = list_printers();
  ASSERT_FALSE(printers);
  EXPECT_EQ(printers.error().kind, PrintError::Kind::EnumerationFailed);
  EXPECT_EQ(printers.error().display(),
            "unable to enumerate printers: " + direct->stderr_trimmed());
}

TEST_F(PrinterCupsTest, SubmittedLabelReachesTheQueueByteForByte) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const auto reference = submit(label_, settings_for("Office"));
  ASSERT_TRUE(reference) << reference.error().display();
  // regex_match covers the whole string, so the reference is lp's line with no line end left on
  // it, such as "request id is Office-1 (1 file(s))". The number is left open because the
  // scheduler assigns it.
  EXPECT_TRUE(
      std::regex_match(*reference, std::regex(R"(request id is Office-\d+ \(1 file\(s\)\))")))
      << *reference;

  auto jobs = (*cups)->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].printer, "Office");
  EXPECT_EQ((*jobs)[0].data, kPngBytes);
  EXPECT_TRUE(fs::exists(label_)) << "the caller owns the label file";
}

TEST_F(PrinterCupsTest, MediaSizeReachesTheQueue) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  struct Case {
    float width;
    float height;
    const char* media;
  };
  // Whole inches are written without decimals. The last row is a label of 40 by 14 mm: 40 / 25.4 =
  // 1.5748031 and 14 / 25.4 = 0.5511811, at the precision of a float.
  const Case cases[] = {
      {2.0f, 1.0f, "media=Custom.2x1in"},
      {3.0f, 2.0f, "media=Custom.3x2in"},
      {static_cast<float>(40.0 / 25.4), static_cast<float>(14.0 / 25.4),
       "media=Custom.1.5748031x0.5511811in"},
  };
  for (const auto& c : cases) {
    // Every size goes to the same queue, which prints one job after another, so job i below
    // belongs to case i.
    const auto reference = submit(label_, settings_for("Label_Writer", c.width, c.height));
    ASSERT_TRUE(reference) << reference.error().display();
  }
  auto jobs = (*cups)->wait_for_jobs(std::size(cases));
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Searched for rather than compared, because the options text may hold more than the media
    // size.
    EXPECT_NE((*jobs)[i].options.find(cases[i].media), std::string::npos)
        << cases[i].media << " in " << (*jobs)[i].options;
    EXPECT_EQ((*jobs)[i].data, kPngBytes);
  }
}

TEST_F(PrinterCupsTest, MissingQueueFailsWithLpsOwnError) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const AppSettings settings = settings_for("No_Such_Queue");
  // Uses the argument list from lp_arguments, so both runs ask lp for the same thing and must be
  // refused in the same words.
  const auto direct =
      platform::run_process("/usr/bin/lp", lp_arguments("No_Such_Queue", label_, settings));
  ASSERT_TRUE(direct);
  ASSERT_FALSE(direct->succeeded());
  ASSERT_FALSE(direct->stderr_trimmed().empty());

  const auto reference = submit(label_, settings);
  ASSERT_FALSE(reference);
  EXPECT_EQ(reference.error().kind, PrintError::Kind::SubmissionFailed);
  EXPECT_EQ(reference.error().display(), "print submission failed: " + direct->stderr_trimmed());
  // No wait is needed: lp refused the label, so there is no job that could still arrive.
  EXPECT_TRUE((*cups)->captured_jobs().empty());
}

// The name has to survive both ways, colon and capital included: read from lpstat's listing, and
// given back to lp as a destination.
TEST_F(PrinterCupsTest, UpperCaseP21NameIsACupsDestination) {
  auto cups = CupsServer::start({.queues = {"P21:Label"}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  const auto printers = list_printers();
  ASSERT_TRUE(printers) << printers.error().display();
  EXPECT_EQ(*printers, (std::vector<PrinterInfo>{{"P21:Label", "P21:Label", false}}));

  const auto reference = submit(label_, settings_for("P21:Label"));
  ASSERT_TRUE(reference) << reference.error().display();
  auto jobs = (*cups)->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ((*jobs)[0].printer, "P21:Label");
  EXPECT_EQ((*jobs)[0].data, kPngBytes);
}

TEST_F(PrinterCupsTest, LabelPathBeginningWithAHyphenIsPrintedAsAFile) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  // The file now bears the name of lp's own destination option, so lp would take it for one if it
  // were not marked as a file.
  fs::rename(label_, dir_ / "-d");
  const fs::path before = fs::current_path();
  // Only a relative path begins with the hyphen; an absolute one begins with a slash. The working
  // directory belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  fs::current_path(dir_);
  const auto reference = submit("-d", settings_for("Office"));
  fs::current_path(before);
  ASSERT_TRUE(reference) << reference.error().display();
  auto jobs = (*cups)->wait_for_jobs(1);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ((*jobs)[0].printer, "Office");
  EXPECT_EQ((*jobs)[0].data, kPngBytes);
}

}  // namespace
}  // namespace pellora::printer
