#include "printer/http_link.hpp"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <cups/http.h>
#include <cups/ipp.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace pellora::printer {
namespace {

using Clock = HttpLink::Clock;

struct CloseHttp {
  void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, CloseHttp>;

struct FreeAddresses {
  void operator()(http_addrlist_t* list) const { httpAddrFreeList(list); }
};
using Addresses = std::unique_ptr<http_addrlist_t, FreeAddresses>;

// Milliseconds left, at least 1 (libcups takes 0 as "do not connect").
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 600'000));
}

// libcups's waits for data end here: it asks whether to go on each time a slice passes quietly.
int still_time(http_t*, void* deadline) {
  return Clock::now() < *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}
constexpr double kWaitSlice = 0.05;  // seconds: how late past the deadline a quiet wait ends

// Shuts the connection's socket at the deadline, whatever libcups is doing with it then: a
// server that sends a byte now and then never lets libcups's own waits time out. The watch keeps
// a duplicate of the socket's descriptor, so that it never touches a number libcups has closed
// and the system has given to something else meanwhile.
class SocketWatch {
 public:
  explicit SocketWatch(Clock::time_point deadline)
      : thread_([this, deadline] {
          std::unique_lock lock(mutex_);
          if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
          passed_ = true;
          if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }) {}
  ~SocketWatch() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  void watch(int fd) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (passed_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  bool passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool passed_ = false;
  int fd_ = -1;
  std::thread thread_;  // last: it starts once the rest is made
};

// Whether a name needs no lookup: a local socket or a numeric address ("[::1]" with brackets).
bool is_literal(const std::string& server) {
  if (server.starts_with("/")) return true;
  std::string host = server;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::array<unsigned char, sizeof(in6_addr)> address;
  return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// The server's addresses. getaddrinfo has no deadline of its own (a name server that does not
// answer holds it for its own timeouts and retries), so a name is looked up on a helper thread
// that the caller stops waiting for at the deadline; the helper frees what it finds late.
std::expected<Addresses, LinkError> look_up(const std::string& server, int port,
                                            Clock::time_point deadline) {
  const std::string service = std::to_string(port);
  const auto failed = [&] {
    const char* why = cupsLastErrorString();
    return LinkError{LinkError::Kind::NoConnection,
                     fmt::format("no connection to {} ({})", server,
                                 why != nullptr && *why != '\0' ? why : "no such address")};
  };
  if (is_literal(server)) {
    Addresses found(httpAddrGetList(server.c_str(), AF_UNSPEC, service.c_str()));
    if (!found) return std::unexpected(failed());
    return found;
  }
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    http_addrlist_t* found = nullptr;
    std::string why;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, server, service] {
      http_addrlist_t* found = httpAddrGetList(server.c_str(), AF_UNSPEC, service.c_str());
      const char* why = found == nullptr ? cupsLastErrorString() : nullptr;
      std::lock_guard lock(lookup->mutex);
      if (lookup->abandoned) {
        httpAddrFreeList(found);
        return;
      }
      lookup->found = found;
      lookup->why = why != nullptr ? why : "";
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(LinkError{
        LinkError::Kind::NoConnection,
        fmt::format("no connection to {} (no thread to look it up: {})", server, error.what())});
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    return std::unexpected(LinkError{LinkError::Kind::Late, "looking up " + server});
  }
  if (lookup->found == nullptr) {
    return std::unexpected(
        LinkError{LinkError::Kind::NoConnection,
                  fmt::format("no connection to {} ({})", server,
                              lookup->why.empty() ? "no such address" : lookup->why)});
  }
  return Addresses(std::exchange(lookup->found, nullptr));
}

std::string os_text(int error) {
  return error != 0 ? std::string(std::strerror(error)) : std::string("closed");
}

}  // namespace

struct HttpLink::State {
  State(std::string server_in, int port_in, http_encryption_t encryption_in,
        Clock::time_point deadline_in)
      : server(std::move(server_in)),
        port(port_in),
        encryption(encryption_in),
        deadline(deadline_in),
        watch(deadline_in) {}

  std::string server;
  int port;
  http_encryption_t encryption;
  Clock::time_point deadline;  // the timeout callback reads it where it lives: here
  Addresses addresses;
  Http http;
  SocketWatch watch;

