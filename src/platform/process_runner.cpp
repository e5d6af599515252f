#include "platform/process_runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8_text.hpp"

extern char** environ;

namespace pellora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait for output lasts before the runner looks whether the command has ended
// although something it started still holds its outputs open.
constexpr milliseconds kExitCheckInterval{100};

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
// desktop's thread pool, a host that ignores SIGPIPE). It leads a session of its own, and so a
// process group, so that stopping it also stops whatever it started; and in that session there
// is no controlling terminal. A command that wants a password (lp before a queue that asks for
// one) then finds no /dev/tty to ask on and refuses at once. With the terminal of a browser or
// a window started from a shell it would ask there, in the background, and the kernel would
// stop it until the deadline.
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
      error_ = ::posix_spawnattr_setflags(
          &attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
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

// A started child. Whatever path leaves the runner early, the child and its process group are
// killed and the child is reaped, so that nothing it started keeps running and no zombie stays.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_and_reap(); }

  // Until the child is reaped its pid, and with it the group id, cannot be reused, so the
  // group is only ever signalled before the wait.
  void kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  // The raw wait status once the child has ended, none while it runs, or the errno of a
  // failed wait.
  std::expected<std::optional<int>, int> try_wait() {
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) return std::nullopt;
      if (done > 0) break;
      if (errno != EINTR) return std::unexpected(errno);
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

int set_flags(int fd, int fd_flags, int status_flags) {
  if (fd_flags != 0) {
    const int old = ::fcntl(fd, F_GETFD);
    if (old < 0 || ::fcntl(fd, F_SETFD, old | fd_flags) < 0) return errno;
  }
  if (status_flags != 0) {
    const int old = ::fcntl(fd, F_GETFL);
    if (old < 0 || ::fcntl(fd, F_SETFL, old | status_flags) < 0) return errno;
  }
  return 0;
}

struct Channel {
  UniqueFd ours;
  UniqueFd childs;
};

// Close-on-exec keeps both ends out of children that other threads start meanwhile (set at
// once after creation; the window before it is a few instructions wide). Our end does not
// block: the loop below waits in poll, bounded by the deadline, never in read or write.
std::expected<Channel, int> make_output_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(errno);
  Channel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int e = set_flags(channel.ours.get(), FD_CLOEXEC, O_NONBLOCK)) return std::unexpected(e);
  if (int e = set_flags(channel.childs.get(), FD_CLOEXEC, 0)) return std::unexpected(e);
  return channel;
}

// Standard input is fed through a socket rather than a pipe: a command that ends without
// reading all of it must show up as a failed send, not as a SIGPIPE that ends this process.
std::expected<Channel, int> make_input_socket() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return std::unexpected(errno);
  Channel channel{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (int e = set_flags(channel.ours.get(), FD_CLOEXEC, O_NONBLOCK)) return std::unexpected(e);
  if (int e = set_flags(channel.childs.get(), FD_CLOEXEC, 0)) return std::unexpected(e);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(channel.ours.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
    return std::unexpected(errno);
#endif
  return channel;
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // Apple: SO_NOSIGPIPE is set on the socket instead
#endif

// The inherited environment with each overridden name replaced.
std::vector<std::string> child_environment(
    std::span<const std::pair<std::string, std::string>> overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool overridden = std::ranges::any_of(
        overrides, [&](const auto& variable) { return variable.first == name; });
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

enum class ReadOutcome { More, Ended, TooLarge, Failed };

// Reads what is there now without blocking. Keeps at most `limit` bytes in all.
ReadOutcome read_available(UniqueFd& fd, std::string& bytes, std::size_t limit, int& error) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto count = static_cast<std::size_t>(n);
      if (count > limit - bytes.size()) {
        bytes.append(buffer.data(), limit - bytes.size());
        return ReadOutcome::TooLarge;
      }
      bytes.append(buffer.data(), count);
      continue;
    }
    if (n == 0) {
      fd.reset();
      return ReadOutcome::Ended;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::More;
    error = errno;
    return ReadOutcome::Failed;
  }
}

int poll_timeout(Clock::time_point deadline) {
  const auto remaining = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(remaining, milliseconds{0}, kExitCheckInterval).count());
}

