/*
 * Stands on a loopback port in front of a print scheduler's Unix socket and spoils chosen answers.
 * One thread accepts clients and gives each a detached thread, which reads a request and decides:
 * requests that are not the program's own have their connection joined to the scheduler byte for
 * byte, while own requests get the scheduler's real answer or a bad one, as the current
 * misbehaviour says. Bad bodies are described as repeated pieces and produced while sending. The
 * threads share a stop flag, counters and a locked request log; the destructor raises the flag and
 * waits until every connection thread is done.
 */
#include "misbehaving_ipp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace pellora::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- bytes on sockets, each wait in slices so that the server can stop ---------------------

bool wait_ready(int fd, short events, const std::atomic<bool>& stopping, Clock::time_point until) {
  // False means stopping, the deadline passed or poll failed, and callers treat all three as the
  // end. An interrupted poll is tried again. Polling at most 100 ms at a time bounds how long a
  // raised stop flag goes unseen here.
  while (!stopping.load() && Clock::now() < until) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, 100);
    // A hangup or socket error also counts as ready; the read or send that follows then reports
    // it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool write_all(int fd, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
    // The 30 seconds start afresh for each send, so a slow client is kept as long as it goes on
    // taking some bytes.
    if (!wait_ready(fd, POLLOUT, stopping, Clock::now() + 30s)) return false;
    // Without MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE and could kill
    // the whole test process; this way send just fails.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is there (waiting up to `wait`); false at the end or on an error.
