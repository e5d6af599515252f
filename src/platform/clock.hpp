#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::platform {

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, the smallest that is exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339();
// Reads a time as rfc3339_utc writes it (any number of fraction digits; "Z" for "+00:00"
// too); none for other text, such as a stored time written by something else.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339_utc(std::string_view text);

// strftime-style formatting in UTC, e.g. "%Y%m%d-%H%M%S".
std::string format_utc(std::chrono::system_clock::time_point t, std::string_view format);

}  // namespace pellora::platform
