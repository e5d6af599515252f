#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "native/channel.hpp"
#include "platform/build_version.hpp"
#include "platform/os_error.hpp"
#include "platform/process_runner.hpp"
#include "platform/program_file.hpp"
#include "platform/unique_fd.hpp"
#include "service/service.hpp"

namespace pellora::native {
namespace {

// Moves `fd` to a private close-on-exec descriptor and points `fd` itself at `replacement`.
std::expected<platform::UniqueFd, int> take_over(int fd, int replacement) {
  platform::UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!moved.valid()) return std::unexpected(errno);
  if (::dup2(replacement, fd) < 0) return std::unexpected(errno);
  return moved;
}

// Starts the program at `program` in this process on the channel: standard input and output
// are the browser's pipes again, exactly at a frame boundary, and the program begins as a host
// freshly started by the browser. Only returns when that failed, with the channel put back.
int hand_over(const std::filesystem::path& program, char** argv, int input, int output,
              int stray_input, int stray_output) {
  int failure = 0;
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0) {
    failure = errno;
  } else {
    ::execv(program.c_str(), argv);
    failure = errno;
  }
  ::dup2(stray_input, STDIN_FILENO);
  ::dup2(stray_output, STDOUT_FILENO);
  return failure;
}

// A program that starts answers `--version` at once; a busy computer gets some seconds.
constexpr std::chrono::milliseconds kStartCheckLimit{10000};
constexpr std::size_t kStartCheckOutput = 4096;

// Whether the program installed at `program` starts: run with --version, it must answer its
// version within the limit. One that cannot start (a library missing from a broken package)
// would otherwise take the channel and die with the next label unread. Gives why it does not.
std::expected<void, std::string> starts(const std::filesystem::path& program) {
  platform::RunOptions options;
  options.deadline = kStartCheckLimit;
  options.output_limit = kStartCheckOutput;
  const std::array<std::string, 1> arguments{"--version"};
  const auto run = platform::run_process(program, arguments, options);
  if (!run) return std::unexpected(run.error());
  if (!run->succeeded()) {
    std::string why = "--version " + platform::describe_end(*run, options);
    if (const std::string said = run->stderr_trimmed(); !said.empty()) why += ": " + said;
    return std::unexpected(std::move(why));
  }
  if (!platform::read_version_answer(run->stdout_bytes)) {
    return std::unexpected(std::string("--version did not name a version"));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> run(service::PrintPort& port, char** argv) {
  // Which file this program is, taken now: after an upgrade the path names the new one.
  const auto program = platform::ProgramFile::running();

  platform::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) return std::unexpected(IoError::read(errno));
  auto input = take_over(STDIN_FILENO, null_input.get());
  if (!input) return std::unexpected(IoError::read(input.error()));
  // Stray output lands on standard error, where diagnostics belong; /dev/null when there is none.
  platform::UniqueFd null_output;
  int stray_output = STDERR_FILENO;
  if (::fcntl(STDERR_FILENO, F_GETFD) < 0) {
    null_output = platform::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    stray_output = null_output.get();
  }
  auto output = take_over(STDOUT_FILENO, stray_output);
  if (!output) return std::unexpected(IoError::write(output.error()));

  // The file at the program's path that could not take the channel: it is not tried again, but
  // the next file put there (the package repaired, or rolled back) is.
  std::optional<platform::FileId> refused;
  const auto between_messages = [&] {
    if (!program || program->check() != platform::ProgramChange::Replaced) return;
    const auto installed = platform::file_id(program->path());
    if (!installed || installed == refused) return;
    std::string why;
    if (auto started = starts(program->path()); !started) {
      why = started.error();
    } else {
      why = platform::os_error_text(hand_over(program->path(), argv, input->get(), output->get(),
                                              null_input.get(), stray_output));
    }
    // Then this process serves on with what it has loaded; it loads nothing of the installed
    // build (the print port sees the program replaced), so a print that needs a module it has
    // not loaded says that the browser must be restarted.
    refused = installed;
    std::fprintf(stderr, "native messaging host: could not hand the channel to %s: %s\n",
                 program->path().c_str(), why.c_str());
  };
  return serve(
      input->get(), output->get(),
      [&port](const protocol::NativeRequest& request) {
        return service::handle_native_request(request, port);
      },
      between_messages);
}

}  // namespace pellora::native
