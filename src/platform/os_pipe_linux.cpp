/*
 * Creates the pipe with pipe2, which sets close-on-exec on both ends as they are made, and gives
 * each to a UniqueFd.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.hpp"
#include "platform/os_pipe.hpp"

namespace pellora::platform {

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error_text());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace pellora::platform