  bool late() const { return watch.passed() || Clock::now() >= deadline; }
  LinkError late_error(std::string what) const {
    return LinkError{LinkError::Kind::Late, std::move(what)};
  }

  void drop() {
    watch.watch(-1);
    http.reset();
  }

  // A connection of libcups's to the looked-up addresses. libcups would make its TLS
  // handshakes inside the connect and again on its own after some answers, on sockets nothing
  // watches: here it connects in the clear first, the socket is watched, and only then is the
  // connection upgraded on that socket when the configuration wants encryption. A server that
  // wants TLS from the first byte (Encryption Always, port 443) has its handshake made by
  // libcups inside the connect, bounded by the timeout callback.
  std::expected<void, LinkError> connect() {
    drop();
    const bool always = encryption == HTTP_ENCRYPTION_ALWAYS || port == 443;
    Http made(httpConnect2(server.c_str(), port, addresses.get(), AF_UNSPEC,
                           always ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1, 0,
                           nullptr));
    if (!made) {
      return std::unexpected(
          LinkError{LinkError::Kind::NoConnection, fmt::format("no connection to {}", server)});
    }
    httpSetTimeout(made.get(), kWaitSlice, still_time, &deadline);
    if (httpReconnect2(made.get(), left_ms(deadline), nullptr) != 0) {
      if (late()) return std::unexpected(late_error("connecting to " + server));
      return std::unexpected(LinkError{
          LinkError::Kind::NoConnection,
          fmt::format("no connection to {} ({})", server, os_text(httpError(made.get())))});
    }
    watch.watch(httpGetFd(made.get()));
    if (encryption == HTTP_ENCRYPTION_REQUIRED && !httpIsEncrypted(made.get())) {
      if (httpEncryption(made.get(), HTTP_ENCRYPTION_REQUIRED) != 0 ||
          !httpIsEncrypted(made.get())) {
        watch.watch(-1);
        if (late()) return std::unexpected(late_error("making the connection encrypted"));
        const char* why = cupsLastErrorString();
        return std::unexpected(LinkError{
            LinkError::Kind::NoConnection,
            fmt::format("no encrypted connection to {} ({})", server,
                        why != nullptr && *why != '\0' ? why : "the server does not encrypt")});
      }
    }
    http = std::move(made);
    return {};
  }
};

HttpLink::HttpLink(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpLink::HttpLink(HttpLink&&) noexcept = default;
HttpLink& HttpLink::operator=(HttpLink&&) noexcept = default;
HttpLink::~HttpLink() {
  if (state_) state_->drop();
}

std::expected<HttpLink, LinkError> HttpLink::open(Clock::time_point deadline) {
  // cupsServer() reads CUPS_SERVER and the client configuration, as lp does ("host:port" sets
  // ippPort() too, "Encryption" cupsEncryption()); libcups keeps the first answer for the
  // thread's life, so it is told to read the server again.
  cupsSetServer(nullptr);
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>(cupsServer(), ippPort(), cupsEncryption(), deadline);
  } catch (const std::system_error& error) {
    return std::unexpected(
        LinkError{LinkError::Kind::NoConnection,
                  fmt::format("no thread to watch the connection: {}", error.what())});
  }
  auto addresses = look_up(state->server, state->port, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  state->addresses = std::move(*addresses);
  if (auto connected = state->connect(); !connected) return std::unexpected(connected.error());
  return HttpLink(std::move(state));
}

const std::string& HttpLink::server() const { return state_->server; }

std::optional<sockaddr_storage> HttpLink::local_address() const {
  if (!state_->http) return std::nullopt;
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  const int fd = httpGetFd(state_->http.get());
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return std::nullopt;
  }
  return local;
}

std::expected<int, LinkError> HttpLink::post(ipp_t* request, AnswerBody& body,
                                             const std::string& resource) {
  return exchange(request, resource, body);
}

std::expected<int, LinkError> HttpLink::get(const std::string& resource, AnswerBody& body) {
  return exchange(nullptr, resource, body);
}

std::expected<int, LinkError> HttpLink::exchange(ipp_t* request, const std::string& resource,
                                                 AnswerBody& body) {
  State& s = *state_;
  bool upgraded = false;
  for (int attempt = 0;; ++attempt) {
    const bool fresh = !s.http;
    if (fresh) {
      if (s.late()) return std::unexpected(s.late_error("before asking"));
      if (auto connected = s.connect(); !connected) return std::unexpected(connected.error());
    }
    http_t* http = s.http.get();
    // The fields libcups keeps for the next request, with the Host it sends for this server;
    // no Authorization: nothing here ever authenticates.
    httpClearFields(http);
    bool sent;
    if (request != nullptr) {
      httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
      httpSetLength(http, ippLength(request));
      sent = httpPost(http, resource.c_str()) == 0;
      if (sent) {
        ippSetState(request, IPP_STATE_IDLE);
        for (ipp_state_t state = IPP_STATE_IDLE; sent && state != IPP_STATE_DATA;) {
          state = ippWrite(http, request);
          sent = state != IPP_STATE_ERROR;
        }
      }
    } else {
      sent = httpGet(http, resource.c_str()) == 0;
    }
    http_status_t status = HTTP_STATUS_ERROR;
    if (sent) {
      // An interim "100 Continue" is read past; "nothing to update" would read as one too.
      do {
        status = httpUpdate(http);
      } while (status == HTTP_STATUS_CONTINUE && httpGetState(http) != HTTP_STATE_WAITING &&
               !s.late());
    }
    if (status == HTTP_STATUS_ERROR || status == HTTP_STATUS_CONTINUE) {
      const int error = httpError(http);
      s.drop();
      if (s.late()) return std::unexpected(s.late_error("waiting for the answer"));
      // A kept connection the server closed while idle: once more on a new one.
      if (!fresh && attempt == 0) continue;
      return std::unexpected(LinkError{LinkError::Kind::Lost,
                                       fmt::format("{} broke off ({})", s.server, os_text(error))});
    }
    if (status == HTTP_STATUS_UPGRADE_REQUIRED && !upgraded) {
      // The server wants TLS: as libcups does, a new connection, upgraded, and the same again.
      upgraded = true;
      s.encryption = HTTP_ENCRYPTION_REQUIRED;
      s.drop();
      continue;
    }
    if (status != HTTP_STATUS_OK) {
      // The body of a refusal or a redirect is not read; the connection is not used again
      // (libcups would make it again on its own, outside the deadline).
      s.drop();
      return static_cast<int>(status);
    }

    // A body without a length and without chunks runs to the server's close.
    const char* length = httpGetField(http, HTTP_FIELD_CONTENT_LENGTH);
    const bool to_close = !httpIsChunked(http) && (length == nullptr || *length == '\0');
    std::array<char, 32 * 1024> buffer;
    for (;;) {
      const ssize_t got = httpRead2(http, buffer.data(), buffer.size());
      if (got > 0) {
        const auto step = body.take({buffer.data(), static_cast<std::size_t>(got)});
        if (step == AnswerBody::Step::More) continue;
        // Enough read, or too much: the rest is left unread on a connection not used again.
        s.drop();
        if (step == AnswerBody::Step::Enough) return static_cast<int>(status);
        return std::unexpected(
            LinkError{LinkError::Kind::TooLarge,
                      fmt::format("the answer is larger than {} KB", body.bound() / 1024)});
      }
      // libcups ends a read alike for the body's end, a quiet wait's end and a cut chunk:
      // past the deadline nothing read counts, and a body is whole only without an error.
      const int error = httpError(http);
      if (s.late()) {
        s.drop();
        return std::unexpected(s.late_error("reading the answer"));
      }
      const bool whole =
          got == 0 && ((error == 0 && (httpGetState(http) == HTTP_STATE_WAITING ||
                                       (!httpIsChunked(http) && httpGetRemaining(http) == 0))) ||
                       (to_close && error == EPIPE));
      if (whole) break;
      s.drop();
      return std::unexpected(LinkError{
          LinkError::Kind::Lost,
          fmt::format("{} broke off before the answer was whole ({})", s.server, os_text(error))});
    }
    const char* connection = httpGetField(http, HTTP_FIELD_CONNECTION);
    if (to_close || httpGetVersion(http) < HTTP_VERSION_1_1 ||
        (connection != nullptr && strcasestr(connection, "close") != nullptr)) {
      s.drop();
    }
    return static_cast<int>(status);
  }
}

}  // namespace pellora::printer
