#include "printer/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "printer/utf8_text.hpp"

extern char** environ;

namespace pellora::printer {
namespace {

using platform::UniqueFd;

class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  int init_error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  int error_ = 0;
};

// The child starts with no blocked signals and SIGPIPE at its default: a command must be
// stoppable and behave as from a shell whatever the calling thread has masked or ignored (the
// desktop's thread pool, a host that ignores SIGPIPE).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    error_ = ::posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    sigset_t none;
    sigset_t defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    error_ = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (error_ == 0) error_ = ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    if (error_ == 0) {
      error_ =
          ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int error() const { return error_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  int error_ = 0;
};

// A started child. Whatever path leaves the runner early, the child is killed and reaped so
// that no zombie stays behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Waits for the exit; gives the raw wait status or the errno of a failed wait.
  std::expected<int, int> wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) return std::unexpected(errno);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

std::expected<std::array<UniqueFd, 2>, int> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start meanwhile.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads both pipes until both reach end-of-file. They are drained together, so a command that
// fills one pipe while we would be blocked on the other cannot deadlock.
std::expected<void, int> drain(UniqueFd& out, UniqueFd& err, std::string& out_bytes,
                               std::string& err_bytes) {
  std::array<char, 65536> buffer;
  while (out.valid() || err.valid()) {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    std::array<std::pair<UniqueFd*, std::string*>, 2> targets{};
    for (auto [fd, bytes] : {std::pair{&out, &out_bytes}, std::pair{&err, &err_bytes}}) {
      if (!fd->valid()) continue;
      fds[count] = pollfd{fd->get(), POLLIN, 0};
      targets[count] = {fd, bytes};
      ++count;
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        targets[i].second->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        targets[i].first->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return std::unexpected(errno);
      }
    }
  }
  return {};
}

}  // namespace

std::string ProcessResult::stdout_trimmed() const {
  return std::string(trim_unicode(decode_utf8_lossy(stdout_bytes)));
}

std::string ProcessResult::stderr_trimmed() const {
  return std::string(trim_unicode(decode_utf8_lossy(stderr_bytes)));
}

std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& program,
                                                      std::span<const std::string> arguments) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(platform::os_error_text(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(platform::os_error_text(err_pipe.error()));
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  SpawnFileActions actions;
  if (actions.init_error() != 0)
    return std::unexpected(platform::os_error_text(actions.init_error()));
  int rc =
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  if (rc != 0) return std::unexpected(platform::os_error_text(rc));

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (attributes.error() != 0) return std::unexpected(platform::os_error_text(attributes.error()));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(),
                     environ);
  if (rc != 0) return std::unexpected(platform::os_error_text(rc));
  Child child(pid);

  // Our copies of the write ends must go, or the reads below would never see end-of-file.
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  if (auto drained = drain(out_read, err_read, result.stdout_bytes, result.stderr_bytes);
      !drained) {
    return std::unexpected(platform::os_error_text(drained.error()));
  }
  const auto status = child.wait();
  if (!status) return std::unexpected(platform::os_error_text(status.error()));
  if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  return result;
}

}  // namespace pellora::printer
