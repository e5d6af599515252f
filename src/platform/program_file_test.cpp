#include "platform/program_file.hpp"

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

TEST(ProgramFile, ChangeFromTheIdentities) {
  const FileId started{1, 100};
  struct Case {
    std::optional<FileId> now;
    ProgramChange change;
  } cases[] = {
      {FileId{1, 100}, ProgramChange::Same},
      {FileId{1, 101}, ProgramChange::Replaced},  // a new file renamed over the old one
      {FileId{2, 100}, ProgramChange::Replaced},  // the same number on another file system
      {std::nullopt, ProgramChange::Gone},
  };
  for (const auto& c : cases) EXPECT_EQ(program_change(started, c.now), c.change);
}

TEST(ProgramFile, TheRunningProgramIsItsOwnFile) {
  auto program = ProgramFile::running();
  ASSERT_TRUE(program.has_value()) << program.error();
  EXPECT_TRUE(program->path().is_absolute());
  EXPECT_EQ(program->check(), ProgramChange::Same);
}

}  // namespace
}  // namespace pellora::platform
