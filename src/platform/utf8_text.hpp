#pragma once
// What other programs write is bytes; what the seller sees is text. These helpers make the one
// from the other the same way everywhere.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::platform {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, with each maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text as it is when it is at most `max_bytes` long. Otherwise its longest beginning that
// ends between two UTF-8 units (never inside a character) and leaves room for "…", followed by
// "…": `max_bytes` or fewer in all (for a `max_bytes` of at least 3). Each maximal ill-formed
// subpart counts as one unit, as decode_utf8_lossy replaces it.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing Unicode white space. Bytes that are not UTF-8 count as
// text that is not white space.
std::string_view trim_unicode(std::string_view text);

// One step through UTF-8 bytes: a well-formed sequence, or the maximal ill-formed subpart that
// one U+FFFD stands for. `length` is at least 1.
struct Utf8Unit {
  std::size_t length;
  bool valid;
};
Utf8Unit utf8_unit_at(std::string_view bytes, std::size_t pos);

// The single capital A-Z that the whole text becomes under full Unicode upper-casing, or none
// when the upper-cased text is anything else (empty, longer, another character).
std::optional<char> upper_case_letter(std::string_view text);

// Reads the code point starting at text[pos] and gives its length in bytes; a byte that begins
// no well-formed sequence gives U+FFFD and length 1.
char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t* length);

}  // namespace pellora::platform
