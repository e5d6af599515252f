/*
 * Checks the two halves of the one-desktop rule: the answer a running desktop gives to a new
 * start, and the socket paths both sides work out for themselves. No socket is opened and no
 * folder needs to exist, since the paths are only put together and measured.
 */
#include "desktop/instance_rule.hpp"

#include <gtest/gtest.h>

namespace pellora::desktop {
namespace {

using platform::ProgramChange;

// Two builds with the same number 68 but different suffixes get Show, so neither counts as later.
// The last two cases have a peer that is not later and still expect Yield, which only the state of
// the running program can bring about.
TEST(InstanceRule, TheLaterBuildOrTheInstalledProgramRuns) {
  struct Case {
    const char* name;
    std::string_view own;
    std::string_view peer;
    ProgramChange own_program;
    InstanceAnswer answer;
  } cases[] = {
      {"same build again", "0.2.0+68.1a2b3c4", "0.2.0+68.1a2b3c4", ProgramChange::Same,
       InstanceAnswer::Show},
      {"a later build", "0.2.0+68.1a2b3c4", "0.2.0+70.9f8e7d6", ProgramChange::Same,
       InstanceAnswer::Yield},
      {"an earlier build", "0.2.0+70.9f8e7d6", "0.2.0+68.1a2b3c4", ProgramChange::Same,
       InstanceAnswer::Show},
      {"a build of another branch", "0.2.0+68.1a2b3c4", "0.2.0+68.5d5d5d5", ProgramChange::Same,
       InstanceAnswer::Show},
      {"rolled back under the running one", "0.2.0+70.9f8e7d6", "0.2.0+68.1a2b3c4",
       ProgramChange::Replaced, InstanceAnswer::Yield},
      {"removed under the running one", "0.2.0+70.9f8e7d6", "0.2.0+70.9f8e7d6", ProgramChange::Gone,
       InstanceAnswer::Yield},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer_to_start(c.own, c.peer, c.own_program), c.answer);
  }
}

TEST(InstanceRule, TheSocketFitsAnAddressWhateverTheHomeFolder) {
  const std::filesystem::path runtime = "/run/user/1000";
  const std::filesystem::path tmp = "/tmp/pellora-1000";
  const std::filesystem::path short_data = "/home/seller/.local/share/pellora";
  // 107 bytes before any file name, so adding /desktop.sock makes 120, over the limit of 103.
  const std::filesystem::path long_data = "/home/" + std::string(80, 'h') + "/.local/share/pellora";

  const auto in_runtime = socket_candidates(short_data, runtime, tmp);
  ASSERT_EQ(in_runtime.size(), 3u);
  EXPECT_EQ(in_runtime[0].parent_path(), runtime);
  EXPECT_EQ(in_runtime[1].parent_path(), tmp);
  EXPECT_EQ(in_runtime[0].filename(), in_runtime[1].filename());
  EXPECT_EQ(in_runtime[2], short_data / "desktop.sock");

  // A long home: the data folder's own socket is left out, the short ones stay.
  const auto long_home = socket_candidates(long_data, std::nullopt, tmp);
  ASSERT_EQ(long_home.size(), 1u);
  EXPECT_EQ(long_home[0].parent_path(), tmp);

  // A runtime folder too long to hold a socket is passed over.
  const std::filesystem::path deep_runtime = "/run/" + std::string(100, 'r');
  // The folder alone is 105 bytes. The whole lists can be compared because the socket's name
  // depends on the data folder only.
  EXPECT_EQ(socket_candidates(long_data, deep_runtime, tmp), long_home);

  // Each data folder has its own name; the same folder always the same.
  EXPECT_NE(socket_candidates(long_data, runtime, tmp)[0], in_runtime[0]);
  // Leaving out the private folder changes neither the name nor the first place.
  EXPECT_EQ(socket_candidates(short_data, runtime, std::nullopt)[0], in_runtime[0]);
  for (const auto& path : socket_candidates(long_data, runtime, tmp)) {
    EXPECT_LE(path.string().size(), kSocketPathLimit) << path;
  }
}

}  // namespace
}  // namespace pellora::desktop
