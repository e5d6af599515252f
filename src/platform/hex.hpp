#pragma once
// Hexadecimal digits, read the one way every module reads them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellora::platform {

// The value of one or two hex digits (either case), or none when the text is empty, longer,
// or holds anything but hex digits (no sign, no prefix, no white space).
std::optional<std::uint8_t> parse_hex_byte(std::string_view digits);

}  // namespace pellora::platform
