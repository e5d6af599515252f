/*
 * Checks the accepted and refused UUID texts, and the fixed digits of generated ones.
 */
#include "platform/uuid.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

// Each form is printed again and compared with one canonical text, so lower-case output is checked
// too.
TEST(UuidTest, AcceptsTheFourFormsInEitherCase) {
  const std::string canonical = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  for (const char* text :
       {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B",
        "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}",
        "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
    auto uuid = Uuid::parse(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(uuid->hyphenated(), canonical) << text;
  }
}

// Several texts have an accepted length and fail only later: a hyphen out of place, a misspelt
// prefix, spaces for hyphens, a g or a plus sign among the digits.
TEST(UuidTest, RejectsNearMisses) {
  for (const char* text :
       {"", "abc", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "6f1c2a3b4d5e-4f60-8a7b-9c0d1e2f3a4b0",
        "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "urn:uuix:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
        "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", "6f1c2a3b 4d5e 4f60 8a7b 9c0d1e2f3a4b",
        "+f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(UuidTest, RandomIsVersionFourVariantOneAndFresh) {
  auto a = Uuid::random_v4();
  auto b = Uuid::random_v4();
  EXPECT_NE(a, b);
  const std::string text = a.hyphenated();
  // Index 14 is the first digit of the third group, 19 that of the fourth.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), a);
}

}  // namespace
}  // namespace pellora::platform
