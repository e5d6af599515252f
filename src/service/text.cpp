#include "service/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace pellora::service {
namespace {

// Code points with the White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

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

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// One UTF-8 sequence at the start of text; none when it is not well formed.
std::optional<Decoded> decode_first(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

// The start of the last UTF-8 sequence of text (at most four bytes back).
std::optional<Decoded> decode_last(std::string_view text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    auto tail = text.substr(text.size() - back);
    if ((static_cast<std::uint8_t>(tail[0]) & 0xC0) == 0x80) continue;
    auto decoded = decode_first(tail);
    if (decoded && decoded->length == back) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_white_space(char32_t cp) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), cp) != kWhiteSpace.end();
}

// How many bytes of text[0..] form the longest prefix of a well-formed sequence: at least 1.
std::size_t maximal_ill_formed_subpart(std::string_view text) {
  const auto b0 = static_cast<std::uint8_t>(text[0]);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[taken]);
    const bool fits = taken == 1 ? (b >= low && b <= high) : (b & 0xC0) == 0x80;
    if (!fits) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto decoded = decode_first(bytes)) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(maximal_ill_formed_subpart(bytes));
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (auto first = decode_first(text)) {
    if (!is_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (auto last = decode_last(text)) {
    if (!is_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::optional<char> upper_case_letter(std::string_view text) {
  auto decoded = decode_first(text);
  if (!decoded || decoded->length != text.size()) return std::nullopt;
  const char32_t cp = decoded->code_point;
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp);
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp - 'a' + 'A');
  for (const auto& entry : kNonAsciiToCapital) {
    if (entry.code_point == cp) return entry.letter;
  }
  return std::nullopt;
}

}  // namespace pellora::service