bool read_some(int fd, std::string& into, const std::atomic<bool>& stopping,
               std::chrono::milliseconds wait) {
  if (!wait_ready(fd, POLLIN, stopping, Clock::now() + wait)) return false;
  char buffer[65536];
  // A single read of at most 64 KiB, appended to what is there; callers loop until they have what
  // they need.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

platform::UniqueFd connect_unix(const std::filesystem::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field, so the zero from the initialisation stays as
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // An empty descriptor stands for failure; callers test it with valid().
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// --- one request ----------------------------------------------------------------------------

struct Request {
  std::string head;  // up to and with the blank line
  std::string body;
  std::string method, path;
  // Stays -1 for other methods and for a POST whose body is under 4 bytes.
  int operation = -1;  // the IPP operation of a POST
};

std::string lower(std::string text) {
  // Through unsigned char, because tolower is undefined for the negative values a plain char can
  // have.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::size_t> content_length(const std::string& head) {
  const std::string low = lower(head);
  // The leading newline ties the name to the start of a line, so "X-Content-Length:" does not
  // match. The 16 added below is the length of this search text, and stoul skips the space before
  // the number.
  const auto at = low.find("\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return std::stoul(low.substr(at + 16));
}

// The next request from `pending` plus what the client sends: its head, and its body when it
// is sized (the program's own and every request libcups sends first are). With `consume`
// false the body stays in `pending` too, to be passed on as it came.
std::optional<Request> read_request(int fd, std::string& pending, const std::atomic<bool>& stopping,
                                    bool consume) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    // A head may grow to about 64 KiB; beyond that, or after 30 seconds without data, the request
    // is given up.
    if (pending.size() > 65536 || !read_some(fd, pending, stopping, 30s)) return std::nullopt;
  }
  Request r;
  r.head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  const auto space = r.head.find(' ');
  r.method = r.head.substr(0, space);
  // The part between the first two spaces: "POST /printers/a HTTP/1.1" gives "/printers/a".
  r.path = r.head.substr(space + 1, r.head.find(' ', space + 1) - space - 1);
  // A request without a stated length counts as having no body, so bytes of a chunked one stay in
  // `pending`. Stated lengths above 1 MiB are refused.
  const std::size_t length = content_length(r.head).value_or(0);
  if (length > (std::size_t{1} << 20)) return std::nullopt;
  while (pending.size() < length) {
    if (!read_some(fd, pending, stopping, 30s)) return std::nullopt;
  }
  // Takes exactly the stated length, since `pending` may already hold the start of the next
  // request.
  r.body = pending.substr(0, length);
  if (consume) pending.erase(0, length);
  if (r.method == "POST" && r.body.size() >= 4) {
    // An IPP message opens with two version bytes, then the operation, high byte first: 00 0b is
    // 0x000b. The casts keep bytes of 0x80 and above from turning negative.
    r.operation =
        (static_cast<unsigned char>(r.body[2]) << 8) | static_cast<unsigned char>(r.body[3]);
  }
  return r;
}

// Whether lp never asks this: the fit check's and the health's questions, the window's
// questions about jobs, a queue's PPD, lpstat's list of printers.
bool is_own(const Request& r) {
  if (r.method == "GET") return r.path.ends_with(".ppd");
  switch (r.operation) {
    case 0x0008:  // Cancel-Job
    case 0x0009:  // Get-Job-Attributes
    case 0x000A:  // Get-Jobs
    case 0x4002:  // CUPS-Get-Printers
      return true;
    case 0x000B:  // Get-Printer-Attributes: lp asks one too, but never for these
      // Searching the raw body works because IPP carries attribute names as plain text.
      return r.body.find("media-col-database") != std::string::npos ||
             r.body.find("printer-state-message") != std::string::npos;
    default:
      return false;
  }
}

// The scheduler's answer to one request, whole: asked with "Connection: close" so that it ends
// where the scheduler closes.
std::optional<std::string> ask_scheduler(const std::filesystem::path& socket, const Request& r,
                                         const std::atomic<bool>& stopping) {
  auto scheduler = connect_unix(socket);
  if (!scheduler.valid()) return std::nullopt;
  std::string head = r.head;
  // The head ends in an empty line, so two bytes before its end is just after the last header's
  // line break, where one more header fits.
  head.insert(head.size() - 2, "Connection: close\r\n");
  if (!write_all(scheduler.get(), head + r.body, stopping)) return std::nullopt;
  std::string answer;
  // Collects until the scheduler closes, or until 10 seconds pass without data. Without the added
  // header it might keep the connection open and each answer would cost that wait.
  while (read_some(scheduler.get(), answer, stopping, 10s)) {
  }
  // An interim "100 Continue" is not passed on: the request was sent whole.
  while (answer.starts_with("HTTP/1.1 100")) answer.erase(0, answer.find("\r\n\r\n") + 4);
  // No value covers a scheduler that cannot be reached, a request that could not be sent and an
  // empty answer alike.
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Joins two connections byte for byte until either side ends.
void join(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[65536];
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hangup included: the read then returns 0 and the join ends.
      // After a timeout or an interrupted poll both entries are 0 and nothing is read.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // 1 - i is the other side, so one loop body serves both directions.
      if (n <= 0 || !write_all(fds[1 - i].fd, {buffer, static_cast<std::size_t>(n)}, stopping)) {
        return;
      }
    }
  }
}

// --- bad answers, made as they are sent -----------------------------------------------------

std::string two(std::size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n & 0xff)}; }

// One IPP attribute: tag, two-byte name length, name, two-byte value length, value. value(0x21,
// "", integer(5080)) gives 21 00 00 00 04 00 00 13 d8. An empty name makes it a further value of
// the attribute before it. Name and data must each stay below 65536 bytes, or the length no longer
// fits.
std::string value(char tag, std::string_view name, std::string_view data) {
  return std::string(1, tag) + two(name.size()) + std::string(name) + two(data.size()) +
         std::string(data);
}

std::string integer(std::int32_t v) {
  // Converted to unsigned first, so the shifts simply take the bytes, highest first.
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
          static_cast<char>(u)};
}

std::string member(std::string_view name, std::int32_t v) {
  // Inside a collection a member's name travels as the value of a nameless 0x4a entry, and its own
  // value follows in a second nameless entry.
  return value(0x4a, "", name) + value(0x21, "", integer(v));
}

