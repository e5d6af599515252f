#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/temp_dir.hpp"

namespace pellora::platform {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// A killed process that nobody has reaped yet counts as gone: its parent is the system's now.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    const auto state = line.find(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
  }
  return ::kill(pid, 0) == 0;
}

// A signal takes a moment to land; give it a few seconds before calling the process a survivor.
bool outlives_the_kill(pid_t pid) {
  for (int i = 0; i < 500 && running(pid); ++i) ::usleep(10000);
  return running(pid);
}

RunOptions with_deadline(std::chrono::milliseconds deadline) {
  RunOptions options;
  options.deadline = deadline;
  return options;
}

RunOptions with_limit(std::size_t output_limit) {
  RunOptions options;
  options.output_limit = output_limit;
  return options;
}

RunOptions with_input(std::string_view input) {
  RunOptions options;
  options.input = input;
  return options;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  fs::path script(const std::string& body) {
    const fs::path path = dir_ / ("script" + std::to_string(++count_));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  ProcessResult run(const fs::path& program, const std::vector<std::string>& arguments = {},
                    const RunOptions& options = {}) {
    auto result = run_process(program, arguments, options);
    EXPECT_TRUE(result) << result.error();
    return result ? *result : ProcessResult{};
  }

  // The pid a script wrote to a file, once the file is complete.
  pid_t read_pid(const fs::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
  }

  TempDir temp_{"pellora-runner"};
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
  EXPECT_EQ(result.stderr_bytes.size(), 3000004u);
  EXPECT_EQ(result.stdout_bytes.find_first_not_of('o'), std::string::npos);
  EXPECT_TRUE(result.stderr_bytes.ends_with("eeetail"));
}

TEST_F(ProcessRunnerTest, ExitStatusAndSignalEndAreKeptApart) {
  const auto failed = run(script("echo 'lp: Error' >&2; exit 3"));
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.succeeded());
  EXPECT_EQ(failed.stderr_trimmed(), "lp: Error");

  const auto killed = run(script("echo partial; kill -KILL $$"));
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.end, ProcessEnd::Signalled);
  EXPECT_EQ(killed.signal, SIGKILL);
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

TEST_F(ProcessRunnerTest, CommandThatNeverEndsIsStoppedAtTheDeadlineWithAllItStarted) {
  // The stand-in writes a little, starts a helper of its own that inherits its outputs, and
  // then waits for ever, as a stuck spooler client would.
  const fs::path helper_pid = dir_ / "helper.pid";
  const auto result = run(script("echo started; echo waiting >&2; sleep 1000 & echo $! > '" +
                                 helper_pid.string() + "'; while :; do sleep 1; done"),
                          {}, with_deadline(300ms));
  EXPECT_EQ(result.end, ProcessEnd::TimedOut);
  EXPECT_TRUE(result.stopped());
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.exit_code, std::nullopt);
  EXPECT_EQ(result.stdout_bytes, "started\n");
  EXPECT_EQ(result.stderr_bytes, "waiting\n");
  const pid_t helper = read_pid(helper_pid);
  ASSERT_GT(helper, 0);
  EXPECT_FALSE(outlives_the_kill(helper)) << "the command's own child outlived the deadline";
}

TEST_F(ProcessRunnerTest, CommandThatClosesItsOutputsAndLingersIsStoppedAtTheDeadline) {
  const auto result = run(script("exec >/dev/null 2>&1; sleep 1000"), {}, with_deadline(200ms));
  EXPECT_EQ(result.end, ProcessEnd::TimedOut);
}

TEST_F(ProcessRunnerTest, EndOfTheCommandIsNotHeldUpByWhatItLeftRunning) {
  // A helper started in the background keeps the outputs open after the command has exited:
  // the answer is the command's, without waiting for the helper or for the deadline.
  const fs::path helper_pid = dir_ / "helper.pid";
  const auto result =
      run(script("sleep 1000 & echo $! > '" + helper_pid.string() + "'; echo done; exit 4"), {},
          with_deadline(20s));
  const pid_t helper = read_pid(helper_pid);
  if (helper > 0) ::kill(helper, SIGKILL);
  EXPECT_EQ(result.end, ProcessEnd::Exited);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.stdout_bytes, "done\n");
}

TEST_F(ProcessRunnerTest, OutputPastTheLimitIsTheCommandsFailure) {
  struct Case {
    const char* label;
    const char* body;
    bool stdout_over;
  };
  const Case cases[] = {
      {"standard output without end", "yes printer Office is idle; echo never", true},
      {"standard error without end", "echo fine; yes lpstat: error >&2", false},
  };
  constexpr std::size_t kLimit = 100000;
  for (const Case& c : cases) {
    const auto result = run(script(c.body), {}, with_limit(kLimit));
    EXPECT_EQ(result.end, ProcessEnd::OutputTooLarge) << c.label;
    EXPECT_TRUE(result.stopped()) << c.label;
    EXPECT_EQ((c.stdout_over ? result.stdout_bytes : result.stderr_bytes).size(), kLimit)
        << c.label;
    if (!c.stdout_over) {
      EXPECT_EQ(result.stdout_bytes, "fine\n");
    }
  }

  // Exactly the limit is still a whole answer.
  const auto full = run(script("head -c 100000 /dev/zero"), {}, with_limit(kLimit));
  EXPECT_TRUE(full.succeeded());
  EXPECT_EQ(full.stdout_bytes.size(), kLimit);
}

