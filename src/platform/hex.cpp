/*
 * Reads one or two hex digits through std::from_chars, with checks around it for length and
 * leftover text.
 */
#include "platform/hex.hpp"

#include <charconv>

namespace pellora::platform {

std::optional<std::uint8_t> parse_hex_byte(std::string_view digits) {
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  std::uint8_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  // from_chars stops without error at the first non-digit: "1g" gives 1 with `stop` one short of
  // `end`.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace pellora::platform
