#include "printer/http_link.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os_error.hpp"

namespace pellora::printer {
namespace {

using Clock = HttpLink::Clock;

// Milliseconds left for poll, never negative; rounded up so poll does not wake early and spin.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes: false when late.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || (errno != EINTR && errno != EAGAIN)) return ready != 0;
  }
}

platform::UniqueFd nonblocking_socket(int family) {
  platform::UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd.valid()) return fd;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// Connects `fd` within the deadline; the error text, empty on success.
std::string finish_connect(int fd, const sockaddr* address, socklen_t length,
                           Clock::time_point deadline) {
  if (::connect(fd, address, length) == 0) return {};
  if (errno != EINPROGRESS && errno != EAGAIN) return platform::last_os_error_text();
  if (!wait_for(fd, POLLOUT, deadline) || Clock::now() >= deadline) return "late";
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == 0 ? std::string() : platform::os_error_text(error);
}

ssize_t send_some(int fd, std::string_view bytes) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#else
  return ::send(fd, bytes.data(), bytes.size(), 0);
#endif
}

}  // namespace

std::expected<HttpLink, std::string> HttpLink::connect(const std::string& server, int port,
                                                       Clock::time_point deadline) {
  if (server.starts_with("/")) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server.size() >= sizeof address.sun_path) return std::unexpected("socket path too long");
    std::memcpy(address.sun_path, server.data(), server.size());
    auto fd = nonblocking_socket(AF_UNIX);
    if (!fd.valid()) return std::unexpected(platform::last_os_error_text());
    const std::string failed = finish_connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                                              sizeof address, deadline);
    if (!failed.empty()) return std::unexpected(failed);
    return HttpLink(std::move(fd));
  }
  // "[::1]" is an address in brackets; the Host header keeps them.
  std::string host = server;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    return std::unexpected(std::string(::gai_strerror(error)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string failed = "no address";
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    auto fd = nonblocking_socket(at->ai_family);
    if (!fd.valid()) continue;
    failed = finish_connect(fd.get(), at->ai_addr, at->ai_addrlen, deadline);
    if (failed.empty()) {
      const int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return HttpLink(std::move(fd));
    }
    if (failed == "late") break;
  }
  return std::unexpected(failed);
}

HttpLink::Outcome HttpLink::exchange(std::string_view request, HttpAnswerReader& reader,
                                     Clock::time_point deadline, std::string& why) {
  // The whole request first: a print server reads it before it answers. One that answers
  // early (a refusal) is read below all the same.
  while (!request.empty()) {
    if (Clock::now() >= deadline || !wait_for(fd_.get(), POLLOUT, deadline)) return Outcome::Late;
    const ssize_t sent = send_some(fd_.get(), request);
    if (sent > 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      // The server may have closed after answering already: read what it said.
      why = platform::last_os_error_text();
      break;
    }
  }
  std::array<char, 65536> buffer;
  for (;;) {
    if (Clock::now() >= deadline || !wait_for(fd_.get(), POLLIN, deadline)) return Outcome::Late;
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      why = platform::last_os_error_text();
      return reader.end_of_stream() == HttpAnswerReader::Step::Done ? Outcome::Answered
                                                                    : Outcome::Lost;
    }
    const auto step = got == 0 ? reader.end_of_stream()
                               : reader.feed({buffer.data(), static_cast<std::size_t>(got)});
    if (step != HttpAnswerReader::Step::More) return Outcome::Answered;
  }
}

}  // namespace pellora::printer
