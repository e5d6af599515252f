#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "native/channel.hpp"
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

}  // namespace

std::expected<void, IoError> run(service::PrintPort& port) {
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
  return serve(input->get(), output->get(), [&port](const protocol::NativeRequest& request) {
    return service::handle_native_request(request, port);
  });
}

}  // namespace pellora::native