// The answer's start: status successful-ok, the request's id, the operation group and a healthy
// printer's state.
std::string ipp_start(const Request& r) {
  // The explicit length is needed because the text contains zero bytes, which would otherwise end
  // it after 02.
  std::string out("\x02\x00\x00\x00", 4);
  // Echoes bytes 4 to 7 of the request, its id, so the client can match the answer to its
  // question; a shorter body gets id 1.
  out += r.body.size() >= 8 ? r.body.substr(4, 4) : std::string("\0\0\0\1", 4);
  out += '\x01';
  out += value(0x47, "attributes-charset", "utf-8");
  out += value(0x48, "attributes-natural-language", "en");
  // Opens the printer group. It is left open: bad_body adds its attributes to this group and
  // closes it with the end tag 03.
  out += '\x04';
  out += value(0x23, "printer-state", integer(3));
  out += value(0x22, "printer-is-accepting-jobs", std::string(1, '\x01'));
  return out;
}

// A body as pieces, each sent `count` times: never whole in memory.
struct Body {
  std::vector<std::pair<std::string, std::uint64_t>> pieces;
  std::uint64_t size() const {
    std::uint64_t total = 0;
    // Added up from the counts without building the body; stream needs the total for
    // Content-Length before it sends anything.
    for (const auto& [bytes, count] : pieces) total += bytes.size() * count;
    return total;
  }
};

Body bad_body(Misbehaviour how, const Request& r) {
  const std::string start = ipp_start(r);
  const std::string text(32000, 's');
  switch (how) {
    case Misbehaviour::Gigabyte:
    case Misbehaviour::EndlessChunks: {
      // Nameless, so each copy adds one more value to printer-info. A copy is 32005 bytes, and
      // 33549 of them come to just under 2^30.
      const std::string more = value(0x41, "", text);
      return {{{start + value(0x41, "printer-info", text), 1},
               {more, (std::uint64_t{1} << 30) / more.size()},
               {"\x03", 1}}};
    }
    case Misbehaviour::HugeStrings:
      return {{{start + value(0x41, "printer-state-message", text), 1},
               {value(0x41, "", text), 320},
               {"\x03", 1}}};
    case Misbehaviour::ManySizes: {
      // One nameless media-col value: an outer collection holding media-size, itself a collection
      // of two dimensions, and four margins. Each 0x34 entry is matched by a 0x37 entry.
      const std::string size = value(0x34, "", "") + value(0x4a, "", "media-size") +
                               value(0x34, "", "") + member("x-dimension", 5080) +
                               member("y-dimension", 2540) + value(0x37, "", "") +
                               member("media-left-margin", 100) +
                               member("media-right-margin", 100) + member("media-top-margin", 100) +
                               member("media-bottom-margin", 100) + value(0x37, "", "");
      // The first size must carry the attribute's name. substr(3) drops the tag and the empty name
      // length, which are replaced by the same tag, the length 18 and the 18 letters of the name.
      // With the 99,999 nameless copies that makes 100,000 sizes.
      return {{{start + "\x34" + two(18) + "media-col-database" + size.substr(3), 1},
               {size, 99'999},
               {"\x03", 1}}};
    }
    case Misbehaviour::NestedCollections:
      // The named collection and 9,999 inner ones make 10,000 opened, and 10,000 end entries close
      // them: the nesting is deep but balanced.
      return {{{start + value(0x34, "media-col-database", ""), 1},
               {value(0x4a, "", "media-size") + value(0x34, "", ""), 9'999},
               {value(0x37, "", ""), 10'000},
               {"\x03", 1}}};
    case Misbehaviour::PpdPastFourMegabytes:
      // Each filler line is 80 bytes, so 5 MiB of them are 65,536 lines, and the margins line
      // comes only after all of it.
      return {{{"*PPD-Adobe: \"4.3\"\n", 1},
               {"*% " + std::string(76, '-') + "\n", (std::uint64_t{5} << 20) / 80},
               {"*HWMargins: 4.32 8.40 4.32 8.4\n*% end\n", 1}}};
    // The remaining kinds are answered in serve itself and need no body from here.
    default:
      return {};
  }
}

// Sends `body` as it is made: sized, or in chunks without end.
void stream(int fd, const Body& body, bool chunked, const std::atomic<bool>& stopping) {
  std::string out = chunked ? "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n"
                            : "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
                              "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n";
  // Gathers small pieces until at least 64 KiB are waiting, so that short ones do not each cost a
  // send. The response head is already in `out` and leaves with the first batch.
  const auto flush = [&] {
    if (out.size() < 65536) return true;
    const bool sent = write_all(fd, out, stopping);
    out.clear();
    return sent;
  };
  const auto put = [&](const std::string& bytes) {
    if (chunked) {
      char size[32];
      // A chunk is its size in hex, a line break, the bytes and another line break: a piece of
      // 32005 bytes starts with 7d05.
      std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
      out += size;
      out += bytes;
      out += "\r\n";
    } else {
      out += bytes;
    }
    return flush();
  };
  // A sized body is sent once. A chunked one starts over each time and never gets the zero-length
  // chunk that would end it, so only a failed write or the stop flag ends the loop.
  do {
    for (const auto& [bytes, count] : body.pieces) {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!put(bytes)) return;
      }
    }
  } while (chunked && !stopping.load());
  // Sends the last batch, which was too small for flush; a short sized body leaves entirely here.
  write_all(fd, out, stopping);
}

}  // namespace

