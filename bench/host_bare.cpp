// The yardstick for the native host's cold start: the least a C++ host linked with libstdc++
// and SQLite can do for one browser connection. Reads one frame and answers it with a fixed
// status reply.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool read_exactly(char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(STDIN_FILENO, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  // Touch SQLite so that the library is really loaded and bound, as in the real host.
  if (sqlite3_libversion_number() <= 0) return 1;

  std::uint32_t length = 0;
  if (!read_exactly(reinterpret_cast<char*>(&length), sizeof length)) return 0;
  if (length == 0 || length > 1048576) return 0;
  std::string body(length, '\0');
  if (!read_exactly(body.data(), body.size())) return 0;

  const std::string reply = R"({"ok":true,"status":"ready","configured":false})";
  const auto reply_length = static_cast<std::uint32_t>(reply.size());
  std::string frame(sizeof reply_length, '\0');
  std::memcpy(frame.data(), &reply_length, sizeof reply_length);
  frame += reply;
  return ::write(STDOUT_FILENO, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())
             ? 0
             : 1;
}
