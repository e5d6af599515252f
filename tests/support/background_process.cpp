/*
 * Runs a child program beside a test and probes local sockets for a listener. start() forks, then
 * waits on a close-on-exec pipe until the exec succeeds or an errno arrives, so failures surface
 * there and not later. From then on pid_ is the shared state: a positive value names a child not
 * yet reaped, and running() and stop() set it to -1 once waitpid is done with it, which keeps
 * signal() from reaching a recycled process id. Nothing guards pid_, so calls on one object must
 * not overlap across threads.
 */
#include "background_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/os_pipe.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace pellora::test_support {

std::expected<std::unique_ptr<BackgroundProcess>, std::string> BackgroundProcess::start(
    const std::vector<std::string>& argv, const std::filesystem::path& log,
    BackgroundOptions options) {
  if (argv.empty()) return std::unexpected(std::string("no program to start"));
  std::unique_ptr<BackgroundProcess> process(new BackgroundProcess());
  process->log_ = log;

  // Both descriptors are close-on-exec, but the copies dup2 places on 0, 1 and 2 are not, so those
  // survive into the program. O_APPEND keeps whatever an earlier run wrote to the same log.
  platform::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  platform::UniqueFd log_output(
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!null_input.valid() || !log_output.valid()) {
    return std::unexpected("cannot prepare " + argv[0] + ": " + platform::last_os_error_text());
  }
  // The child reports a failed exec (or mount) through this pipe; a successful exec closes it.
  auto report = platform::make_pipe();
  if (!report) return std::unexpected("cannot prepare " + argv[0] + ": " + report.error());
  platform::UniqueFd& report_read = report->read;
  platform::UniqueFd& report_write = report->write;
  // Built before the fork because allocating memory is not async-signal-safe. The pointers borrow
  // from argv, and execve needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // fork rather than posix_spawn for what posix_spawn cannot do: have the kernel end the program
  // when the test dies without running destructors (a crash, a sanitizer abort, a ctest
  // timeout), and give it a mount namespace. Only async-signal-safe calls until exec.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected("cannot start " + argv[0] + ": " + platform::last_os_error_text());
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come; a changed
    // parent id reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (options.private_run_folder && ::unshare(CLONE_NEWNS) == 0) {
      // Private propagation first, or the tmpfs would show up on the machine's own /run.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        // Saved at once, since write may change errno.
        const int mount_errno = errno;
        [[maybe_unused]] auto written =
            ::write(report_write.get(), &mount_errno, sizeof mount_errno);
        ::_exit(127);
      }
    }
    ::dup2(null_input.get(), STDIN_FILENO);
    ::dup2(log_output.get(), STDOUT_FILENO);
    ::dup2(log_output.get(), STDERR_FILENO);
    ::execve(args[0], args.data(), environ);
    const int exec_errno = errno;
    [[maybe_unused]] auto written = ::write(report_write.get(), &exec_errno, sizeof exec_errno);
    ::_exit(127);
  }
  process->pid_ = pid;
  // The parent's own write end must be closed, or the read below would never see end of file after
  // a successful exec.
  report_write.reset();
  int child_error = 0;
  ssize_t got = 0;
  while ((got = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 &&
         errno == EINTR) {
  }
  // A whole int means the child failed before running the program; zero bytes mean exec closed the
  // pipe. Reaping here and clearing pid_ leaves the destructor nothing to signal.
  if (got == sizeof child_error) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process->pid_ = -1;
    return std::unexpected("cannot start " + argv[0] + ": " + platform::os_error_text(child_error));
  }
  return process;
}

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the program still runs, and its pid on the call that
  // reaps it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

void BackgroundProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a stopped program cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // Ends the wait when the child is reaped or waitpid fails for good, such as with ECHILD; an
    // interrupted call is tried again.
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait can block without a deadline.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::string BackgroundProcess::log() const {
  std::ifstream in(log_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool accepts_connections(const std::filesystem::path& unix_socket) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = unix_socket.string();
  // The terminator must fit too: on Linux sun_path holds 108 bytes, so a path of 107 bytes passes
  // and one of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool accepts_connections(std::uint16_t loopback_port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(loopback_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::expected<std::uint16_t, std::string> free_loopback_port() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, which lets the kernel choose a free port; getsockname then
  // reads the choice back.
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("no free port: " + platform::last_os_error_text());
  }
  return ntohs(address.sin_port);
}

}  // namespace pellora::test_support
