/*
 * Checks that start_detached gives a program its own session, with /dev/null as input and output,
 * and that a failed start comes back as text. The launched shell script describes its own process
 * in a report file, because the test has no other hold on a process that is not its child.
 * wait_for_report polls for that file and splits it into a map for the assertions.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service/operations.hpp"
#include "service_support.hpp"

namespace pellora::service {
namespace {

// Reports how it was started into a file beside itself, written whole with a rename.
constexpr const char* kReporter = R"sh(#!/bin/sh
dir=$(dirname "$0")
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)
{
  echo "arg=$1"
  echo "args=$#"
  echo "stdin=$stdin"
  echo "stdout=$stdout"
  echo "stderr=$stderr"
  echo "pid=$$"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "ppid=$(cut -d' ' -f4 /proc/$$/stat)"
  echo "locale=$LANG|$LC_ALL|$LC_MESSAGES"
} > "$dir/report.tmp"
mv "$dir/report.tmp" "$dir/report"
)sh";

std::map<std::string, std::string> wait_for_report(const std::filesystem::path& file) {
  // Gives up after 1000 sleeps of 10 ms, about ten seconds. The file then fails to open and the
  // map comes back empty, which the caller takes as the program never having run.
  for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::string> report;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Cuts at the first '=' only, so a value may itself contain one; a line without any is
    // skipped.
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

TEST(StartDetachedTest, ProgramRunsInItsOwnSessionAwayFromOurPipesAndIsNotOurChild) {
  testing::TempDir dir;
  const auto script = dir.path() / "reporter";
  std::ofstream(script) << kReporter;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);

  // The window speaks the seller's language: unlike the printing commands, it gets the
  // environment unchanged.
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) ::setenv(name, "de_DE.UTF-8", 1);
  auto started = start_detached(script, "--gui");
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
  ASSERT_TRUE(started.has_value()) << started.error();
  // Nothing of ours is left to reap: the intermediate process is gone already.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there is no child at all; a child still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);

  auto report = wait_for_report(dir.path() / "report");
  ASSERT_FALSE(report.empty()) << "the program never ran";
  EXPECT_EQ(report["arg"], "--gui");
  EXPECT_EQ(report["args"], "1");
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["stdout"], "/dev/null");
  EXPECT_EQ(report["stderr"], std::filesystem::read_symlink("/proc/self/fd/2").string());
  // A session leader's session id equals its process id, so this shows that setsid took effect.
  EXPECT_EQ(report["sid"], report["pid"]);
  EXPECT_NE(report["ppid"], std::to_string(::getpid()));
  EXPECT_EQ(report["locale"], "de_DE.UTF-8|de_DE.UTF-8|de_DE.UTF-8");
}

TEST(StartDetachedTest, ProgramThatCannotStartIsReportedWithTheSystemText) {
  testing::TempDir dir;
  const auto plain = dir.path() / "plain";
  // The file is created without execute permission, so execv fails with EACCES, error 13, before
  // its contents matter.
  std::ofstream(plain) << "not a program";
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {plain, "Permission denied (os error 13)"},
  };
  for (const auto& [program, text] : cases) {
    auto started = start_detached(program, "--gui");
    ASSERT_FALSE(started.has_value()) << program;
    EXPECT_EQ(started.error(), text);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace pellora::service
