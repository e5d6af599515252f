// The whole P21 print over the socket link that Linux uses for RFCOMM, against the virtual
// printer on the other end of a socketpair.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "label/label.hpp"
#include "p21/print_job.hpp"
#include "p21_test_support.hpp"
#include "platform/os_error.hpp"

namespace pellora::p21 {
namespace {

using namespace std::chrono_literals;
using test::PrinterOnSocketpair;
using test::script;

// Runs the print conversation against a scripted printer and compares the bytes it received with
// the exact bytes expected. A conversation is a status query, a reply, the job and a second reply;
// the converse tests start from a finished job stream, the submit tests from a PNG file and
// settings. Each test lets the conversation end before printer.finish gives the session to
// inspect. Replies come from the script given to PrinterOnSocketpair, and an opener passed to
// submit_with takes the place of the Bluetooth connection.
constexpr std::string_view kAddress = "AA:BB:CC:DD:EE:FF";
// For the cases where the printer falls silent or hangs up, so that they end quickly instead of
// using up the normal wait.
constexpr auto kShortLimit = 200ms;

// What the printer may have received when the conversation stops before the job.
Bytes query_only() { return Bytes(STATUS_QUERY.begin(), STATUS_QUERY.end()); }

// Sized once and filled: growing the 5-byte query with insert() makes GCC 12 at -O2 see a
// copy at offset 5 of a 5-byte buffer on the reallocation path and fail the build
// (-Warray-bounds), although that path never copies anything there.
Bytes query_then(const JobStream& stream) {
  Bytes bytes(STATUS_QUERY.size() + stream.size());
  // The copy returns the position just past the query, so the job starts at offset 5 with no gap.
  const auto after_query = std::copy(STATUS_QUERY.begin(), STATUS_QUERY.end(), bytes.begin());
  std::copy(stream.begin(), stream.end(), after_query);
  return bytes;
}

// Skips the PNG file and the settings check, which the submit tests go through.
JobStream fixture_stream() { return build_job_stream(raster_from_label(test::label_fixture())); }

TEST(P21ConversationTest, ReadyTwiceGivesTheReferenceAndTheWholeJob) {
  // One script word answers both queries here, while "ready,busy" further down gives each reply
  // its own.
  PrinterOnSocketpair printer(script("ready"));
  const JobStream stream = fixture_stream();
  auto result = converse(printer.link(), stream, kAddress);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "NELKO P21 Bluetooth AA:BB:CC:DD:EE:FF");
  // The caller never closes the link: converse has done so by the time it returns, after a failure
  // as well.
  EXPECT_FALSE(printer.link().is_open());
  const tools::Session& session = printer.finish();
  EXPECT_EQ(session.received, query_then(stream));
  // The expected bytes hold one query in front of the stream, so the second query counted here
  // travels inside the job stream itself.
  EXPECT_EQ(session.status_queries, 2u);
  EXPECT_EQ(session.labels_printed, 1u);
}

TEST(P21ConversationTest, AFirstReplyOtherThanReadySendsNoJob) {
  struct Case {
    const char* script;
    const char* message;
  };
  // The "byte:" scripts send a raw status value. 255 also shows that the byte is read as unsigned;
  // as a signed char it would be reported as -1.
  const Case cases[] = {
      {"lid-open", "P21 reports that its lid is open"},
      {"no-roll", "P21 reports that no label roll is loaded"},
      {"busy", "P21 is busy; wait a moment and try again"},
      {"byte:2", "P21 returned unknown status 2"},
      {"byte:255", "P21 returned unknown status 255"},
      {"silent",
       "P21 did not acknowledge the command; check that the label roll is installed and the "
       "lid is fully closed"},
  };
  for (const Case& c : cases) {
    // A new printer for each case, since converse closes the link and the script has been played.
    PrinterOnSocketpair printer(script(c.script), 127, kShortLimit);
    auto result = converse(printer.link(), fixture_stream(), kAddress);
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(printer.link().is_open()) << c.script;
    const tools::Session& session = printer.finish();
    EXPECT_EQ(session.received, query_only()) << c.script << ": only the 5-byte query is sent";
    EXPECT_EQ(session.labels_printed, 0u);
  }
}

// By the second reply the printer has the whole job, so the label counts as printed although the
// caller gets an error. Printing again after such an error can therefore give a second label.
TEST(P21ConversationTest, ASecondReplyOtherThanReadyFailsAfterTheWholeJob) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"ready,busy", "P21 is busy; wait a moment and try again"},
      {"ready,lid-open", "P21 reports that its lid is open"},
      // Had the first "ready" been left in the buffer, this would pass for an answer.
      {"ready,silent",
       "P21 did not acknowledge the command; check that the label roll is installed and the "
       "lid is fully closed"},
  };
  for (const Case& c : cases) {
    PrinterOnSocketpair printer(script(c.script), 127, kShortLimit);
    const JobStream stream = fixture_stream();
    auto result = converse(printer.link(), stream, kAddress);
    ASSERT_FALSE(result.has_value()) << c.script;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_FALSE(printer.link().is_open());
    const tools::Session& session = printer.finish();
    EXPECT_EQ(session.received, query_then(stream)) << c.script;
    EXPECT_EQ(session.labels_printed, 1u);
  }
}

