/*
 * Writes UTC times as RFC 3339 text, reads that text back, and formats times by a strftime
 * pattern. Writing splits a time into whole seconds, which go through gmtime_r, and a fraction of
 * a second. Reading moves one position through the text from left to right and gives up at the
 * first part that does not fit.
 */
#include "platform/clock.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace pellora::platform {
namespace {

std::tm utc_fields(std::time_t seconds) {
  std::tm fields{};
  ::gmtime_r(&seconds, &fields);
  return fields;
}

// The fewest of 3, 6 or 9 digits that hold the fraction exactly; nothing for a whole second.
std::string fraction(std::int64_t nanos) {
  // Expects 0 to 999,999,999. 123,000,000 gives ".123", while 100,000 is no whole millisecond and
  // gives ".000100".
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since_epoch = t.time_since_epoch();
  // Floor, not truncation, keeps the fraction non-negative before 1970: half a second before the
  // epoch becomes second -1 plus 500,000,000 ns.
  auto secs = floor<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  std::tm f = utc_fields(static_cast<std::time_t>(secs.count()));
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.tm_year + 1900,
                                 f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  text += fraction(nanos);
  text += "+00:00";
  return text;
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parse_rfc3339_utc(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  // Takes exactly this many digits and moves `at` past them. A failure may leave `at` part of the
  // way, which is harmless since each failure ends the parse.
  const auto number = [&](std::size_t digits) -> std::optional<int> {
    if (text.size() < at + digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  // Moves `at` only on a match, so the optional "." below can be tried without losing the place.
  const auto separator = [&](char expected) {
    if (at >= text.size() || text[at] != expected) return false;
    ++at;
    return true;
  };
  const auto year = number(4);
  if (!year || !separator('-')) return std::nullopt;
  const auto month = number(2);
  if (!month || !separator('-')) return std::nullopt;
  const auto day = number(2);
  if (!day || !separator('T')) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !separator(':')) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !separator(':')) return std::nullopt;
  const auto second = number(2);
  // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60 reads as
  // midnight of the next day. Month and day are left to date.ok().
  if (!second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  nanoseconds fraction{0};
  if (separator('.')) {
    // The first digit counts 100,000,000 ns, so ".5" is 500 ms. After nine digits the scale has
    // reached 0, and further digits are read but add nothing.
    std::int64_t scale = 100'000'000;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  const std::string_view zone = text.substr(at);
  // Compares all the remaining text, so anything after the zone is refused as well.
  if (zone != "+00:00" && zone != "Z") return std::nullopt;
  const year_month_day date{std::chrono::year(*year),
                            std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Catches month 13 as well as days the month lacks, such as 30 February.
  if (!date.ok()) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days(date) + hours(*hour) + minutes(*minute) +
                                                 seconds(*second) + fraction);
}

std::string format_utc(std::chrono::system_clock::time_point t, std::string_view format) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm f = utc_fields(static_cast<std::time_t>(secs));
  // strftime needs a terminating zero, which a string_view does not promise.
  std::string pattern(format);
  char buffer[256];
  // Returns 0 when the result does not fit the buffer, so an overlong format yields an empty
  // string.
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &f);
  return std::string(buffer, n);
}

}  // namespace pellora::platform
