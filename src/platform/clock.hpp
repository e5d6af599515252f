#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace pellora::platform {

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the smallest that is exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// strftime-style formatting in UTC, e.g. "%Y%m%d-%H%M%S".
std::string format_utc(std::chrono::system_clock::time_point t, std::string_view format);

}  // namespace pellora::platform
