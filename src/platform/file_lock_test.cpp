/*
 * Exercises FileLock against real files in a temporary folder. Exclusion shows up inside one
 * process because flock belongs to an open file description, so a second open of the same path
 * competes with the first. The first two tests hold the lock in an inner block, and what they
 * check after it relies on the destructor having released the lock.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_dir.hpp"

namespace pellora::platform {
namespace {

TEST(FileLockTest, TwoOpensInOneProcessExcludeEachOther) {
  const TempDir dir("pellora-lock");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path path = dir.path() / "operations.lock";
  {
    auto held = FileLock::acquire(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    UniqueFd other(::open(path.c_str(), O_RDWR));
    ASSERT_TRUE(other.valid());
    // LOCK_NB makes flock fail at once; a plain LOCK_EX would block here for good, since `held`
    // lives until the block ends.
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  }
  UniqueFd after(::open(path.c_str(), O_RDWR));
  EXPECT_EQ(::flock(after.get(), LOCK_EX | LOCK_NB), 0);
  // Only its owner can open it, so no other account can hold it.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(FileLockTest, TryingDoesNotWaitForAHeldLock) {
  const TempDir dir("pellora-lock");
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path path = dir.path() / "desktop.lock";
  {
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_TRUE(held->has_value());
    auto second = FileLock::try_acquire(path);
    ASSERT_TRUE(second.has_value()) << second.error();
    // A lock held elsewhere is no error: the outer expected has a value, and the optional inside
    // it is empty.
    EXPECT_FALSE(second->has_value());
  }
  auto after = FileLock::try_acquire(path);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(after->has_value());
  // A file that cannot be opened fails in the outer layer instead.
  EXPECT_FALSE(FileLock::try_acquire("/nonexistent-pellora-dir/desktop.lock").has_value());
}

TEST(FileLockTest, MissingFolderGivesTheSystemText) {
  auto lock = FileLock::acquire("/nonexistent-pellora-dir/operations.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pellora::platform
