/*
 * Starts the executable with pipes on its three standard streams and talks to it from a single
 * thread. The HostProcess constructor spawns the child, and pump then moves bytes in both
 * directions for send, read_frame, output_ended, communicate and finish. Standard output gathers
 * in output_buffer_, from which read_frame takes whole frames and finish hands over the rest;
 * standard error goes straight into the result. finish closes the input, drains the outputs and
 * reaps the child, so it comes last. run_host does all of this in one call.
 */
#include "host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#ifndef PELLORA_HOST_EXECUTABLE
#error "PELLORA_HOST_EXECUTABLE must name the built executable"
#endif

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resetting the caller's variable to -1 makes a second call harmless and tells pump to leave that
// stream out.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads errno, so it has to be called before anything else can change it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::string print_label_frame(const std::string& show, char prefix, const std::string& sequence,
                              const std::string& listing) {
  // Prefix 'A' and sequence "12" give the code "A12", and with show "S" the job id "S:A12".
  const std::string code = std::string(1, prefix) + sequence;
  const nlohmann::json job = {{"jobId", show + ":" + code},
                              {"showId", show},
                              {"listingId", listing},
                              {"groupPrefix", std::string(1, prefix)},
                              {"sequence", sequence},
                              {"code", code},
                              {"detectedAt", "2025-03-01T18:04:05.000Z"}};
  return frame(nlohmann::json{{"type", "print_random_label"}, {"version", 1}, {"job", job}}.dump());
}

fs::path host_executable() { return PELLORA_HOST_EXECUTABLE; }

Environment host_environment(const fs::path& home) {
  Environment env;
  env["HOME"] = home.string();
  const char* path = std::getenv("PATH");
  env["PATH"] = path != nullptr ? path : "/usr/bin:/bin";
  // A host prints through a scheduler only when the test hands it one.
  env["CUPS_SERVER"] = PELLORA_TEST_CUPS_SERVER;
  // Only variables that are set are copied, since a std::string cannot be built from the null that
  // getenv returns for the others.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out;
  // Lowest byte first: a body of 300 bytes (0x012C) gets the prefix 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  out.append(body);
  return out;
}

std::vector<std::string> split_frames(std::string_view bytes, std::string* rest) {
  std::vector<std::string> frames;
  while (bytes.size() >= 4) {
    std::uint32_t length = 0;
    // Goes from the highest byte down, so 2C 01 00 00 gives 300 again. The unsigned char cast
    // keeps bytes from 0x80 up from being sign-extended into the length.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    // The loop condition guarantees 4 bytes, so the subtraction cannot wrap, whereas 4 + length
    // could for a huge length. With 10 bytes left and a length of 8, 6 < 8 stops here and all 10
    // go to `rest`.
    if (bytes.size() - 4 < length) break;
    frames.emplace_back(bytes.substr(4, length));
    bytes.remove_prefix(4 + length);
  }
  if (rest != nullptr) *rest = std::string(bytes);
  return frames;
}

HostProcess::HostProcess(const HostOptions& options) : limit_(options.limit) {
  // Writing to a program that already ended must come back as EPIPE, not end the test.
  std::signal(SIGPIPE, SIG_IGN);

  // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
  // stay open. A child holding its own copy of in[1] would never see the end of its input.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    fail("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  std::string terminal_name;
  if (options.with_terminal) {
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) fail("pty");
    terminal_name = ::ptsname(terminal_);
    // A new session first, then the terminal opened without O_NOCTTY: it becomes the
    // session's controlling terminal (/dev/tty in the program).
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The open happens in the child, on descriptor 3, which leaves the three standard streams on
    // their pipes.
    posix_spawn_file_actions_addopen(&actions, 3, terminal_name.c_str(), O_RDWR, 0);
    ::fcntl(terminal_, F_SETFL, ::fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  }

  // With a wrapper, its own words come first and the executable's real path follows; program_name
  // counts only without one.
  std::vector<std::string> argv_text = options.wrapper;
  if (options.wrapper.empty()) {
    argv_text.push_back(options.program_name.value_or(options.executable.string()));
  } else {
    argv_text.push_back(options.executable.string());
  }
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in argv_text, which must not change until the spawn; the
  // list ends with a null pointer.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program =
      options.wrapper.empty() ? options.executable.string() : options.wrapper.front();
  // The executable is started by its exact path, whereas a wrapper may be a bare name such as
  // setpriv, which posix_spawnp looks up in PATH.
  const int spawned =
      options.wrapper.empty()
          ? ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in this process by now. While it held a write end itself, reading
  // the outputs would never reach their end.
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // posix_spawn returns its error number, so it is stored in errno for fail(). A constructor that
  // throws gets no destructor call, which is why the pipes are closed by hand.
  if (spawned != 0) {
    errno = spawned;
    close_fd(input_);
    close_fd(output_);
    close_fd(errors_);
    pid_ = -1;
    fail("cannot start " + program);
  }
  ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
}

HostProcess::~HostProcess() {
  // After finish() pid_ is -1, and kill(-1) would signal every process this one may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(input_);
  close_fd(output_);
  close_fd(errors_);
  close_fd(terminal_);
}

