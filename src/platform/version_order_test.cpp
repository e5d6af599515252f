/*
 * Checks the ordering of build versions, the pairs that tie, and the reading of a program's
 * printed version. The ordering tests are tables of pairs run through compare_build_versions().
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

#include "platform/build_version.hpp"

namespace pellora::platform {
namespace {

// The tie test uses this type too; there the two names say nothing about order.
struct OrderCase {
  std::string_view earlier;
  std::string_view later;
};

TEST(BuildVersion, LaterBuildsSortAfterEarlierOnes) {
  const OrderCase cases[] = {
      {"0.2.0+67.ffffff0", "0.2.0+68.0000001"},  // the count decides, not the commit's name
      {"0.2.0+9.abc1234", "0.2.0+10.abc1234"},   // counts are numbers, not text
      {"0.2.0", "0.2.0+1.abc1234"},              // a build from history is after the bare version
      {"0.2.0+500.abc1234", "0.2.1+1.abc1234"},  // the release comes first
      {"0.9.0", "0.10.0"},
      {"0.2.0~older1", "0.2.0"},  // before the release it leads to
      {"0.2.0~older1", "0.2.0+3.abc1234"},
      {"0.1.9", "0.2.0~rc1"},
      {"0.2.0+5.abc1234", "1"},
  };
  // Both directions are checked, so a comparison that is right only one way round fails. For
  // "0.2.0+5.abc1234" and "1", the latter is padded to 1, 0, 0 and the first number decides before
  // the count is looked at.
  for (const auto& c : cases) {
    EXPECT_EQ(compare_build_versions(c.earlier, c.later), std::weak_ordering::less)
        << c.earlier << " < " << c.later;
    EXPECT_EQ(compare_build_versions(c.later, c.earlier), std::weak_ordering::greater)
        << c.later << " > " << c.earlier;
  }
}

// Equivalent is not equal text: the commit name after the count may differ, and a missing release
// number counts as 0.
TEST(BuildVersion, SameReleaseAndCountAreNeitherNewer) {
  const OrderCase cases[] = {
      {"0.2.0+68.1a2b3c4", "0.2.0+68.1a2b3c4"},
      {"0.2.0+68.1a2b3c4", "0.2.0+68.9f8e7d6"},  // two branches the same length from the root
      {"0.2", "0.2.0"},
      {"0.2.0", "0.2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_build_versions(c.earlier, c.later), std::weak_ordering::equivalent)
        << c.earlier << " ~ " << c.later;
  }
}

TEST(BuildVersion, AProgramAnswersItsVersionOnOneLine) {
  // This holds only while the build's own version starts with a digit and uses the accepted bytes.
  // The view points into the temporary answer, which lives until the comparison is done.
  EXPECT_EQ(read_version_answer(version_answer()), build_version());
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"pellora 0.2.0+68.1a2b3c4\n", "0.2.0+68.1a2b3c4"},
      {"pellora 0.2.0~older1", "0.2.0~older1"},
      {"pellora 1\n", "1"},
      {"", std::nullopt},
      {"pellora \n", std::nullopt},
      {"pellora v0.2.0\n", std::nullopt},
      {"pellora 0.2.0\n\n", std::nullopt},
      {"pellora 0.2.0 extra\n", std::nullopt},
      {"Pellora failed to start: the desktop module could not be loaded\n", std::nullopt},
      {"{\"ok\":true}", std::nullopt},
  };
  // The refused answers cover a missing version, a first character that is no digit, a second
  // newline, a space inside, and output that does not begin with the exact lower-case name.
  for (const auto& [printed, version] : cases) {
    EXPECT_EQ(read_version_answer(printed), version) << printed;
  }
}

}  // namespace
}  // namespace pellora::platform
