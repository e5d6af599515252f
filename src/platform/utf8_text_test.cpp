#include "platform/utf8_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace pellora::platform {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string text;
};

TEST(Utf8TextTest, InvalidSequencesBecomeOneReplacementEach) {
  const DecodeCase cases[] = {
      {"ascii", "request id is Office-1", "request id is Office-1"},
      {"two three four byte forms", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x96\xA8"},
      {"lone continuation", "a\x80z", "a" + kFffd + "z"},
      {"byte never used", "\xFF", kFffd},
      {"overlong two-byte lead", "\xC0\x80", kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"truncated sequence then ascii", "a\xE2\x82z", "a" + kFffd + "z"},
      {"truncated four-byte at end", "x\xF0\x9F\x96", "x" + kFffd},
      {"lead followed by a new lead", "\xE2\xC3\xA9", kFffd + "\xC3\xA9"},
      {"overlong slash", "\xC0\xAF", kFffd + kFffd},
      {"truncated four-byte alone", "\xF0\x9F\x98", kFffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.label;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.label;
  }
}

TEST(Utf8TextTest, TruncateKeepsWholeCharactersAndEndsInAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* label;
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"short enough", "request id is Office-1", 22, "request id is Office-1"},
      {"empty", "", 0, ""},
      {"one byte over", "abcdef", 5, "ab" + ellipsis},
      {"a character is never split", "ab" + euro + euro + "z", 7, "ab" + ellipsis},
      {"a character that fits is kept", "ab" + euro + euro + "z", 8, "ab" + euro + ellipsis},
      {"four-byte character at the edge", "a\xF0\x9F\x96\xA8" + std::string(5, 'z'), 7,
       "a" + ellipsis},
      {"an ill-formed byte is one unit", "a\xFF\xFFzzzz", 6, "a\xFF\xFF" + ellipsis},
      {"a cut-off sequence is one unit", "a\xE2\x82zzzz", 6, "a\xE2\x82" + ellipsis},
      {"nothing fits before the ellipsis", euro + euro, 5, ellipsis},
  };
  for (const auto& c : cases) {
    const std::string cut = truncate_utf8(c.text, c.limit);
    EXPECT_EQ(cut, c.kept) << c.label;
    EXPECT_LE(cut.size(), std::max<std::size_t>(c.limit, ellipsis.size())) << c.label;
  }
  // What the store keeps of a printing command's 2 MB answer: 1 KiB of it, still UTF-8.
  const std::string answer = "request id is " + std::string(2 << 20, 'x') + euro;
  const std::string kept = truncate_utf8("\xC3\xA9" + answer, 1024);
  EXPECT_EQ(kept.size(), 1024u);
  EXPECT_TRUE(kept.starts_with("\xC3\xA9request id is xx"));
  EXPECT_TRUE(kept.ends_with("x" + ellipsis));
}

TEST(Utf8TextTest, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Office\n", "Office"},
      {"\t\r\n\v\f Office", "Office"},
      {"\xC2\xA0Office\xE3\x80\x80", "Office"},      // no-break space, ideographic space
      {"\xE2\x80\xA8Office\xC2\x85", "Office"},      // line separator, next line
      {"Label Writer", "Label Writer"},              // inner space stays
      {"\xE2\x80\x8BOffice", "\xE2\x80\x8BOffice"},  // zero width space is no white space
      {" \xC3\xA9 ", "\xC3\xA9"},
      {" \n\t ", ""},
      {"", ""},
      {" \xE2\x80", "\xE2\x80"},  // cut-off sequence at the end is kept, not read past
      {"\xC2 Office ", "\xC2 Office"},
      {"\u00A0\u3000F\u2028\u205F", "F"},  // no-break, ideographic, line separator
      {"\u200BF\u200B", "\u200BF\u200B"},  // zero-width space is not white space
      {"\x1C"
       "F",
       "\x1C"
       "F"},                         // nor are the information separators
      {" \xFF ", "\xFF"},            // broken UTF-8 survives, never mistaken
      {"\xE2\x80 F", "\xE2\x80 F"},  // a cut sequence stops the trim at once
      // En quad followed by a stray continuation byte: the stray byte is not white space.
      {"F\xE2\x80\x80\x80", "F\xE2\x80\x80\x80"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode(text), trimmed) << text;
}

TEST(Utf8TextTest, UpperCaseLetterIsOnlyWhatFullUpperCasingTurnsIntoOneCapital) {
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

}  // namespace
}  // namespace pellora::platform