// This side of the terminal is non-blocking, so the loop ends when nothing more is waiting. The
// text accumulates, and each call returns all of it so far.
std::string HostProcess::terminal_output() {
  char buffer[4096];
  for (ssize_t n; terminal_ >= 0 && (n = ::read(terminal_, buffer, sizeof buffer)) > 0;) {
    terminal_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
  return terminal_buffer_;
}

bool HostProcess::pump(std::string_view& pending, const std::function<bool()>& done,
                       Clock::time_point deadline) {
  char buffer[65536];
  // Both outputs are read even while input is being written. Otherwise a child blocked on a full
  // output pipe would stop reading, and the two would wait for each other.
  while (!done()) {
    pollfd fds[3];
    // Remembers which member each poll entry came from, so that closing a stream below also marks
    // the member as closed.
    int* owners[3];
    nfds_t count = 0;
    if (!pending.empty() && input_ >= 0) {
      fds[count] = {input_, POLLOUT, 0};
      owners[count++] = &input_;
    }
    if (output_ >= 0) {
      fds[count] = {output_, POLLIN, 0};
      owners[count++] = &output_;
    }
    if (errors_ >= 0) {
      fds[count] = {errors_, POLLIN, 0};
      owners[count++] = &errors_;
    }
    if (count == 0) return done();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remaining time is cut to whole milliseconds, so less than one left counts as expired.
    if (left <= 0) return false;
    const int ready = ::poll(fds, count, static_cast<int>(left));
    // After an interrupted poll, `ready` is -1: the loop below is skipped and the next round works
    // out the remaining time afresh.
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (owners[i] == &input_) {
        const ssize_t n = ::write(fd, pending.data(), std::min<std::size_t>(pending.size(), 65536));
        if (n > 0) {
          // Shortens the caller's own view, which is what the conditions in send and communicate
          // watch.
          pending.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The child has closed its input. Dropping the remaining bytes lets a caller waiting for
          // an empty view finish, so the flag is what records the loss.
          result_.input_accepted = false;
          pending = {};
          close_fd(fd);
        }
        continue;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (owners[i] == &output_ ? output_buffer_ : result_.errors)
            .append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fd);
      }
    }
  }
  return true;
}

bool HostProcess::send(std::string_view bytes) {
  if (input_ < 0) return false;
  pump(
      bytes, [&] { return bytes.empty(); }, Clock::now() + limit_);
  // An empty view alone does not prove delivery, because pump also empties it when the child stops
  // reading.
  return bytes.empty() && result_.input_accepted;
}

std::optional<std::string> HostProcess::read_frame(std::chrono::milliseconds wait) {
  std::string_view nothing;
  // A frame left over from an earlier read satisfies this at once, without polling.
  auto have_frame = [&] {
    std::string rest;
    return !split_frames(output_buffer_, &rest).empty();
  };
  pump(
      nothing, [&] { return have_frame() || output_ < 0; }, Clock::now() + wait);
  std::string rest;
  std::vector<std::string> frames = split_frames(output_buffer_, &rest);
  if (frames.empty()) return std::nullopt;
  // Removes only the first frame: with bodies of 10 and 20 bytes, 14 bytes go and 24 stay for the
  // next call. The returned text is a copy, so erasing does not touch it.
  output_buffer_.erase(0, 4 + frames.front().size());
  return frames.front();
}

bool HostProcess::output_ended(std::chrono::milliseconds wait) {
  std::string_view nothing;
  return pump(
      nothing, [&] { return output_ < 0; }, Clock::now() + wait);
}

void HostProcess::close_input() { close_fd(input_); }

HostResult HostProcess::communicate(std::string_view input) {
  // finish() starts a limit of its own, so a hung child can take up to twice limit_ before it is
  // killed.
  pump(
      input, [&] { return input.empty(); }, Clock::now() + limit_);
  return finish();
}

HostResult HostProcess::finish() {
  // The end of its input is the child's signal to stop, so this comes before the wait.
  close_input();
  std::string_view nothing;
  const auto both_closed = [&] { return output_ < 0 && errors_ < 0; };
  if (!pump(nothing, both_closed, Clock::now() + limit_)) {
    result_.timed_out = true;
    ::kill(pid_, SIGKILL);
    // This second wait is bounded too, because a process started by the program may outlive it and
    // hold the pipes open.
    pump(nothing, both_closed, Clock::now() + std::chrono::seconds(5));
  }
  terminal_output();
  int status = 0;
  rusage usage{};
  // wait4 reaps like waitpid but also reports the child's resource usage; a signal arriving here
  // only restarts it.
  while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result_.peak_rss_kb = usage.ru_maxrss;
  // The number may be reused once the child is reaped, so the destructor must not signal it.
  pid_ = -1;
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  result_.output = std::move(output_buffer_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  output_buffer_.clear();
  close_fd(output_);
  close_fd(errors_);
  return result_;
}

HostResult run_host(const HostOptions& options) {
  HostProcess process(options);
  return process.communicate(options.input);
}

// Has to be called while the process runs; if the file cannot be opened, the text is empty.
std::string mapped_files(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

}  // namespace pellora::test
