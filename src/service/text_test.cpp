#include "service/text.hpp"

#include <gtest/gtest.h>

namespace pellora::service {
namespace {

TEST(TextTest, TrimDropsUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  F \t", "F"},
      {"\u00A0\u3000F\u2028\u205F", "F"},  // no-break, ideographic, line separator
      {"\u200BF\u200B", "\u200BF\u200B"},  // zero-width space is not white space
      {"\x1C"
       "F",
       "\x1C"
       "F"},                         // nor are the information separators
      {" \xFF ", "\xFF"},            // broken UTF-8 survives, never mistaken
      {"\xE2\x80 F", "\xE2\x80 F"},  // a cut sequence stops the trim at once
      {" \t\n ", ""},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases) {
    EXPECT_EQ(trim_unicode_space(input), trimmed) << input;
  }
}

TEST(TextTest, UpperCaseLetterIsOnlyWhatFullUpperCasingTurnsIntoOneCapital) {
  const std::pair<std::string, std::optional<char>> cases[] = {
      {"f", 'F'},       {"F", 'F'}, {"z", 'Z'}, {"\u0131", 'I'},  // dotless i
      {"\u017F", 'S'},                                            // long s
      {"\u00DF", {}},                                             // sharp s grows to SS
      {"\uFB00", {}},                                             // the ff ligature grows to FF
      {"\u212A", {}},                                             // Kelvin sign stays itself
      {"\u0130", {}},  // capital I with dot above stays itself
      {"\uFF26", {}},  // fullwidth F stays fullwidth
      {"\u00E9", {}},   {"zz", {}}, {"1", {}},  {"", {}},
      {"\xC4", {}},      // half of the dotless i
      {"\xC0\x80", {}},  // overlong NUL
  };
  for (const auto& [input, letter] : cases) {
    EXPECT_EQ(upper_case_letter(input), letter) << input;
  }
}

TEST(TextTest, LossyTextReplacesEachIllFormedPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/s\u00E9/x", "/home/s\u00E9/x"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"a\xE2\x82"
       "b",
       "a\uFFFD"
       "b"},                                   // one cut sequence, one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is three bad bytes
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(utf8_lossy(input), output) << input;
}

}  // namespace
}  // namespace pellora::service
