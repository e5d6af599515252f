#include <string>

#include "platform/dynamic_library.hpp"

namespace pellora::platform {

// Each open file has a name of its own here for as long as it stays open.
std::string loader_name(const std::filesystem::path& /*path*/, int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace pellora::platform