const char* name_of(Misbehaviour how) {
  switch (how) {
    case Misbehaviour::None:
      return "sane";
    case Misbehaviour::RedirectToItself:
      return "301 to itself";
    case Misbehaviour::Trickle:
      return "one byte every 50 ms";
    case Misbehaviour::Gigabyte:
      return "1 GB body";
    case Misbehaviour::EndlessChunks:
      return "endless chunked body";
    case Misbehaviour::HugeStrings:
      return "10 MB of strings";
    case Misbehaviour::ManySizes:
      return "100 000 label sizes";
    case Misbehaviour::NestedCollections:
      return "10 000 nested collections";
    case Misbehaviour::Password:
      return "401 asking for a password";
    case Misbehaviour::PpdPastFourMegabytes:
      return "*HWMargins past 4 MB of PPD";
  }
  return "?";
}

std::expected<std::unique_ptr<MisbehavingIppServer>, std::string> MisbehavingIppServer::start(
    std::filesystem::path scheduler_socket) {
  std::unique_ptr<MisbehavingIppServer> server(new MisbehavingIppServer());
  server->scheduler_ = std::move(scheduler_socket);
  server->listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in `address` is still 0, so the kernel picks a free one, and getsockname reads it
  // back. Servers running side by side thus do not collide.
  if (::bind(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(server->listener_.get(), 64) != 0 ||
      ::getsockname(server->listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::unexpected(std::string("cannot listen: ") + std::strerror(errno));
  }
  server->port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listener at once. The raw pointer stays good when the
  // unique_ptr is handed to the caller, because the object itself does not move.
  server->acceptor_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

MisbehavingIppServer::~MisbehavingIppServer() {
  stopping_.store(true);
  // The acceptor goes first: once it has ended, no new connection can be counted and `serving_`
  // can only fall.
  if (acceptor_.joinable()) acceptor_.join();
  // Every wait of a connection looks at `stopping_` at least every 100 ms.
  while (serving_.load() > 0) std::this_thread::sleep_for(10ms);
}

std::string MisbehavingIppServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string MisbehavingIppServer::requests_seen() const {
  // Connection threads may add lines while a test reads them.
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& line : seen_) out += line + "\n";
  return out;
}

void MisbehavingIppServer::accept_loop() {
  while (!stopping_.load()) {
    // Running out of time here is normal and only leads back to the check of the stop flag.
    if (!wait_ready(listener_.get(), POLLIN, stopping_, Clock::now() + 1s)) continue;
    platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    if (!client.valid()) continue;
    // Counted before the thread exists; counting inside it would let the destructor see zero while
    // a thread is about to start.
    ++serving_;
    try {
      std::thread([this, fd = client.get()] {
        // The thread's own UniqueFd closes the socket when serve returns. The count goes down only
        // afterwards, as the last use of `this`, because the destructor may finish as soon as it
        // reads zero.
        serve(platform::UniqueFd(fd));
        --serving_;
      }).detach();
      // Given up only once the thread exists. If starting it throws, `client` still owns the
      // socket and closes it.
      client.release();
    } catch (const std::system_error&) {
      --serving_;  // no thread to be had: this client is turned away
    }
  }
}

void MisbehavingIppServer::serve(platform::UniqueFd client) {
  std::string pending;
  for (bool first = true; !stopping_.load(); first = false) {
    // The body is left in `pending`, so a request that turns out not to be the program's own can
    // be passed on with everything received after its head.
    auto peek = read_request(client.get(), pending, stopping_, false);
    if (!peek) return;
    {
      std::lock_guard lock(mutex_);
      char operation[16];
      // A request without an operation has -1, which prints as 0xffffffff; at 14 characters the
      // text still fits the buffer.
      std::snprintf(operation, sizeof operation, " op 0x%04x", peek->operation);
      seen_.push_back(peek->head.substr(0, peek->head.find('\r')) + operation);
    }
    if (!is_own(*peek)) {
      if (!first) return;  // a connection of lp's is joined from its first request
      auto scheduler = connect_unix(scheduler_);
      // `pending` holds the body and whatever came after it; sending only the parsed body would
      // lose those later bytes.
      if (!scheduler.valid() || !write_all(scheduler.get(), peek->head + pending, stopping_))
        return;
      join(client.get(), scheduler.get(), stopping_);
      return;
    }
    Request request = std::move(*peek);
    // The request is the program's own, so its body is dropped here; otherwise the next round
    // would read it as a new head.
    pending.erase(0, request.body.size());
    ++own_;
    // As a real server does: libcups reads the final answer's head only after this one.
    if (lower(request.head).find("expect: 100-continue") != std::string::npos &&
        !write_all(client.get(), "HTTP/1.1 100 Continue\r\n\r\n", stopping_)) {
      return;
    }
    const Misbehaviour how = how_.load();
    const bool ppd = request.method == "GET";
    // The PPD misbehaviour spoils only GET requests; IPP questions still get the scheduler's
    // answer, so the client can get as far as asking for the PPD.
    if (how == Misbehaviour::None || (how == Misbehaviour::PpdPastFourMegabytes && !ppd)) {
      auto answer = ask_scheduler(scheduler_, request, stopping_);
      if (!answer || !write_all(client.get(), *answer, stopping_)) return;
      // The scheduler closed after its answer; the client may go on on this connection.
      continue;
    }
    // Counts spoiled answers only, while `own_` above counts all of the program's own requests, so
    // `bad_` does not exceed it.
    ++bad_;
    switch (how) {
      case Misbehaviour::RedirectToItself:
        // The target is the same address and path, so a client that follows it arrives here again
        // and gets the same answer, raising both counters each time.
        if (!write_all(client.get(),
                       "HTTP/1.1 301 Moved Permanently\r\nLocation: http://" + address() +
                           request.path + "\r\nContent-Length: 0\r\n\r\n",
                       stopping_)) {
          return;
        }
        // In this switch, continue keeps the connection for the next request and return closes it.
        continue;
      case Misbehaviour::Password:
        if (!write_all(client.get(),
                       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"CUPS\"\r\n"
                       "Content-Length: 0\r\n\r\n",
                       stopping_)) {
          return;
        }
        continue;
      case Misbehaviour::Trickle: {
        auto answer = ask_scheduler(scheduler_, request, stopping_);
        if (!answer) return;
        // The bytes are the scheduler's real answer, only slow: 1,000 of them take at least 50
        // seconds. The flag is checked after each pause so that stopping need not wait for the
        // rest.
        for (char byte : *answer) {
          if (!write_all(client.get(), std::string_view(&byte, 1), stopping_)) return;
          std::this_thread::sleep_for(50ms);
          if (stopping_.load()) return;
        }
        continue;
      }
      case Misbehaviour::EndlessChunks:
        // The response has no end, so no further request can follow on this connection.
        stream(client.get(), bad_body(how, request), true, stopping_);
        return;
      default:
        // The large sized bodies all come here; the connection is closed afterwards, whether or
        // not the client read everything.
        stream(client.get(), bad_body(how, request), false, stopping_);
        return;
    }
  }
}

}  // namespace pellora::test_support
