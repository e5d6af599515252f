#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace pellora::platform {
namespace {

// strerror_r comes in two shapes: the XSI one (macOS, strict POSIX) fills the buffer and
// returns a status; the GNU one may return a static string instead. Overloading on the result
// type lets one call site compile against either C library.
[[maybe_unused]] const char* message_of(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* text, const char*) { return text; }

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  const char* text = message_of(strerror_r(error_number, buffer, sizeof buffer), buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace pellora::platform
