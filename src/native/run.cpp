#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "native/channel.hpp"
#include "platform/os_error.hpp"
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

  bool handover_failed = false;
  const auto between_messages = [&] {
    if (!program) return;
    // Only to another file at the program's path, and only once: when starting it failed,
    // this process keeps the channel (a removed program has nothing to hand over to).
    if (handover_failed || program->check() != platform::ProgramChange::Replaced) return;
    const int failure = hand_over(program->path(), argv, input->get(), output->get(),
                                  null_input.get(), stray_output);
    // Then this process serves on; a print that needs a module of another build says that
    // the browser must be restarted.
    handover_failed = true;
    std::fprintf(stderr, "native messaging host: could not hand the channel to %s: %s\n",
                 program->path().c_str(), platform::os_error_text(failure).c_str());
  };
  return serve(
      input->get(), output->get(),
      [&port](const protocol::NativeRequest& request) {
        return service::handle_native_request(request, port);
      },
      between_messages);
}

}  // namespace pellora::native
