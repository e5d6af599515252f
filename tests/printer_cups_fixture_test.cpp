// The private scheduler that every printing test relies on: if it silently printed nothing,
// dropped bytes or leaked onto the machine's own CUPS, those tests would prove nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cups_fixture.hpp"
#include "platform/process_runner.hpp"

namespace pellora::test_support {
namespace {

using namespace std::chrono_literals;

// Drives a private CUPS scheduler with the real lp and lpstat commands and compares what they
// report with what the server object captured. The commands find the scheduler through
// CUPS_SERVER, which is set in this process and inherited by every child, so it is state the whole
// process shares. Printing is asynchronous: lp returns once a job is queued, and wait_for_jobs is
// what brings a test level with the backend before it looks at the captured bytes. Pausing,
// stopping, rejecting and a failing or slow backend are each provoked on purpose.
std::filesystem::path write_document(const std::filesystem::path& folder,
                                     const std::string& bytes) {
  const auto path = folder / "document.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is given to lp.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A program that could not be run is recorded as a failure and yields a default result, so callers
// can read the fields either way. EXPECT is used because ASSERT cannot return from a function that
// has a value.
platform::ProcessResult run(const std::string& program, const std::vector<std::string>& arguments) {
  auto result = platform::run_process(program, arguments);
  EXPECT_TRUE(result) << result.error();
  return result ? *result : platform::ProcessResult{};
}

TEST(CupsFixtureTest, QueuesAndDefaultAreThoseAskedFor) {
  auto cups =
      CupsServer::start({.queues = {"Office", "Label_Writer", "Spare"}, .default_queue = "Spare"});
  ASSERT_TRUE(cups) << cups.error();
  const auto listing = run("/usr/bin/lpstat", {"-p"});
  EXPECT_EQ(listing.exit_code, 0) << listing.stderr_bytes;
  // The space after each name makes it match as a whole: "printer Office " is not found in
  // "printer Office_New".
  for (const char* queue : {"printer Office ", "printer Label_Writer ", "printer Spare "}) {
    EXPECT_NE(listing.stdout_bytes.find(queue), std::string::npos) << listing.stdout_bytes;
  }
  EXPECT_EQ(run("/usr/bin/lpstat", {"-d"}).stdout_trimmed(), "system default destination: Spare");
  EXPECT_EQ(std::getenv("CUPS_SERVER"), (*cups)->socket_path().string());
}

TEST(CupsFixtureTest, ServerWithoutQueuesHasNoDestinations) {
  auto cups = CupsServer::start({.queues = {}, .default_queue = std::nullopt});
  ASSERT_TRUE(cups) << cups.error();
  const auto listing = run("/usr/bin/lpstat", {"-p"});
  // With no queues lpstat exits non-zero although the scheduler is healthy, so its exit status
  // alone cannot tell an empty list from a failure.
  EXPECT_NE(listing.exit_code, 0);
  EXPECT_NE(listing.stderr_bytes.find("No destinations added"), std::string::npos);
}

TEST(CupsFixtureTest, EachJobIsCapturedByteForByteWithItsQueueAndOptions) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  // Every byte value, so nothing on the way may treat the document as text.
  std::string bytes;
  // 4096 / 256 gives sixteen full runs of 0 to 255, zero bytes and line ends included.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i % 256));
  const auto document = write_document((*cups)->root(), bytes);

  EXPECT_EQ(
      run("/usr/bin/lp", {"-d", "Office", "-o", "media=Custom.2x1in", "--", document}).exit_code,
      0);
  EXPECT_EQ(run("/usr/bin/lp", {"-d", "Label_Writer", "--", document}).exit_code, 0);
  auto jobs = (*cups)->wait_for_jobs(2);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].printer, "Office");
  EXPECT_EQ((*jobs)[1].printer, "Label_Writer");
  // Only the order of the numbers is checked, not their values, which the scheduler assigns.
  EXPECT_LT((*jobs)[0].id, (*jobs)[1].id);
  EXPECT_NE((*jobs)[0].options.find("media=Custom.2x1in"), std::string::npos) << (*jobs)[0].options;
  for (const auto& job : *jobs) {
    EXPECT_EQ(job.data, bytes);
    EXPECT_FALSE(job.failed);
  }
}

TEST(CupsFixtureTest, WaitingForMoreJobsThanPrintedGivesUp) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  auto jobs = (*cups)->wait_for_jobs(1, 200ms);
  ASSERT_FALSE(jobs);
  // The message names both counts: none finished, one asked for.
  EXPECT_NE(jobs.error().find("0 of 1 jobs"), std::string::npos) << jobs.error();
}

TEST(CupsFixtureTest, FailingBackendMarksTheJobAndTheQueuePrintsOn) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const auto document = write_document((*cups)->root(), "label");
  (*cups)->set_backend_behaviour({.delay = 0ms, .exit_status = 1});
  EXPECT_EQ(run("/usr/bin/lp", {"-d", "Office", "--", document}).exit_code, 0);
  // A failed job counts as finished, otherwise this wait would run out.
  auto first = (*cups)->wait_for_jobs(1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)[0].failed);

  (*cups)->set_backend_behaviour({});
  EXPECT_EQ(run("/usr/bin/lp", {"-d", "Office", "--", document}).exit_code, 0);
  // The count runs from the server's start, not from the last wait: the failed job is still number
  // one, so the new one is at index 1.
  auto both = (*cups)->wait_for_jobs(2);
  ASSERT_TRUE(both) << both.error();
  EXPECT_FALSE((*both)[1].failed);
  EXPECT_EQ((*both)[1].data, "label");
}

