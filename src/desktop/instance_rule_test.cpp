#include "desktop/instance_rule.hpp"

#include <gtest/gtest.h>

namespace pellora::desktop {
namespace {

using platform::ProgramChange;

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

}  // namespace
}  // namespace pellora::desktop