void take_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.end = ProcessEnd::Exited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.end = ProcessEnd::Signalled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

class Runner {
 public:
  Runner(Child& child, const RunOptions& options, Channel* input, UniqueFd out, UniqueFd err)
      : child_(child),
        options_(options),
        deadline_(Clock::now() + options.deadline),
        input_(input != nullptr ? std::move(input->ours) : UniqueFd()),
        out_(std::move(out)),
        err_(std::move(err)) {}

  std::expected<ProcessResult, int> run() {
    while (out_.valid() || err_.valid() || input_.valid()) {
      if (Clock::now() >= deadline_) return stop(ProcessEnd::TimedOut);
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      if (out_.valid()) fds[count++] = pollfd{out_.get(), POLLIN, 0};
      if (err_.valid()) fds[count++] = pollfd{err_.get(), POLLIN, 0};
      if (input_.valid()) fds[count++] = pollfd{input_.get(), POLLOUT, 0};
      const int ready = ::poll(fds.data(), count, poll_timeout(deadline_));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (ready == 0) {
        // Nothing moved: if the command itself has ended, whatever it left behind that still
        // holds the outputs open is not waited for.
        auto status = child_.try_wait();
        if (!status) return std::unexpected(status.error());
        if (*status) return finish_after_exit(**status);
        continue;
      }
      if (int error = read_step(out_, result_.stdout_bytes)) return std::unexpected(error);
      if (int error = read_step(err_, result_.stderr_bytes)) return std::unexpected(error);
      if (result_.end == ProcessEnd::OutputTooLarge) return stop(ProcessEnd::OutputTooLarge);
      if (input_.valid()) feed_input();
    }
    return wait_for_exit();
  }

 private:
  // Reads one stream if it is open; gives the errno of a failed read, else 0.
  int read_step(UniqueFd& fd, std::string& bytes) {
    if (!fd.valid()) return 0;
    int error = 0;
    const ReadOutcome outcome = read_available(fd, bytes, options_.output_limit, error);
    if (outcome == ReadOutcome::TooLarge) result_.end = ProcessEnd::OutputTooLarge;
    return outcome == ReadOutcome::Failed ? error : 0;
  }

  void feed_input() {
    while (written_ < options_.input.size()) {
      const ssize_t n = ::send(input_.get(), options_.input.data() + written_,
                               options_.input.size() - written_, kSendFlags);
      if (n > 0) {
        written_ += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        // The command closed its input early; what it does with that is its own answer.
        break;
      }
    }
    input_.reset();
  }

  std::expected<ProcessResult, int> wait_for_exit() {
    auto pause = milliseconds{0};
    for (;;) {
      auto status = child_.try_wait();
      if (!status) return std::unexpected(status.error());
      if (*status) {
        take_status(result_, **status);
        return std::move(result_);
      }
      if (Clock::now() >= deadline_) return stop(ProcessEnd::TimedOut);
      pause = std::min(std::max(pause * 2, milliseconds{1}), milliseconds{50});
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline_ - Clock::now()));
    }
  }

  // Everything the command wrote before it ended is in the pipes already.
  std::expected<ProcessResult, int> finish_after_exit(int status) {
    take_status(result_, status);
    for (auto [fd, bytes] :
         {std::pair{&out_, &result_.stdout_bytes}, std::pair{&err_, &result_.stderr_bytes}}) {
      if (!fd->valid()) continue;
      int error = 0;
      if (read_available(*fd, *bytes, options_.output_limit, error) == ReadOutcome::TooLarge) {
        result_.end = ProcessEnd::OutputTooLarge;
        result_.exit_code.reset();
        result_.signal = 0;
      }
    }
    return std::move(result_);
  }

  std::expected<ProcessResult, int> stop(ProcessEnd end) {
    child_.kill_and_reap();
    result_.end = end;
    result_.exit_code.reset();
    return std::move(result_);
  }

  Child& child_;
  const RunOptions& options_;
  const Clock::time_point deadline_;
  UniqueFd input_;
  UniqueFd out_;
  UniqueFd err_;
  std::size_t written_ = 0;
  ProcessResult result_;
};