TEST(CupsFixtureTest, SlowBackendKeepsTheJobUnfinished) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const auto document = write_document((*cups)->root(), "label");
  (*cups)->set_backend_behaviour({.delay = 3s, .exit_status = 0});
  EXPECT_EQ(run("/usr/bin/lp", {"-d", "Office", "--", document}).exit_code, 0);
  // 500 ms is well inside the 3 s delay, so a job that is merely accepted must not count. The
  // default timeout of the next wait has to cover the remaining 2.5 s or so.
  EXPECT_FALSE((*cups)->wait_for_jobs(1, 500ms));
  EXPECT_TRUE((*cups)->wait_for_jobs(1));
}

TEST(CupsFixtureTest, RejectingQueueMakesLpFail) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const auto document = write_document((*cups)->root(), "label");
  ASSERT_TRUE((*cups)->reject_jobs("Office"));
  const auto refused = run("/usr/bin/lp", {"-d", "Office", "--", document});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.stderr_trimmed().find("not accepting jobs"), std::string::npos)
      << refused.stderr_bytes;
  ASSERT_TRUE((*cups)->accept_jobs("Office"));
  EXPECT_EQ(run("/usr/bin/lp", {"-d", "Office", "--", document}).exit_code, 0);
}

TEST(CupsFixtureTest, PausedServerHoldsLpUntilResumed) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  const auto document = write_document((*cups)->root(), "label");
  (*cups)->pause();
  // lp blocks while the scheduler is paused, so it runs on a thread of its own and leaves this one
  // free to resume.
  auto lp = std::async(std::launch::async, [&] {
    return platform::run_process("/usr/bin/lp",
                                 std::vector<std::string>{"-d", "Office", "--", document.string()});
  });
  // This must not be an ASSERT: returning here would destroy the future, whose destructor waits
  // for lp, while the scheduler is still paused.
  EXPECT_EQ(lp.wait_for(1s), std::future_status::timeout)
      << "lp finished against a frozen scheduler";
  (*cups)->resume();
  const auto result = lp.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0) << result->stderr_bytes;
  EXPECT_TRUE((*cups)->wait_for_jobs(1));
}

TEST(CupsFixtureTest, PausedServerStillStops) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  (*cups)->pause();
  (*cups)->stop();
  EXPECT_FALSE((*cups)->running());
}

TEST(CupsFixtureTest, StoppedServerIsReportedByTheTools) {
  auto cups = CupsServer::start();
  ASSERT_TRUE(cups) << cups.error();
  (*cups)->stop();
  EXPECT_FALSE((*cups)->running());
  const auto listing = run("/usr/bin/lpstat", {"-p"});
  EXPECT_NE(listing.exit_code, 0);
  EXPECT_NE(listing.stderr_trimmed().find("Scheduler is not running"), std::string::npos)
      << listing.stderr_bytes;
}

// The child leaves through _exit, so no destructor stops its scheduler; the parent learns the
// socket path through the pipe and watches that scheduler go away.
TEST(CupsFixtureTest, ServerEndsWithACrashedTestProcess) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t test_process = ::fork();
  ASSERT_GE(test_process, 0);
  if (test_process == 0) {
    // A test that dies without running a single destructor.
    auto cups = CupsServer::start();
    const std::string socket = cups ? (*cups)->socket_path().string() : "";
    [[maybe_unused]] auto written = ::write(channel[1], socket.data(), socket.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  char buffer[256];
  // The parent's own write end is closed first, since the read would otherwise never see end of
  // file if the child sent nothing. A socket path is far shorter than 256 bytes.
  const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
  ::close(channel[0]);
  ::waitpid(test_process, nullptr, 0);
  ASSERT_GT(got, 0) << "the scheduler did not start in the child";
  // The bytes arrive without a terminating zero, so the length comes from read.
  const std::string socket(buffer, static_cast<std::size_t>(got));

  // Still listening would mean a scheduler left running on the machine.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool listening = true;
  // The child's environment died with it, so the parent points lpstat at the socket itself, asking
  // about every 50 ms for at most 30 s.
  while (listening && std::chrono::steady_clock::now() < deadline) {
    ::setenv("CUPS_SERVER", socket.c_str(), 1);
    listening = run("/usr/bin/lpstat", {"-r"}).stdout_trimmed() == "scheduler is running";
    if (listening) std::this_thread::sleep_for(50ms);
  }
  ::unsetenv("CUPS_SERVER");
  EXPECT_FALSE(listening);
  // The scheduler may still be writing its last files as the kernel ends it: removing its
  // folder is tried again until nothing is left behind.
  const auto folder = std::filesystem::path(socket).parent_path();
  std::error_code removed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // This overload reports through the error code instead of throwing, and a folder already gone
    // is no error. A hundred tries 50 ms apart allow about 5 s.
    std::filesystem::remove_all(folder, removed);
    if (!removed) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(removed) << removed.message();
}

TEST(CupsFixtureTest, DestructionStopsTheServerAndRestoresTheEnvironment) {
  ::setenv("CUPS_SERVER", "/nonexistent/earlier.sock", 1);
  std::filesystem::path root;
  {
    // The inner scope ends the server before the checks; root is copied out because the object is
    // gone by then.
    auto cups = CupsServer::start();
    ASSERT_TRUE(cups) << cups.error();
    root = (*cups)->root();
  }
  EXPECT_STREQ(std::getenv("CUPS_SERVER"), "/nonexistent/earlier.sock");
  EXPECT_FALSE(std::filesystem::exists(root));
  ::unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace pellora::test_support
