/*
 * Tests the reading of print answers without a live scheduler. Stored messages under
 * PELLORA_IPP_SEEDS go through seed() into parse_ipp_message(), and the answer's view is then read
 * directly or handed to printer_health(), spooler_job() or job_groups(). The text that `lp` prints
 * is checked from a table, and the connection only against a socket that does not exist. A view
 * points into its answer, so the tests hold the answer in a local while they read from it.
 */
#include "printer/ipp_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/whole_file.hpp"
#include "printer/spooler.hpp"

namespace pellora::printer {
namespace {

TEST(SpooledJobTest, ReadsQueueAndNumberOfLpsAnswerOnly) {
  struct Case {
    std::string_view reference;
    // No value means that the text must give no job; `id` is then not compared.
    std::optional<std::string> queue;
    int id;
  };
  // The refused rows cover an empty number, an empty queue name, zero, a letter behind the digits
  // and 99999999999999, which is beyond the 2147483647 of a 32-bit number.
  const Case cases[] = {
      {"request id is Office-12 (1 file(s))", "Office", 12},
      {"request id is Label-Writer-3 (1 file(s))", "Label-Writer", 3},  // the last dash counts
      {"request id is Office-7", "Office", 7},
      {"p21:AA:BB:CC:DD:EE:FF", std::nullopt, 0},
      {"request id is Office- (1 file(s))", std::nullopt, 0},
      {"request id is -4 (1 file(s))", std::nullopt, 0},
      {"request id is Office-0", std::nullopt, 0},
      {"request id is Office-12x", std::nullopt, 0},
      {"request id is Office-99999999999999", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto job = spooled_job(c.reference);
    ASSERT_EQ(job.has_value(), c.queue.has_value()) << c.reference;
    // Presence matched just above, so past this line `c.queue` holds a value and may be
    // dereferenced.
    if (!job) continue;
    EXPECT_EQ(job->queue, *c.queue) << c.reference;
    EXPECT_EQ(job->job_id, c.id) << c.reference;
  }
}

// An unreadable file becomes an error that carries its name, so a test that prints error() shows
// which seed was missing. The bytes end with this function; the answer owns what was decoded from
// them.
std::expected<IppResponse, std::string> seed(std::string_view name) {
  auto bytes = platform::read_whole_file(std::filesystem::path(PELLORA_IPP_SEEDS) / name);
  if (!bytes) return std::unexpected(std::string("no seed ") + std::string(name));
  return parse_ipp_message(*bytes);
}

TEST(IppAnswerTest, HealthOfAStoppedQueueKeepsItsReasonsButNone) {
  auto answer = seed("printer_stopped_out_of_labels.ipp");
  ASSERT_TRUE(answer) << answer.error();
  const auto status = printer_health("Label", answer->view());
  EXPECT_EQ(status.printer, "Label");
  EXPECT_EQ(status.state, "stopped");
  EXPECT_FALSE(status.accepting);
  // The whole vector is compared, so an extra reason or another order fails too.
  EXPECT_EQ(status.reasons, (std::vector<std::string>{"paused", "media-empty-error"}));
  EXPECT_EQ(status.message, "Out of labels");

  auto idle = seed("printer_idle_custom_sizes.ipp");
  ASSERT_TRUE(idle) << idle.error();
  const auto ready = printer_health("Label", idle->view());
  EXPECT_EQ(ready.state, "idle");
  EXPECT_TRUE(ready.accepting);
  EXPECT_TRUE(ready.reasons.empty());
}

TEST(IppAnswerTest, ReadsRangesResolutionsAndCollections) {
  auto answer = seed("printer_idle_custom_sizes.ipp");
  ASSERT_TRUE(answer) << answer.error();
  const IppView view = answer->view();
  const auto sizes = view.collections("media-col-database");
  // The size checks are fatal because the indexing below would otherwise read past the end.
  ASSERT_EQ(sizes.size(), 2u);
  const auto first = sizes[0].collections("media-size");
  ASSERT_EQ(first.size(), 1u);
  // IPP gives media sizes in hundredths of a millimetre: 5080 is 50.8 mm, or 2 inches.
  EXPECT_EQ(first[0].integer("x-dimension"), 5080);
  const auto custom = sizes[1].collections("media-size");
  ASSERT_EQ(custom.size(), 1u);
  const auto widths = custom[0].ranges("x-dimension");
  ASSERT_EQ(widths.size(), 1u);
  EXPECT_EQ(widths[0].lower, 635);
  EXPECT_EQ(widths[0].upper, 10566);
  EXPECT_FALSE(custom[0].integer("x-dimension"));  // a range is not an integer

  const auto dpi = view.resolutions("printer-resolution-supported");
  ASSERT_EQ(dpi.size(), 2u);
  EXPECT_EQ(dpi[1].x, 300);

  auto metric = seed("printer_margins_dpcm.ipp");
  ASSERT_TRUE(metric) << metric.error();
  const auto per_cm = metric->view().resolutions("printer-resolution-supported");
  ASSERT_EQ(per_cm.size(), 1u);
  // 118 × 2.54 is 299.72, so the conversion has to round: cutting off the fraction would give 299.
  EXPECT_EQ(per_cm[0].x, 300);  // 118 dots per centimetre
}

TEST(IppAnswerTest, JobStateSheetsAndMessage) {
  auto aborted = seed("job_aborted.ipp");
  ASSERT_TRUE(aborted) << aborted.error();
  const auto job = spooler_job(aborted->view());
  EXPECT_EQ(job.state, "aborted");
  EXPECT_EQ(job.reasons, std::vector<std::string>{"aborted-by-system"});
  EXPECT_EQ(job.message, "Unsupported media-col collection value");

  auto done = seed("job_completed_four_sheets.ipp");
  ASSERT_TRUE(done) << done.error();
  const auto completed = spooler_job(done->view());
  EXPECT_EQ(completed.state, "completed");
  EXPECT_EQ(completed.sheets, 4);
}

TEST(IppAnswerTest, EachJobGroupOfAnAnswerReadsOnItsOwn) {
  auto aborted = seed("job_aborted.ipp");
  ASSERT_TRUE(aborted) << aborted.error();
  const auto groups = job_groups(aborted->view());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(spooler_job(groups[0].view()).state, "aborted");
  // A printer's answer has no job group.
  auto printer = seed("printer_stopped_out_of_labels.ipp");
  ASSERT_TRUE(printer) << printer.error();
  EXPECT_TRUE(job_groups(printer->view()).empty());
}

TEST(IppAnswerTest, ATruncatedMessageIsRefused) {
  auto bytes =
      platform::read_whole_file(std::filesystem::path(PELLORA_IPP_SEEDS) / "job_aborted.ipp");
  ASSERT_TRUE(bytes);
  // Cuts of 0 and 5 bytes fall short of the nine that the outline check requires. Half the message
  // and all but its last byte get past that and must be refused while the tags are walked.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, bytes->size() / 2, bytes->size() - 1}) {
    EXPECT_FALSE(parse_ipp_message(std::span(bytes->data(), cut))) << cut;
  }
}

TEST(IppConnectionTest, ASchedulerThatIsNotThereIsNotAnswering) {
  ::setenv("CUPS_SERVER", "/nonexistent/pellora-test/cups.sock", 1);
  // CUPS_SERVER has to be set before this call. It stays set afterwards, so printer_status() below
  // meets the same missing socket.
  auto connection = IppConnection::open(std::chrono::milliseconds(500));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, IppError::Kind::NotAnswering);
  EXPECT_NE(connection.error().display().find("not answering"), std::string::npos);

  // Here the failed connection is not an error: the call succeeds with a status whose state is
  // "unreachable".
  const auto status = printer_status("Office", std::nullopt, std::chrono::milliseconds(500));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "unreachable");
  EXPECT_FALSE(status->accepting);
}

}  // namespace
}  // namespace pellora::printer
