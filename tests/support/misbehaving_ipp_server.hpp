#pragma once
// A print server on the loopback that answers the program's own questions badly, in one of the
// ways a real server can (a redirect to itself, a trickle, a gigabyte, a body without end, huge
// or deeply nested answers, a password demand, a PPD too long), and passes everything else on
// to a real scheduler, so that `lp` and `lpstat` work through it as through the scheduler.
//
//   auto cups = CupsServer::start();
//   auto server = MisbehavingIppServer::start((*cups)->socket_path());
//   ::setenv("CUPS_SERVER", (*server)->address().c_str(), 1);   // and the program's
//   (*server)->misbehave(Misbehaviour::RedirectToItself);
//
// The program's own questions are the ones lp never asks: Get-Printer-Attributes for the fit
// check's or the health's attributes, Get-Jobs, Get-Job-Attributes, Cancel-Job and a queue's
// PPD. A connection that starts with any other request is joined byte for byte to the
// scheduler. What a bad answer streams (a gigabyte, chunks without end) is made as it is sent,
// never held whole. Create it on the test's own thread; destroying it ends every connection.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.hpp"

namespace pellora::test_support {

enum class Misbehaviour {
  None,                  // everything passed on: a sane server
  RedirectToItself,      // HTTP 301 to its own address
  Trickle,               // the real answer, one byte every 50 ms
  Gigabyte,              // an answer of 1 GB
  EndlessChunks,         // a chunked answer that never ends
  HugeStrings,           // a whole answer of 10 MB of strings
  ManySizes,             // a whole answer with 100 000 label sizes
  NestedCollections,     // a whole answer nesting 10 000 collections
  Password,              // HTTP 401 with WWW-Authenticate
  PpdPastFourMegabytes,  // attributes passed on; the PPD's *HWMargins after 5 MB of comments
};

const char* name_of(Misbehaviour misbehaviour);

class MisbehavingIppServer {
 public:
  static std::expected<std::unique_ptr<MisbehavingIppServer>, std::string> start(
      std::filesystem::path scheduler_socket);
  ~MisbehavingIppServer();
  MisbehavingIppServer(const MisbehavingIppServer&) = delete;
  MisbehavingIppServer& operator=(const MisbehavingIppServer&) = delete;

  // "127.0.0.1:PORT", for CUPS_SERVER.
  std::string address() const;
  void misbehave(Misbehaviour how) { how_.store(how); }
  // The program's own requests seen so far, and the ones answered badly.
  std::size_t own_requests() const { return own_.load(); }
  std::size_t bad_answers() const { return bad_.load(); }
  // The first line of each request seen, with its IPP operation, for failure messages.
  std::string requests_seen() const;

 private:
  MisbehavingIppServer() = default;
  void accept_loop();
  void serve(platform::UniqueFd client);

  std::filesystem::path scheduler_;
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<Misbehaviour> how_{Misbehaviour::None};
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> own_{0};
  std::atomic<std::size_t> bad_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  // Connections are served on threads of their own, which end on their own (a client that
  // reconnects in a loop makes thousands); the server waits for them when it ends.
  std::atomic<int> serving_{0};
  std::thread acceptor_;
};

}  // namespace pellora::test_support
