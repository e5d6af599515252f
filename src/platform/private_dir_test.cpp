/*
 * Checks the permission bits that make_private_dir and create_private_file leave behind, on real
 * entries in a temporary folder. Each test sets up modes with chmod, makes the call and reads the
 * modes back through mode_of. Between them they cover a fresh folder, an existing one under both
 * ExistingFolder choices, a file in the folder's place and a file that already exists.
 */
#include "platform/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "platform/temp_dir.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode. A missing entry gives 0, which matches none of
// the octal modes expected below.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The mode is set after creation because the umask would cut bits from it at creation.
void make_file(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  ::chmod(path.c_str(), mode);
}

TEST(PrivateDirTest, AFreshFolderIsTheOwnersAloneAndItsParentsAsUsual) {
  const TempDir root("pellora-private");
  ::chmod(root.path().c_str(), 0755);
  const fs::path dir = root.path() / "share" / "pellora";
  for (const auto existing : {ExistingFolder::Keep, ExistingFolder::Tighten}) {
    // Both levels must be missing again, or the second round would only find the first round's
    // folder.
    fs::remove_all(root.path() / "share");
    ASSERT_TRUE(make_private_dir(dir, existing).has_value());
    EXPECT_EQ(mode_of(dir), 0700u);
    // umask can only be read by setting it, so the old value is put back at once.
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    // The parent gets the ordinary mode: with a umask of 022 that is 0755.
    EXPECT_EQ(mode_of(dir.parent_path()), 0777u & ~umask_now);
  }
}

TEST(PrivateDirTest, AnEarlierBuildsFolderIsTightenedWithWhatItHolds) {
  const TempDir root("pellora-private");
  const fs::path dir = root.path() / "pellora";
  const fs::path outside = root.path() / "elsewhere";
  fs::create_directories(dir / "labels");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "labels").c_str(), 0775);
  make_file(dir / "pellora.sqlite3", 0644);
  make_file(dir / "pellora.sqlite3-shm", 0664);
  make_file(dir / "operations.lock", 0666);
  make_file(dir / "labels" / "label-1.png", 0644);
  make_file(dir / "run.sh", 0755);
  make_file(outside, 0644);
  // Following this link would take `outside` from 0644 to 0600, which the last check would notice.
  fs::create_symlink(outside, dir / "link");

  ASSERT_TRUE(make_private_dir(dir, ExistingFolder::Tighten).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "labels"), 0700u);
  for (const char* file :
       {"pellora.sqlite3", "pellora.sqlite3-shm", "operations.lock", "labels/label-1.png"}) {
    EXPECT_EQ(mode_of(dir / file), 0600u) << file;
  }
  // Only group and other bits go: 0755 becomes 0700, not 0600.
  EXPECT_EQ(mode_of(dir / "run.sh"), 0700u) << "the owner's own bits stay";
  EXPECT_EQ(mode_of(outside), 0644u) << "a link is never followed";
}

TEST(PrivateDirTest, AFolderHandedInIsKeptAsItIs) {
  const TempDir root("pellora-private");
  ::chmod(root.path().c_str(), 01777);
  make_file(root.path() / "theirs", 0644);
  ASSERT_TRUE(make_private_dir(root.path(), ExistingFolder::Keep).has_value());
  // The sticky bit counts too, as mode_of keeps all of 07777.
  EXPECT_EQ(mode_of(root.path()), 01777u);
  EXPECT_EQ(mode_of(root.path() / "theirs"), 0644u);
}

TEST(PrivateDirTest, AFileInTheFolderPlaceIsAnError) {
  const TempDir root("pellora-private");
  make_file(root.path() / "pellora", 0644);
  const auto made = make_private_dir(root.path() / "pellora", ExistingFolder::Tighten);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), ENOTDIR);
  // The refused file must keep its mode, even under Tighten.
  EXPECT_EQ(mode_of(root.path() / "pellora"), 0644u);
}

TEST(PrivateDirTest, APrivateFileIsMadeOnceAndNeverChangedAfter) {
  const TempDir root("pellora-private");
  const fs::path file = root.path() / "pellora.sqlite3";
  create_private_file(file);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);
  // Four bytes and a mode other than 0600 make a second creation visible, whether it truncated the
  // file or reset its permissions.
  std::ofstream(file) << "data";
  ::chmod(file.c_str(), 0640);
  create_private_file(file);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(fs::file_size(file), 4u);
}

}  // namespace
}  // namespace pellora::platform
