/*
 * Runs parse_hex_byte over a table of texts and expected results, where {} stands for a refusal
 * and so stays distinct from the value 0 of "00".
 */
#include "platform/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace pellora::platform {
namespace {

TEST(HexTest, OneOrTwoDigitsOfEitherCaseAndNothingElse) {
  const std::pair<std::string_view, std::optional<std::uint8_t>> cases[] = {
      {"00", 0x00}, {"7f", 0x7F}, {"FF", 0xFF}, {"aB", 0xAB}, {"9", 0x09}, {"", {}},
      {"1g", {}},   {"+F", {}},   {"-1", {}},   {" 1", {}},   {"0x", {}},  {"100", {}},
  };
  // The text is streamed so that a failing row names itself.
  for (const auto& [digits, value] : cases) EXPECT_EQ(parse_hex_byte(digits), value) << digits;
}

}  // namespace
}  // namespace pellora::platform
