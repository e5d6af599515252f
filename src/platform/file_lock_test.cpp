#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace pellora::platform {
namespace {

TEST(FileLockTest, TwoOpensInOneProcessExcludeEachOther) {
  char dir_template[] = "/tmp/pellora-lock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir_template) / "operations.lock";
  {
    auto held = FileLock::acquire(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    UniqueFd other(::open(path.c_str(), O_RDWR));
    ASSERT_TRUE(other.valid());
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
  UniqueFd after(::open(path.c_str(), O_RDWR));
  EXPECT_EQ(::flock(after.get(), LOCK_EX | LOCK_NB), 0);
  std::filesystem::remove_all(dir_template);
}

TEST(FileLockTest, MissingFolderGivesTheSystemText) {
  auto lock = FileLock::acquire("/nonexistent-pellora-dir/operations.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pellora::platform
