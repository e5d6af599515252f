// The seller's data folder is theirs alone: another account of the same computer can neither
// read what it holds (the job history, the printer, the logo, diagnostics) nor take one of its
// locks and so stop every print. Shown with two real accounts: the seller's host runs as one,
// and another tries every file of the folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/store.hpp"
#include "host_process.hpp"
#include "test_files.hpp"

namespace pellora::test {
namespace {

namespace fs = std::filesystem;

const std::string kStatus = R"({"type":"get_status","version":1})";
// Two accounts of the computer; setpriv takes a number the user database need not know.
constexpr uid_t kSeller = 48160;
constexpr uid_t kOther = 48161;

std::vector<std::string> as_account(uid_t account) {
  const std::string id = std::to_string(account);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// Every entry of the folder, itself first.
std::vector<fs::path> everything_in(const fs::path& dir) {
  std::vector<fs::path> found{dir};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

class PrivateData : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as two accounts needs root";
    // A home as `useradd -m` makes it under umask 022: every account may pass through it.
    fs::permissions(base_.path(), fs::perms(0755));
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), kSeller, kSeller), 0);
    fs::permissions(home(), fs::perms(0755));
  }

  fs::path home() const { return base_.path() / "home"; }
  fs::path data() const { return home() / ".local" / "share" / "pellora"; }

  // One request of the seller's browser; the seller's host still answers after any tightening.
  void seller_status() const {
    HostOptions o;
    o.args = {"--native-host"};
    o.env = host_environment(home());
    o.wrapper = as_account(kSeller);
    o.input = frame(kStatus);
    const HostResult result = run_host(o);
    ASSERT_EQ(result.exit_status, 0) << result.errors;
    const auto replies = split_frames(result.output);
    ASSERT_EQ(replies.size(), 1u) << result.errors;
    EXPECT_EQ(nlohmann::json::parse(replies[0]).value("ok", false), true) << replies[0];
  }

  // What the other account manages with each entry: "read" when it can open it (to read, or to
  // list a folder), "locked" when it can hold its lock. Empty when it manages nothing.
  std::string what_the_other_account_manages() const {
    HostOptions o;
    o.executable = "/bin/sh";
    o.args = {
        "-c",
        "for f; do\n"
        "  if [ -d \"$f\" ]; then ls \"$f\" >/dev/null 2>&1 && echo \"read $f\"; continue; fi\n"
        "  (exec 3<\"$f\") 2>/dev/null && echo \"read $f\"\n"
        "  flock -n -s \"$f\" true 2>/dev/null && echo \"locked $f\"\n"
        "done\n"
        "true",
        "sh"};
    for (const fs::path& entry : everything_in(data())) o.args.push_back(entry.string());
    o.env = host_environment(home());
    o.wrapper = as_account(kOther);
    const HostResult result = run_host(o);
    EXPECT_EQ(result.exit_status, 0) << result.errors;
    return result.output;
  }

  TempDir base_{"pellora-two-accounts"};
};

TEST_F(PrivateData, AnotherAccountCanNeitherReadNorLockAFreshFolder) {
  seller_status();
  // The window's connection, open meanwhile: the write-ahead log and its shared memory exist.
  auto open = db::Database::open_in(data());
  ASSERT_TRUE(open.has_value()) << open.error().display();
  ASSERT_TRUE(open->save_settings(protocol::AppSettings::defaults()).has_value());
  for (const char* file :
       {"pellora.sqlite3", "pellora.sqlite3-wal", "pellora.sqlite3-shm", "operations.lock"}) {
    ASSERT_TRUE(fs::exists(data() / file)) << file;
  }

  EXPECT_EQ(what_the_other_account_manages(), "");
  struct stat info {};
  for (const fs::path& entry : everything_in(data())) {
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
    EXPECT_EQ(info.st_mode & 0077, 0u) << entry;
    EXPECT_EQ(info.st_uid, kSeller) << entry;
  }
  seller_status();
}

TEST_F(PrivateData, AnEarlierBuildsOpenFolderIsClosedAtTheNextStart) {
  seller_status();
  auto open = db::Database::open_in(data());
  ASSERT_TRUE(open.has_value()) << open.error().display();
  ASSERT_TRUE(open->save_settings(protocol::AppSettings::defaults()).has_value());
  // What an earlier build left: the folder and its folders 0755, every file 0644, with the
  // window's lock, a label waiting, a diagnostics export and a rescued logo among them.
  fs::create_directories(data() / "labels");
  for (const char* file : {"desktop.lock", "labels/label-1.png", "diagnostics-20260101-000000.json",
                           "legacy-logo-data.txt"}) {
    put_file(data() / file, "x");
  }
  for (const fs::path& entry : everything_in(data())) {
    ASSERT_EQ(::lchown(entry.c_str(), kSeller, kSeller), 0) << entry;
    fs::permissions(entry, fs::is_directory(entry) ? fs::perms(0755) : fs::perms(0644));
  }
  const std::string before = what_the_other_account_manages();
  for (const char* file : {"pellora.sqlite3-shm", "operations.lock", "desktop.lock"}) {
    EXPECT_NE(before.find("locked " + (data() / file).string() + "\n"), std::string::npos)
        << "the earlier folder lets another account hold " << file << ":\n"
        << before;
  }
  EXPECT_NE(before.find("read " + (data() / "pellora.sqlite3").string() + "\n"), std::string::npos)
      << before;

  seller_status();
  EXPECT_EQ(what_the_other_account_manages(), "");
  struct stat info {};
  for (const fs::path& entry : everything_in(data())) {
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0) << entry;
    EXPECT_EQ(info.st_mode & 0077, 0u) << entry;
  }
  EXPECT_TRUE(open->save_settings(protocol::AppSettings::defaults()).has_value())
      << "the open connection works on";
}

}  // namespace
}  // namespace pellora::test
