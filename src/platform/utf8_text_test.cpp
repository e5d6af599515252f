#include "platform/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.label;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.label;
  }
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
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode(text), trimmed) << text;
}

}  // namespace
}  // namespace pellora::platform
