#include <sys/random.h>

#include <cerrno>
#include <random>

#include "platform/random_bytes.hpp"

namespace pellora::platform {

void fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No kernel source at all: the library's device rather than a failed print.
      std::random_device device;
      for (auto& b : bytes.subspan(filled)) b = static_cast<std::uint8_t>(device());
      return;
    }
  }
}

}  // namespace pellora::platform
