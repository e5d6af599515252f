/*
 * Asks the operating system where the running program lies, through dyld on macOS and through
 * /proc elsewhere.
 */
#include "platform/executable.hpp"

#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <vector>
#endif

#include "platform/os_error.hpp"

namespace pellora::platform {

std::expected<std::filesystem::path, std::string> current_executable() {
#ifdef __APPLE__
  uint32_t size = 0;
  // With size 0 the call writes no path but stores the length needed, which sizes the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return std::unexpected(std::string("executable path is unavailable"));
  }
  std::error_code ec;
  // dyld's path may hold symbolic links or relative parts; canonical() resolves both.
  auto resolved = std::filesystem::canonical(buffer.data(), ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return resolved;
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));
  return path;
#endif
}

}  // namespace pellora::platform
