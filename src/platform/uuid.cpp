/*
 * Makes, reads and prints 16-byte UUIDs. Parsing chooses the form by the text's length alone,
 * takes off braces or the URN prefix, and hands 32 or 36 characters to one digit reader. That
 * length check is what lets the reader index the text without testing for its end.
 */
#include "platform/uuid.hpp"

#include "platform/hex.hpp"
#include "platform/random_bytes.hpp"

namespace pellora::platform {
namespace {

// Reads 32 hex digits, skipping hyphens only at the 8-4-4-4-12 positions when hyphenated.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Bytes 4, 6, 8 and 10 begin the second to fifth groups, so a hyphen is due before each.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const auto byte = parse_hex_byte(text.substr(pos, 2));
    if (!byte) return std::nullopt;
    uuid.bytes[i] = *byte;
    pos += 2;
  }
  return uuid;
}

}  // namespace

Uuid Uuid::random_v4() {
  Uuid uuid;
  fill_random(uuid.bytes);
  // The high digit becomes 4, the version, and the low one stays random: 0xAB becomes 0x4B.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the variant: 0xFF becomes 0xBF.
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (text.substr(0, kUrn.size()) != kUrn) return std::nullopt;
      return parse_digits(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

std::string Uuid::hyphenated() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace pellora::platform
