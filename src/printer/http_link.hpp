#pragma once
// One plain HTTP connection to a print server (its local socket, or a host and port), every
// step of it bounded by one point on the clock: connecting, writing the request, reading the
// answer. libcups's own connection waits without end on a server that keeps sending, follows
// redirects and asks for passwords; this one does none of that.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "printer/ipp_wire.hpp"

namespace pellora::printer {

class HttpLink {
 public:
  using Clock = std::chrono::steady_clock;

  // `server` is a socket path (starting with "/") or a host name or address; `port` is used
  // for the latter.
  static std::expected<HttpLink, std::string> connect(const std::string& server, int port,
                                                      Clock::time_point deadline);

  enum class Outcome {
    Answered,  // the reader is Done or Failed: see the reader
    Late,      // the deadline passed first
    Lost,      // the connection broke (the text says how)
  };
  // Writes `request` (head and body) and feeds the answer to `reader` until it is Done or
  // Failed, the server closes, or the deadline passes.
  Outcome exchange(std::string_view request, HttpAnswerReader& reader, Clock::time_point deadline,
                   std::string& why);

  // The connected socket, for asking which end the server sees.
  int fd() const { return fd_.get(); }

 private:
  explicit HttpLink(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  platform::UniqueFd fd_;
};

}  // namespace pellora::printer
