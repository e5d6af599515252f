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
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since_epoch = t.time_since_epoch();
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

std::string format_utc(std::chrono::system_clock::time_point t, std::string_view format) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm f = utc_fields(static_cast<std::time_t>(secs));
  std::string pattern(format);
  char buffer[256];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &f);
  return std::string(buffer, n);
}

}  // namespace pellora::platform