std::string duration_text(milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::expected<ProcessResult, std::string> run(const std::filesystem::path& program,
                                              std::span<const std::string> arguments,
                                              const RunOptions& options) {
  auto out_pipe = make_output_pipe();
  if (!out_pipe) return std::unexpected(os_error_text(out_pipe.error()));
  auto err_pipe = make_output_pipe();
  if (!err_pipe) return std::unexpected(os_error_text(err_pipe.error()));
  std::optional<Channel> input;
  if (!options.input.empty()) {
    auto socket = make_input_socket();
    if (!socket) return std::unexpected(os_error_text(socket.error()));
    input = std::move(*socket);
  }

  SpawnFileActions actions;
  if (actions.init_error() != 0) return std::unexpected(os_error_text(actions.init_error()));
  int rc =
      input ? ::posix_spawn_file_actions_adddup2(actions.get(), input->childs.get(), STDIN_FILENO)
            : ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY,
                                                 0);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->childs.get(), STDOUT_FILENO);
  if (rc == 0)
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->childs.get(), STDERR_FILENO);
  if (rc != 0) return std::unexpected(os_error_text(rc));

  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environment_entries;
  std::vector<char*> envp;
  char** child_env = environ;
  if (!options.environment.empty()) {
    environment_entries = child_environment(options.environment);
    envp.reserve(environment_entries.size() + 1);
    for (std::string& entry : environment_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  SpawnAttributes attributes;
  if (attributes.error() != 0) return std::unexpected(os_error_text(attributes.error()));

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attributes.get(), argv.data(),
                     child_env);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  Child child(pid);

  // Our copies of the child's ends must go, or the reads below would never see end-of-file
  // and the command would never see the end of its input.
  out_pipe->childs.reset();
  err_pipe->childs.reset();
  if (input) input->childs.reset();

  Runner runner(child, options, input ? &*input : nullptr, std::move(out_pipe->ours),
                std::move(err_pipe->ours));
  auto result = runner.run();
  if (!result) return std::unexpected(os_error_text(result.error()));
  return std::move(*result);
}

}  // namespace

std::string ProcessResult::stdout_trimmed() const {
  return std::string(trim_unicode(decode_utf8_lossy(stdout_bytes)));
}

std::string ProcessResult::stderr_trimmed() const {
  return std::string(trim_unicode(decode_utf8_lossy(stderr_bytes)));
}

std::string describe_end(const ProcessResult& result, const RunOptions& options) {
  switch (result.end) {
    case ProcessEnd::Exited:
      return fmt::format("exited with status {}", result.exit_code.value_or(0));
    case ProcessEnd::Signalled:
      return fmt::format("was ended by signal {}", result.signal);
    case ProcessEnd::TimedOut:
      return fmt::format("did not finish within {} and was stopped",
                         duration_text(options.deadline));
    case ProcessEnd::OutputTooLarge:
      return fmt::format("wrote more than {} of output and was stopped",
                         size_text(options.output_limit));
  }
  return {};
}

std::expected<ProcessResult, std::string> run_process(const std::filesystem::path& program,
                                                      std::span<const std::string> arguments,
                                                      const RunOptions& options) {
  // Out of memory while gathering a command's output is that command's failure; the child is
  // killed and reaped on the way out.
  try {
    return run(program, arguments, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace pellora::platform
