#include "platform/utf8_text.hpp"

#include <array>
#include <cstdint>

namespace pellora::platform {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Full upper-casing maps every code point to one or more code points, never to none, so an
// upper-cased text is one byte long only when the text was one code point whose mapping is one
// ASCII capital. Besides a-z and A-Z, the Unicode case tables hold exactly two such code points:
// the dotless i and the long s. Everything else (ß to SS, the ligature ﬀ to FF, the Kelvin
// sign, which is already upper case) becomes something other than one capital and is dropped.
struct UpperCaseToAscii {
  char32_t code_point;
  char letter;
};
constexpr std::array<UpperCaseToAscii, 2> kNonAsciiToCapital = {{
    {0x0131, 'I'},  // LATIN SMALL LETTER DOTLESS I
    {0x017F, 'S'},  // LATIN SMALL LETTER LONG S
}};

// Length of the well-formed sequence that starts at bytes[pos], or 0 when none does. When
// `consumed` is given it receives how many bytes form the maximal subpart that was rejected
// (at least one), which is what a single replacement character stands for.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t* consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    if (consumed != nullptr) *consumed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    const std::size_t at = pos + i;
    const bool second = i == 1;
    if (at >= bytes.size() || byte(at) < (second ? low : 0x80) ||
        byte(at) > (second ? high : 0xBF)) {
      if (consumed != nullptr) *consumed = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

Utf8Unit utf8_unit_at(std::string_view bytes, std::size_t pos) {
  std::size_t consumed = 0;
  const std::size_t length = sequence_length(bytes, pos, &consumed);
  if (length == 0) return {consumed, false};
  return {length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t length = sequence_length(bytes, pos, nullptr);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, pos, &consumed);
    if (length == 0) {
      text += kReplacement;
      pos += consumed;
    } else {
      text.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return text;
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (text.size() <= max_bytes) return std::string(text);
  const std::size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  std::size_t kept = 0;
  while (kept < text.size()) {
    const std::size_t next = kept + utf8_unit_at(text, kept).length;
    if (next > room) break;
    kept = next;
  }
  std::string cut(text.substr(0, kept));
  cut += kEllipsis;
  return cut;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t* length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(text[i]));
  };
  *length = sequence_length(text, pos, nullptr);
  switch (*length) {
    case 1:
      return byte(pos);
    case 2:
      return ((byte(pos) & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    case 3:
      return ((byte(pos) & 0x0F) << 12) | ((byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    case 4:
      return ((byte(pos) & 0x07) << 18) | ((byte(pos + 1) & 0x3F) << 12) |
             ((byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    default:
      // A stray byte stands for itself: never white space, never read past the end.
      *length = 1;
      return 0xFFFD;
  }
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(code_point_at(text, begin, &length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    const char32_t last = code_point_at(text, start, &length);
    // A sequence that ends before `end` leaves stray bytes after it: those are no white space.
    if (start + length != end || !is_unicode_white_space(last)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<char> upper_case_letter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t length = 0;
  const char32_t cp = code_point_at(text, 0, &length);
  if (length != text.size()) return std::nullopt;
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp);
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp - 'a' + 'A');
  for (const auto& entry : kNonAsciiToCapital) {
    if (entry.code_point == cp) return entry.letter;
  }
  return std::nullopt;
}

}  // namespace pellora::platform
