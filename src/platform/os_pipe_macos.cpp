#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/os_pipe.hpp"

namespace pellora::platform {

// Without pipe2 there is a moment where another thread's fork could inherit the ends; the
// programs that start children here do so from one thread at a time.
std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(last_os_error_text());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(last_os_error_text());
  }
  return pipe;
}

}  // namespace pellora::platform
