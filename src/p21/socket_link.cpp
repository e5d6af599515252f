#include "p21/socket_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Apple: SO_NOSIGPIPE is set on the socket instead
#endif

namespace pellora::p21 {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT_MAX));
}

// Waits for `events` on fd until the deadline: 0 when ready, else the errno (ETIMEDOUT).
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return 0;
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int connect_within(int socket, const sockaddr* address, socklen_t length,
                   std::chrono::steady_clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int error = 0;
  for (;;) {
    if (::connect(socket, address, length) == 0) break;
    error = errno;
    if (error == EINTR) continue;
    if (error == EINPROGRESS) {
      // The outcome is reported on the socket once it becomes writable.
      error = wait_for(socket, POLLOUT, deadline);
      if (error == 0) {
        socklen_t size = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
      break;
    }
    // A Unix listener whose queue is full refuses at once; it may take us a moment later.
    if (error == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(20)));
      continue;
    }
    if (error == EAGAIN) error = ETIMEDOUT;
    break;
  }
  if (error == 0 && ::fcntl(socket, F_SETFL, flags) < 0) error = errno;
  return error;
}

SocketLink::SocketLink(platform::UniqueFd socket, std::size_t packet_size,
                       std::chrono::steady_clock::duration reply_limit,
                       std::chrono::steady_clock::duration send_limit)
    : socket_(std::move(socket)),
      packet_size_(packet_size),
      reply_limit_(reply_limit),
      send_limit_(send_limit) {
#ifdef SO_NOSIGPIPE
  // A printer that hangs up must fail the write, not end the process.
  const int on = 1;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

SocketLink::~SocketLink() { close(); }

std::expected<void, std::string> SocketLink::send(ByteView bytes) {
  const int fd = socket_.get();
  const auto deadline = Clock::now() + send_limit_;
  return send_in_chunks(
      bytes, packet_size_, [fd, deadline](ByteView chunk) -> std::expected<void, long> {
        // The socket may take a chunk in parts (a signal, a full buffer); the chunk counts as
        // one write once all of it is queued. A printer that stops taking bytes fails the send
        // at the deadline instead of blocking it for ever.
        while (!chunk.empty()) {
          const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n >= 0) {
            chunk = chunk.subspan(static_cast<std::size_t>(n));
            continue;
          }
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(static_cast<long>(errno));
          if (const int waited = wait_for(fd, POLLOUT, deadline); waited != 0) {
            return std::unexpected(static_cast<long>(waited));
          }
        }
        return {};
      });
}

Bytes SocketLink::wait_for_response() {
  return wait_for_reply(
      buffer_, reply_limit_,
      [this](std::chrono::steady_clock::time_point deadline) { return pump(deadline); });
}

bool SocketLink::pump(std::chrono::steady_clock::time_point deadline) {
  if (peer_gone_ || !socket_.valid()) return false;

  const auto remaining =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const int timeout_ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(remaining.count(), 0, INT_MAX));

  pollfd entry{socket_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return true;
    peer_gone_ = true;
    return false;
  }
  if (ready == 0) return true;
  if ((entry.revents & POLLNVAL) != 0) {
    peer_gone_ = true;
    return false;
  }

  // POLLHUP and POLLERR also end up here: recv then gives the bytes still queued, and after
  // them the end of the stream or the error.
  std::uint8_t chunk[4096];
  const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n > 0) {
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  peer_gone_ = true;
  return false;
}

void SocketLink::clear() { buffer_.clear(); }

void SocketLink::close() { socket_.reset(); }

LinkResult open_unix_link(const std::filesystem::path& socket_path, std::size_t packet_size,
                          std::chrono::steady_clock::duration reply_limit,
                          std::chrono::steady_clock::duration connect_limit,
                          std::chrono::steady_clock::duration send_limit) {
  const auto os = platform::current_os();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(channel_open_failed_message(os, ENAMETOOLONG));
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!socket.valid()) return std::unexpected(channel_open_failed_message(os, errno));
  ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  if (const int error = connect_within(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address, connect_limit);
      error != 0) {
    return std::unexpected(channel_open_failed_message(os, error));
  }
  if (packet_size == 0) return std::unexpected(invalid_packet_size_message());
  return std::make_unique<SocketLink>(std::move(socket), packet_size, reply_limit, send_limit);
}

}  // namespace pellora::p21