TEST(P21ConversationTest, APrinterThatStopsListeningFailsTheJobWrite) {
  // The printer answers the first query and then closes its end, so the job is written to a closed
  // socket. That has to come back as EPIPE; a SIGPIPE would end the whole test program.
  PrinterOnSocketpair printer(script("ready,hangup"), 127, kShortLimit);
  auto result = converse(printer.link(), fixture_stream(), kAddress);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "P21 Bluetooth write failed (system error " + std::to_string(EPIPE) + ")");
  EXPECT_FALSE(printer.link().is_open());
  // Nothing of the job was read, not even its first bytes.
  EXPECT_EQ(printer.finish().received, query_only());
}

TEST(P21SubmitTest, LabelsThatCannotBeEncodedNeverOpenTheLink) {
  test::TempDir dir;
  // This file is never created. The first two cases still expect the message about size and
  // resolution, which fixes the order: settings are checked before the file is read, and both come
  // before the link is opened.
  const auto missing = dir.path() / "label-missing.png";
  struct Case {
    const char* name;
    protocol::AppSettings settings;
    std::string message;
  };
  // The paper is right and only the resolution is wrong, so this case fails on the dpi alone.
  protocol::AppSettings at_300 = test::p21_settings();
  at_300.dpi = 300;
  const Case cases[] = {
      {"2 x 1 in", protocol::AppSettings::defaults(),
       "NELKO P21 requires the 40x14mm label size at 203 DPI"},
      {"300 dpi", at_300, "NELKO P21 requires the 40x14mm label size at 203 DPI"},
      {"missing file", test::p21_settings(),
       "unable to load rendered label: " + platform::os_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    // Set by the opener, which also returns an error, so a link opened too early shows up both in
    // the flag and in the message.
    bool opened = false;
    auto result = submit_with(missing, kAddress, c.settings, [&](std::string_view) -> LinkResult {
      opened = true;
      return std::unexpected("opened");
    });
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_FALSE(opened) << c.name;
  }
}

TEST(P21SubmitTest, LinkFailuresComeBackUnchanged) {
  test::TempDir dir;
  const auto file = dir.path() / "label.png";
  // The file has to be a valid label: an unreadable one would fail before the opener is called.
  ASSERT_TRUE(label::write_gray_png(file, test::label_fixture()).has_value());
  std::string asked_for;
  // The opener keeps the address it was given, to show that submit_with hands it on as it came,
  // and its error must reach the caller without any text added.
  auto result = submit_with(file, kAddress, test::p21_settings(),
                            [&](std::string_view address) -> LinkResult {
                              asked_for = address;
                              return std::unexpected(not_paired_message(platform::Os::Linux));
                            });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "NELKO P21 is not paired with this computer");
  EXPECT_EQ(asked_for, kAddress);
}

