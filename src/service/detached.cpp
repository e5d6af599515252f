#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"
#include "platform/os_pipe.hpp"
#include "platform/unique_fd.hpp"
#include "service/operations.hpp"

namespace pellora::service {
namespace {

// Only async-signal-safe calls between fork and exec: the caller may have other threads.
[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

// The settings window outlives the host that opened it, so it must not hang on to Chrome's
// pipes (a stray write would corrupt the frames, and Chrome would wait for the pipe to close),
// nor stay our child: the intermediate process exits at once, the window is adopted by init and
// nothing is left for this process to reap, without any process-wide SIGCHLD handling.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::string& argument) {
  // Everything the children need is prepared here; after fork they only make system calls.
  const std::string path = program.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(argument.c_str()),
                        nullptr};
  platform::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.valid()) return std::unexpected(platform::last_os_error_text());
  auto report = platform::make_pipe();
  if (!report) return std::unexpected(report.error());
  platform::UniqueFd report_read = std::move(report->read);
  platform::UniqueFd report_write = std::move(report->write);
  // The native host ignores SIGPIPE, and an ignored signal stays ignored across exec.
  struct sigaction default_pipe {};
  default_pipe.sa_handler = SIG_DFL;
  ::sigemptyset(&default_pipe.sa_mask);

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return std::unexpected(platform::last_os_error_text());
  if (intermediate == 0) {
    const pid_t program_pid = ::fork();
    if (program_pid < 0) report_and_exit(report_write.get(), errno);
    if (program_pid > 0) ::_exit(0);
    if (::setsid() < 0) report_and_exit(report_write.get(), errno);
    if (::sigaction(SIGPIPE, &default_pipe, nullptr) != 0)
      report_and_exit(report_write.get(), errno);
    if (::dup2(null_fd.get(), STDIN_FILENO) < 0 || ::dup2(null_fd.get(), STDOUT_FILENO) < 0) {
      report_and_exit(report_write.get(), errno);
    }
    ::execv(path.c_str(), argv);
    report_and_exit(report_write.get(), errno);
  }

  report_write.reset();
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec (close-on-exec) or carries the errno of the failure.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return std::unexpected(platform::os_error_text(child_errno));
  }
  return {};
}

}  // namespace pellora::service