TEST_F(ProcessRunnerTest, EnvironmentOverrideReachesOnlyTheChild) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("PELLORA_RUNNER_PROBE", "inherited value", 1);
  RunOptions options;
  options.environment = {{"LC_ALL", "C"}, {"PELLORA_NEW", "x=y"}};
  const auto result =
      run(script(R"(echo "$LC_ALL|$PELLORA_RUNNER_PROBE|$PELLORA_NEW")"), {}, options);
  EXPECT_STREQ(::getenv("LC_ALL"), "de_DE.UTF-8");
  EXPECT_EQ(::getenv("PELLORA_NEW"), nullptr);
  ::unsetenv("LC_ALL");
  ::unsetenv("PELLORA_RUNNER_PROBE");
  EXPECT_EQ(result.stdout_bytes, "C|inherited value|x=y\n");
}

TEST_F(ProcessRunnerTest, InputBytesReachTheChildAndThenEnd) {
  // More than any socket buffer, so the feeding has to interleave with the reading.
  std::string input(3000000, 'a');
  for (std::size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>(i % 251);
  const auto echoed = run(script("cat; echo end"), {}, with_input(input));
  EXPECT_TRUE(echoed.succeeded());
  EXPECT_EQ(echoed.stdout_bytes, input + "end\n");

  // A command that reads none of it and ends is no failure of ours, and no signal hits us.
  const auto ignored = run(script("exit 0"), {}, with_input(input));
  EXPECT_TRUE(ignored.succeeded());
  const auto partial = run(script("head -c 5"), {}, with_input(input));
  EXPECT_TRUE(partial.succeeded());
  EXPECT_EQ(partial.stdout_bytes, input.substr(0, 5));
}

TEST(ProcessEndTextTest, SaysHowTheCommandEnded) {
  const auto ended = [](ProcessEnd end, int code_or_signal) {
    ProcessResult result;
    result.end = end;
    if (end == ProcessEnd::Exited) result.exit_code = code_or_signal;
    if (end == ProcessEnd::Signalled) result.signal = code_or_signal;
    return result;
  };
  struct Case {
    ProcessResult result;
    RunOptions options;
    const char* text;
  };
  const Case cases[] = {
      {ended(ProcessEnd::Exited, 3), {}, "exited with status 3"},
      {ended(ProcessEnd::Signalled, 6), {}, "was ended by signal 6"},
      {ended(ProcessEnd::TimedOut, 0), with_deadline(30s),
       "did not finish within 30 s and was stopped"},
      {ended(ProcessEnd::TimedOut, 0), with_deadline(1500ms),
       "did not finish within 1500 ms and was stopped"},
      {ended(ProcessEnd::OutputTooLarge, 0), {}, "wrote more than 4 MiB of output and was stopped"},
      {ended(ProcessEnd::OutputTooLarge, 0), with_limit(65536),
       "wrote more than 64 KiB of output and was stopped"},
      {ended(ProcessEnd::OutputTooLarge, 0), with_limit(1000),
       "wrote more than 1000 bytes of output and was stopped"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_end(c.result, c.options), c.text);
}

// Started by a program that has a terminal (a browser or a window started from a shell), the
// command still has none: one that asks for a password on /dev/tty (lp before a queue behind a
// password) cannot, and refuses at once instead of being stopped in the background.
TEST_F(ProcessRunnerTest, CommandHasNoTerminalEvenWhenTheProgramHasOne) {
  const fs::path probe =
      script(R"(read -r pid comm state ppid group session tty rest </proc/self/stat
if [ "$session" = "$$" ]; then echo "leads a session"; else echo "in the caller's session"; fi
echo "terminal $tty"
if (: </dev/tty) 2>/dev/null; then echo "/dev/tty opens"; else echo "no /dev/tty"; fi)");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The caller: a session of its own whose controlling terminal is a new pseudo terminal.
    ::close(report[0]);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::setsid() < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ::_exit(2);
    }
    if (::open(::ptsname(master), O_RDWR) < 0 || ::open("/dev/tty", O_RDWR) < 0) ::_exit(3);
    auto result = run_process(probe, {});
    const std::string text = result ? result->stdout_bytes : "cannot run: " + result.error();
    const bool written =
        ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "leads a session\nterminal 0\nno /dev/tty\n");
}

TEST_F(ProcessRunnerTest, NoChildIsLeftBehind) {
  run(script("exit 0"));
  run(script("kill -KILL $$"));
  run(script("sleep 1000"), {}, with_deadline(50ms));
  run(script("yes"), {}, with_limit(10));
  EXPECT_FALSE(run_process(dir_ / "missing", {}));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace pellora::platform
