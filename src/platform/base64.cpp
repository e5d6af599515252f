/*
 * Converts between bytes and Base64 text, three bytes to four characters, through a 24-bit
 * integer. Decoding looks characters up in a table built at compile time from the alphabet that
 * encoding indexes, so the two directions cannot disagree. Text that encoding would not produce is
 * rejected, which leaves one accepted text for each byte sequence.
 */
#include "platform/base64.hpp"

#include <array>

namespace pellora::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's value in the Base64 alphabet, or -1.
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  // Stops at 64 to leave out the string's terminating zero, which would otherwise count as a valid
  // character.
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}();

// Plain char may be signed; without the cast a byte from 0x80 up would give a negative index.
int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Padding may only close the last group, as "x=" or "xx=" ... "==" at most.
  std::size_t padding = 0;
  // The text has at least four characters here, so size() - 2 is in range. "Z===" counts as two,
  // and its remaining "=" then fails the table lookup.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t groups = text.size() / 4;
  std::vector<std::uint8_t> out(groups * 3 - padding);
  std::uint8_t* to = out.data();
  for (std::size_t g = 0; g < groups; ++g) {
    const char* in = text.data() + g * 4;
    const bool last = g + 1 == groups;
    const int a = base64_value(in[0]);
    const int b = base64_value(in[1]);
    const int c = last && padding == 2 ? 0 : base64_value(in[2]);
    const int d = last && padding >= 1 ? 0 : base64_value(in[3]);
    // One -1 sets the sign bit of the whole OR, so a single test covers all four values.
    if ((a | b | c | d) < 0) return std::nullopt;  // outside the alphabet, or "=" elsewhere
    // "Zm9v" has the values 25, 38, 61 and 47, which join to 0x666F6F, the bytes of "foo".
    const std::uint32_t bits = (static_cast<std::uint32_t>(a) << 18) |
                               (static_cast<std::uint32_t>(b) << 12) |
                               (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *to++ = static_cast<std::uint8_t>(bits >> 16);
    if (last && padding == 2) {
      // "Zh==" gives 0x661000: the byte 0x66 is whole, but 0x1000 is left over, so only "Zg=="
      // stands for it.
      if ((bits & 0xffff) != 0) return std::nullopt;  // unused bits of the second character
      break;
    }
    *to++ = static_cast<std::uint8_t>(bits >> 8);
    if (last && padding == 1) {
      if ((bits & 0xff) != 0) return std::nullopt;  // unused bits of the third character
      break;
    }
    *to++ = static_cast<std::uint8_t>(bits);
  }
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two bytes give three and "=". The missing low
  // bits stay zero, as decoding demands.
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    text += kAlphabet[(v >> 18) & 63];
    text += kAlphabet[(v >> 12) & 63];
    text += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

}  // namespace pellora::platform
