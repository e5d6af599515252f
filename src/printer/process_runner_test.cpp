/*
 * Runs run_process against real shell scripts in a scratch folder and compares what reaches the
 * child and what comes back: arguments, standard input, environment, both outputs, exit status and
 * signal state. The fixture writes each script and wraps the call so that a command that could not
 * start becomes a test failure. Tests that expect a failed start call run_process directly. One
 * script reads /proc, so that test needs a system that has it.
 */
#include "printer/process_runner.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pellora::printer {
namespace {

namespace fs = std::filesystem;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array.
    char folder[] = "/tmp/pellora-runner-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& body) {
    // The counter rises before use, giving script1, script2 and so on, so two scripts in one test
    // never overwrite each other.
    const fs::path path = dir_ / ("script" + std::to_string(++count_));
    // The temporary stream closes at the end of this statement. Running a file that is still open
    // for writing would fail with "Text file busy".
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ProcessResult run(const fs::path& program, const std::vector<std::string>& arguments = {}) {
    auto result = run_process(program, arguments);
    // The streamed text is evaluated only when the check fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(result) << result.error();
    // After a failed start the empty result lets the test go on to its own expectations without
    // reading a value that is not there.
    return result ? *result : ProcessResult{};
  }

  fs::path dir_;
  int count_ = 0;
};

TEST_F(ProcessRunnerTest, ArgumentsArriveUnchangedWithoutAShell) {
  const std::vector<std::string> arguments{"-d",  "Label Writer", "*",  "$HOME",     "",
                                           "a;b", "'q'",          "--", "-label.png"};
  const auto result = run(script(R"(for a in "$@"; do printf '[%s]\n' "$a"; done)"), arguments);
  std::string expected;
  for (const auto& a : arguments) expected += "[" + a + "]\n";
  EXPECT_EQ(result.stdout_bytes, expected);
  EXPECT_EQ(result.exit_code, 0);
}

TEST_F(ProcessRunnerTest, StandardInputIsNullAndEnvironmentIsInherited) {
  ::setenv("PELLORA_RUNNER_PROBE", "inherited value", 1);
  // The link is read first, while descriptor 0 is still the script's own; then read has to meet
  // the end of input at once.
  const auto result = run(script(R"(readlink /proc/self/fd/0
if read -r line; then echo "read: $line"; else echo "end of input"; fi
echo "$PELLORA_RUNNER_PROBE")"));
  ::unsetenv("PELLORA_RUNNER_PROBE");
  EXPECT_EQ(result.stdout_bytes, "/dev/null\nend of input\ninherited value\n");
}

TEST_F(ProcessRunnerTest, LargeOutputsOnBothStreamsAreCapturedInFull) {
  // Far more than a pipe holds, on the stream read second first: a runner that drained one
  // stream at a time would wait forever here.
  const auto result = run(script(R"(head -c 3000000 /dev/zero | tr '\0' e >&2
head -c 2000001 /dev/zero | tr '\0' o
printf tail >&2)"));
  EXPECT_EQ(result.stdout_bytes.size(), 2000001u);
  // 3000000 bytes of e plus the 4 of "tail", which is written only after standard output is done.
  EXPECT_EQ(result.stderr_bytes.size(), 3000004u);
  EXPECT_EQ(result.stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_TRUE(result.stderr_bytes.ends_with("eeetail"));
}

TEST_F(ProcessRunnerTest, ExitStatusAndSignalEndAreKeptApart) {
  const auto failed = run(script("echo 'lp: Error' >&2; exit 3"));
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.stderr_trimmed(), "lp: Error");

  // $$ is the shell's own process id, so it ends itself; what it wrote before the signal must
  // still be returned.
  const auto killed = run(script("echo partial; kill -KILL $$"));
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_FALSE(killed.succeeded());
  EXPECT_EQ(killed.stdout_bytes, "partial\n");
}

TEST_F(ProcessRunnerTest, CommandStartsWithDefaultSignalHandling) {
  // What the calling thread blocks or ignores must not make the command unstoppable or change
  // how it reacts to a closed pipe.
  sigset_t blocked;
  sigset_t previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  // A blocked SIGTERM would stay pending and let the echo run, so empty output shows that the mask
  // was reset in the child.
  const auto terminated = run(script("kill -TERM $$; echo still running"));
  // With SIGPIPE ignored, `yes` would live on to report the broken pipe on standard error.
  const auto piped = run(script("yes | head -c 1 >/dev/null"));

  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(terminated.exit_code, std::nullopt);
  EXPECT_EQ(terminated.stdout_bytes, "");
  EXPECT_EQ(piped.stderr_bytes, "");
}

TEST_F(ProcessRunnerTest, OutputIsDecodedAndTrimmed) {
  // \302\240 is a no-break space and is trimmed like other white space; \377 can never occur in
  // UTF-8 and becomes U+FFFD.
  const auto result = run(script(R"(printf ' \302\240request \377id\r\n\n'; printf '\n  \t' >&2)"));
  EXPECT_EQ(result.stdout_trimmed(), "request \xEF\xBF\xBDid");
  EXPECT_EQ(result.stderr_trimmed(), "");
}

TEST_F(ProcessRunnerTest, ProgramThatCannotStartGivesTheSystemText) {
  const fs::path not_executable = dir_ / "plain-file";
  std::ofstream(not_executable) << "data";
  const std::pair<fs::path, std::string> cases[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {not_executable, "Permission denied (os error 13)"},
  };
  for (const auto& [program, text] : cases) {
    const auto result = run_process(program, {});
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error(), text);
  }
}

TEST_F(ProcessRunnerTest, NoChildIsLeftBehind) {
  run(script("exit 0"));
  run(script("kill -KILL $$"));
  EXPECT_FALSE(run_process(dir_ / "missing", {}));
  errno = 0;
  // With no children at all waitpid gives -1 and ECHILD; a running child would give 0 and an
  // unreaped one its process id.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace pellora::printer
