/*
 * Checks whole-file reading and writing on a real file system, each test in a temporary folder of
 * its own. Contents written are read back through both readers, failures are compared as plain
 * errno values, and the mode of a new file is taken from stat.
 */
#include "platform/whole_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/temp_dir.hpp"

namespace pellora::platform {
namespace {

TEST(WholeFileTest, WrittenBytesReadBackWhole) {
  const TempDir dir("pellora-file");
  const auto path = dir.path() / "label.bin";
  // The length of 5 is needed because the text holds a zero byte: built from the literal alone,
  // the string would end after "P".
  const std::string bytes("P\0NG\xFF", 5);
  ASSERT_TRUE(write_whole_file(path, bytes));
  EXPECT_EQ(read_whole_text_file(path), bytes);
  EXPECT_EQ(read_whole_file(path, FileKind::RegularOnly),
            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // Writing again truncates.
  ASSERT_TRUE(write_whole_file(path, std::string_view("x")));
  EXPECT_EQ(read_whole_text_file(path), "x");
}

TEST(WholeFileTest, FailuresAreTheirErrno) {
  const TempDir dir("pellora-file");
  EXPECT_EQ(read_whole_file(dir.path() / "missing").error(), ENOENT);
  EXPECT_EQ(write_whole_file(dir.path() / "no" / "folder", std::string_view("x")).error(), ENOENT);
  // A FIFO in a regular file's place is refused at once instead of waiting for a writer.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_whole_file(fifo, FileKind::RegularOnly).error(), EINVAL);
  EXPECT_EQ(read_whole_file(dir.path(), FileKind::RegularOnly).error(), EINVAL);
  // A write that fails once the file is open: the device is full.
  EXPECT_EQ(write_whole_file("/dev/full", std::string_view("x")).error(), ENOSPC);
}

TEST(WholeFileTest, TheSellersDataIsMadeForTheOwnerAlone) {
  const TempDir dir("pellora-file");
  // The umask can be read only by setting it, so 0 goes in for a moment and the next line puts the
  // old value back.
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Case {
    FileAccess access;
    mode_t mode;
  } cases[] = {{FileAccess::Shared, 0666 & ~umask_now}, {FileAccess::Owner, 0600}};
  for (const auto& c : cases) {
    // A mode takes effect only when the file is created, hence a name per mode: with umask 022 the
    // cases are 0644 and 0600, in decimal label-420 and label-384.
    const auto path = dir.path() / ("label-" + std::to_string(c.mode));
    ASSERT_TRUE(write_whole_file(path, std::string_view("x"), OnWriteFailure::Keep, c.access));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

}  // namespace
}  // namespace pellora::platform
