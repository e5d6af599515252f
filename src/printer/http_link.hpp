#pragma once
// One connection to the print server `lp` uses, through libcups's own HTTP layer: the server
// named by CUPS_SERVER or the client configuration (a local socket, a host name, an IPv4 or
// IPv6 address), the Host field the scheduler accepts for each way of naming it, TLS when the
// client configuration asks for it or the server demands it (HTTP 426). Every step of it is
// bounded by one point on the clock.
//
// Where libcups would wait without end, the bound is kept around it: a name lookup runs on a
// helper thread that the caller stops waiting for at the deadline; libcups's waits for data end
// there through its timeout callback; and a server that keeps sending a byte at a time (libcups
// reads on as long as bytes come) has the socket shut under it at the deadline by a watch of
// the connection's own. A redirect is an answer like any other, never followed; no password is
// ever asked or sent.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "printer/ipp_wire.hpp"

typedef struct _ipp_s ipp_t;

namespace pellora::printer {

struct LinkError {
  enum class Kind {
    Late,          // the deadline passed first
    NoConnection,  // the server could not be reached (the text says why)
    Lost,          // the connection broke before the answer was whole
    TooLarge,      // the body passed its bound: what was read is a part only
  };
  Kind kind;
  std::string detail;
};

class HttpLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the server lp would use now (read afresh: the long-lived window follows a
  // changed configuration as each lp it starts does), within the deadline.
  static std::expected<HttpLink, LinkError> open(Clock::time_point deadline);

  HttpLink(HttpLink&&) noexcept;
  HttpLink& operator=(HttpLink&&) noexcept;
  ~HttpLink();

  // The server as libcups names it ("/run/cups/cups.sock", "print-server.local", "[::1]").
  const std::string& server() const;

  // One request and its answer: an IPP request POSTed to the scheduler (to "/" or a queue's own
  // resource, where that queue's rules apply), or a GET of one of its
  // resources. Gives the answer's HTTP status; the body of a 200 answer goes to `body` within
  // its bound (any other answer's body is not read). A connection the server closed while idle
  // is made again once; a 426 makes it again encrypted and asks again.
  std::expected<int, LinkError> post(ipp_t* request, AnswerBody& body,
                                     const std::string& resource = "/");
  std::expected<int, LinkError> get(const std::string& resource, AnswerBody& body);

  // This end of the connection, as the server sees it coming (none when it is not connected).
  std::optional<sockaddr_storage> local_address() const;

 private:
  struct State;
  explicit HttpLink(std::unique_ptr<State> state);
  std::expected<int, LinkError> exchange(ipp_t* request, const std::string& resource,
                                         AnswerBody& body);

  std::unique_ptr<State> state_;
};

}  // namespace pellora::printer
