#pragma once
// The little Unicode that prefixes and typed codes need, without a Unicode library.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::service {

// Drops Unicode white space (the White_Space property) from both ends. Bytes that are not
// valid UTF-8 are kept: they are never white space.
std::string_view trim_unicode_space(std::string_view text);

// The single capital A-Z that the whole text becomes under full Unicode upper-casing, or none
// when the upper-cased text is anything else (empty, longer, another character).
std::optional<char> upper_case_letter(std::string_view text);

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace pellora::service