TEST(P21SubmitTest, TheLinuxLinkReportsWhatTheSystemSays) {
  test::TempDir dir;
  const auto file = dir.path() / "label.png";
  ASSERT_TRUE(label::write_gray_png(file, test::label_fixture()).has_value());

  // An address that cannot be parsed gets the "not paired" text, with no system error number in
  // it.
  auto malformed = submit(file, "not-an-address", test::p21_settings());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error(), "NELKO P21 is not paired with this computer");

  // Without a printer in range (and on kernels without Bluetooth sockets at all) the channel
  // cannot open; the system's number stands in the text.
  auto absent = submit(file, "00:11:22:33:44:55", test::p21_settings());
  ASSERT_FALSE(absent.has_value());
  // Only the text on both sides of the number is compared, because the number depends on the
  // machine's kernel and Bluetooth adapter.
  EXPECT_TRUE(absent.error().starts_with("unable to open the P21 Bluetooth channel (system error "))
      << absent.error();
  EXPECT_TRUE(
      absent.error().ends_with("); make sure the printer is on and not connected to the phone app"))
      << absent.error();
}

TEST(P21SubmitTest, WhatThePrinterReceivesDecodesToTheResampledLabel) {
  test::TempDir dir;
  const auto file = dir.path() / "label.png";
  const label::GrayImage rendered = test::label_fixture();
  ASSERT_TRUE(label::write_gray_png(file, rendered).has_value());

  PrinterOnSocketpair printer(script("ready"));
  auto result = submit_with(file, kAddress, test::p21_settings(), printer.opener());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "NELKO P21 Bluetooth AA:BB:CC:DD:EE:FF");

  // The received bytes still start with the separate status query, so the decoder is given the
  // whole conversation and not just the job.
  auto printed = decode_job_stream(printer.finish().received);
  ASSERT_TRUE(printed.has_value()) << printed.error();
  // The printer knows only black and white dots, so the gray label is reduced the same way before
  // the pixels are compared.
  const label::GrayImage expected = test::thresholded(rendered);
  EXPECT_EQ(printed->width, expected.width);
  EXPECT_EQ(printed->height, expected.height);
  EXPECT_EQ(printed->pixels, expected.pixels);
}

TEST(P21SubmitTest, ARenderedLabelReachesThePrinterAsResampled) {
  test::TempDir dir;
  auto file = label::render_label("F24", test::p21_settings(), dir.path());
  ASSERT_TRUE(file.has_value()) << file.error().display();
  auto rendered = label::load_gray_image(*file);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  // 40 mm at 203 dpi is 319.7 dots and 14 mm is 111.9, which round to 320 x 112. A label of
  // another size stops the test here.
  ASSERT_EQ(rendered->width, 320u);
  ASSERT_EQ(rendered->height, 112u);

  PrinterOnSocketpair printer(script("ready"));
  auto result = submit_with(*file, kAddress, test::p21_settings(), printer.opener());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(std::filesystem::exists(*file)) << "the label file is the caller's to remove";

  auto printed = decode_job_stream(printer.finish().received);
  ASSERT_TRUE(printed.has_value()) << printed.error();
  const label::GrayImage expected = test::thresholded(*rendered);
  EXPECT_EQ(printed->pixels, expected.pixels);
  // Zero is black. Comparing pixels alone would also pass if the rendered label and the print were
  // both blank, so a minimum of ink is asked for: 500 of the 35,840 pixels is about 1.4 %.
  const auto dots = std::count(printed->pixels.begin(), printed->pixels.end(), 0);
  EXPECT_GT(dots, 500) << "the code is printed in large type";
}

}  // namespace
}  // namespace pellora::p21
