/*
 * Checks the RFC 3339 text in both directions, and the file name stamp, against fixed times. Each
 * written form is also read back and must give the same time.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

using namespace std::chrono;

TEST(ClockTest, FractionDigitsAreTheFewestThatAreExact) {
  const sys_seconds base = sys_days{2025y / March / 1} + 18h + 4min + 5s;
  const struct {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {0ns, "2025-03-01T18:04:05+00:00"},
      {123ms, "2025-03-01T18:04:05.123+00:00"},
      {123456us, "2025-03-01T18:04:05.123456+00:00"},
      {123456789ns, "2025-03-01T18:04:05.123456789+00:00"},
      {100us, "2025-03-01T18:04:05.000100+00:00"},
      {5ns, "2025-03-01T18:04:05.000000005+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = time_point_cast<system_clock::duration>(base + c.extra);
    EXPECT_EQ(rfc3339_utc(t), c.text);
    EXPECT_EQ(parse_rfc3339_utc(c.text), t) << c.text;
  }
}

TEST(ClockTest, OnlyUtcTimesInTheWrittenFormRead) {
  const auto base =
      time_point_cast<system_clock::duration>(sys_days{2025y / March / 1} + 18h + 4min + 5s);
  EXPECT_EQ(parse_rfc3339_utc("2025-03-01T18:04:05Z"), base);
  // Reading is looser than writing here: a single fraction digit is accepted, though the writer
  // would give ".500".
  EXPECT_EQ(parse_rfc3339_utc("2025-03-01T18:04:05.5Z"), base + 500ms);
  // Among the faults are a missing zone, another offset, a day February lacks, hour 24, a point
  // without digits and a one-digit month.
  for (const char* text : {"", "2025-03-01", "2025-03-01T18:04:05", "2025-03-01T18:04:05+01:00",
                           "2025-02-30T18:04:05Z", "2025-03-01T24:04:05Z", "2025-03-01T18:04:05.Z",
                           "2025-3-01T18:04:05Z", "2025-03-01 18:04:05Z", "x025-03-01T18:04:05Z"}) {
    EXPECT_FALSE(parse_rfc3339_utc(text)) << text;
  }
}

TEST(ClockTest, FileNameStampIsUtc) {
  // Two seconds before the year ends, so a local zone ahead of UTC would change even the year in
  // the stamp.
  const sys_seconds t = sys_days{2026y / December / 31} + 23h + 59min + 58s;
  EXPECT_EQ(format_utc(t, "%Y%m%d-%H%M%S"), "20261231-235958");
}

}  // namespace
}  // namespace pellora::platform
