#include "native/channel.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.hpp"
#include "protocol/json_io.hpp"

namespace pellora::native {
namespace {

// Waits until a non-blocking descriptor is ready, so a pipe handed over in that mode still works.
bool wait_ready(int fd, short events) {
  pollfd entry{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, -1);
  } while (ready < 0 && errno == EINTR);
  return ready >= 0;
}

// Reads until `size` bytes arrived or the input ended; the count tells which.
std::expected<std::size_t, IoError> read_full(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) {
      continue;
    } else {
      return std::unexpected(IoError::read(errno));
    }
  }
  return done;
}

// Writes every byte of the pieces in order, header and body without first joining them (a
// reply can be close to 1 MiB).
// A reader that went away shows up here as EPIPE: the host ignores SIGPIPE from its start.
std::expected<void, IoError> write_all(int fd, std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> parts;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  std::size_t first = 0;
  while (first < parts.size()) {
    const ssize_t n = ::writev(fd, parts.data() + first, static_cast<int>(parts.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
      return std::unexpected(IoError::write(errno));
    }
    auto written = static_cast<std::size_t>(n);
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
  return {};
}

// Chrome writes a whole message before it looks at the answer, and a write that fails because
// the host stopped reading makes it drop the answer and report a broken host. So after refusing
// a length, the announced body is read and thrown away, but never more than 64 MiB, and only
// while bytes keep coming: a second without any ends it.
constexpr std::uint64_t kDrainLimit = std::uint64_t{64} << 20;
constexpr int kDrainPauseMs = 1000;

void drain_announced_body(int fd, std::uint64_t announced) {
  std::uint64_t left = std::min(announced, kDrainLimit);
  std::array<char, 65536> buffer;
  while (left > 0) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kDrainPauseMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::read(fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return;
    }
  }
}

std::string reply_text(const protocol::NativeResponse& response) {
  std::string text = protocol::to_json(response);
  if (text.size() > kMaxReplyBytes) {
    text = protocol::to_json(
        protocol::NativeResponse::error(std::string(protocol::codes::kResponseTooLarge),
                                        std::string(protocol::messages::kResponseTooLarge)));
  }
  return text;
}

}  // namespace

IoError IoError::read(int error_number) {
  return {Kind::Read, platform::os_error_text(error_number)};
}

IoError IoError::write(int error_number) {
  return {Kind::Write, platform::os_error_text(error_number)};
}

IoError IoError::end_of_input(std::size_t received, std::size_t expected) {
  return {Kind::EndOfInput, "input ended after " + std::to_string(received) + " of " +
                                std::to_string(expected) + " message bytes"};
}

IoError IoError::serialize(std::string what) { return {Kind::Serialize, std::move(what)}; }

std::string IoError::display() const {
  switch (kind) {
    case Kind::Read:
      return "failed to read a message: " + detail;
    case Kind::Write:
      return "failed to write a reply: " + detail;
    case Kind::EndOfInput:
      return detail;
    case Kind::Serialize:
      return "failed to write a reply as JSON: " + detail;
  }
  return detail;
}

std::expected<void, IoError> write_response(int output_fd,
                                            const protocol::NativeResponse& response) {
  std::string text;
  try {
    text = reply_text(response);
  } catch (const std::exception& ex) {
    return std::unexpected(IoError::serialize(ex.what()));
  }
  const auto length = static_cast<std::uint32_t>(text.size());
  char header[sizeof length];
  std::memcpy(header, &length, sizeof length);
  return write_all(output_fd, {std::string_view(header, sizeof header), text});
}

std::expected<void, IoError> serve(int input_fd, int output_fd, const Handler& handler,
                                   const Boundary& boundary) {
  for (;;) {
    if (boundary) {
      wait_ready(input_fd, POLLIN);
      boundary();
    }
    std::array<char, 4> header{};
    auto got = read_full(input_fd, header.data(), header.size());
    if (!got) return std::unexpected(got.error());
    if (*got < header.size()) return {};  // the browser closed the channel

    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), sizeof length);
    if (length == 0 || length > kMaxRequestBytes) {
      // After a length we cannot trust, the position of the next frame is unknown, so the
      // channel ends once the reply is out and the announced body is out of the browser's way.
      auto written = write_response(
          output_fd,
          protocol::NativeResponse::error(std::string(protocol::codes::kInvalidMessage),
                                          std::string(protocol::messages::kLengthInvalid)));
      if (written) drain_announced_body(input_fd, length);
      return written;
    }

    protocol::NativeResponse reply;
    {
      std::string body(length, '\0');
      got = read_full(input_fd, body.data(), body.size());
      if (!got) return std::unexpected(got.error());
      if (*got < body.size()) return std::unexpected(IoError::end_of_input(*got, body.size()));
      auto request = protocol::read_request(body);
      body = std::string();  // the request holds what it needs; keep one copy at a time
      if (request) {
        reply = handler(*request);
      } else {
        reply = protocol::NativeResponse::error(std::string(protocol::codes::kInvalidMessage),
                                                request.error());
      }
    }
    if (auto written = write_response(output_fd, reply); !written) return written;
  }
}

}  // namespace pellora::native
