#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pellora::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64Test, AcceptsCanonicalText) {
  struct Case {
    const char* text;
    Bytes decoded;
  };
  for (const Case& c : {Case{"", {}}, Case{"Zg==", bytes_of("f")}, Case{"Zm8=", bytes_of("fo")},
                        Case{"Zm9v", bytes_of("foo")}, Case{"Zm9vYmFy", bytes_of("foobar")},
                        Case{"+/8=", {0xfb, 0xff}}, Case{"AAAA", {0, 0, 0}}}) {
    auto decoded = decode_base64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.decoded) << c.text;
    EXPECT_EQ(encode_base64(c.decoded), c.text);
  }
}

TEST(Base64Test, RejectsAnythingElse) {
  for (const char* text : {
           "Zg",        // padding missing
           "Zg=",       // padding short
           "Zm9vY",     // length not a multiple of four
           "Zh==",      // unused bits of the second character set
           "Zm9=",      // unused bits of the third character set
           "Z===",      // three padding characters
           "=Zg=",      // padding first
           "Zg=A",      // data after padding
           "Zg==Zm9v",  // padding in the middle
           "Zm 9v",     // white space
           "Zm9v\n",    // line break
           "Zm-_",      // URL-safe alphabet
           "Zm9v====",  // a whole group of padding
       }) {
    EXPECT_FALSE(decode_base64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace pellora::platform
