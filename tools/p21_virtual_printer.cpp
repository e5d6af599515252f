/*
 * Plays the printer's side of a connection from a script of replies. serve() appends each received
 * chunk to the session's record and to a pending buffer, from which interpret() removes complete
 * commands at the front, leaving a partial one for the next chunk. Status queries take the
 * script's steps in order, pictures are skipped by their size, and PRINT lines add to the label
 * count. The position in the script lives in serve(), so each connection starts it afresh.
 */
#include "p21_virtual_printer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>

#include "p21/encoding.hpp"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace pellora::tools {
namespace {

constexpr std::string_view kBitmap = "BITMAP ";
constexpr std::string_view kPrint = "PRINT ";

bool starts_with(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return bytes.size() >= text.size() &&
         std::equal(text.begin(), text.end(), bytes.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// True while `bytes` could still grow into `text`.
bool could_become(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return bytes.size() < text.size() &&
         std::equal(bytes.begin(), bytes.end(), text.begin(),
                    [](std::uint8_t b, char c) { return static_cast<std::uint8_t>(c) == b; });
}

// The whole text must be a decimal number that fits: empty text, "12 " and an overflowing value
// all give nullopt.
std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> find_line_end(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    if (bytes[i] == '\r' && bytes[i + 1] == '\n') return i;
  }
  return std::nullopt;
}

void send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the client is gone; what it does not read it does not need
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<std::vector<ScriptStep>, std::string> parse_reply_script(std::string_view text) {
  std::vector<ScriptStep> steps;
  // "ready,hangup" gives the word ready and leaves hangup for a last round without a comma. An
  // empty word, as after a trailing comma, is an unknown reply.
  for (bool more = true; more;) {
    const std::size_t comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) text.remove_prefix(comma + 1);

    using Kind = ScriptStep::Kind;
    if (word == "ready") {
      steps.push_back({Kind::Reply, 0x00});
    } else if (word == "lid-open") {
      steps.push_back({Kind::Reply, 0x01});
    } else if (word == "no-roll") {
      steps.push_back({Kind::Reply, 0x04});
    } else if (word == "busy") {
      steps.push_back({Kind::Reply, 0x20});
    } else if (word == "silent") {
      steps.push_back({Kind::Silent, 0});
    } else if (word == "hangup") {
      steps.push_back({Kind::HangUp, 0});
    } else if (word.starts_with("byte:")) {
      const auto value = parse_count(word.substr(5));
      if (!value || *value > 255)
        return std::unexpected("invalid status byte in \"" + std::string(word) + "\"");
      steps.push_back({Kind::Reply, static_cast<std::uint8_t>(*value)});
    } else {
      return std::unexpected("unknown reply \"" + std::string(word) +
                             "\" (ready, lid-open, no-roll, busy, byte:N, silent, hangup)");
    }
  }
  return steps;
}

VirtualPrinter::VirtualPrinter(std::vector<ScriptStep> script) : script_(std::move(script)) {}

const ScriptStep& VirtualPrinter::step(std::size_t index) const {
  static const ScriptStep kReady{};
  if (script_.empty()) return kReady;
  // Past the end the last step repeats: with two steps, index 5 gives step 1.
  return script_[std::min(index, script_.size() - 1)];
}

Session VirtualPrinter::serve(platform::UniqueFd connection) {
  Session session;
  std::vector<std::uint8_t> pending;
  std::size_t next_step = 0;
  bool hung_up = false;

  // Answers one status query; false once the connection is given up.
  auto answer_query = [&]() {
    ++session.status_queries;
    const ScriptStep& current = step(next_step++);
    if (current.kind == ScriptStep::Kind::HangUp) return false;
    // Looks one step ahead: with ready,hangup the first query is answered and the connection given
    // up right after, without waiting for a second query.
    const bool hang_up_after =
        next_step < script_.size() && script_[next_step].kind == ScriptStep::Kind::HangUp;
    // Reading is shut before the reply goes out, so a client that sends on after seeing the reply
    // already finds the connection closed to it.
    if (hang_up_after) ::shutdown(connection.get(), SHUT_RD);
    if (current.kind == ScriptStep::Kind::Reply) {
      const std::uint8_t reply[] = {current.status, 0x0D, 0x0A};
      send_all(connection.get(), reply, sizeof reply);
    }
    return !hang_up_after;
  };

  // Consumes every complete command at the front of `pending`; false to hang up.
  auto interpret = [&]() {
    for (;;) {
      if (pending.empty()) return true;
      if (pending.front() == p21::STATUS_QUERY.front()) {
        if (pending.size() < p21::STATUS_QUERY.size()) return true;
        if (std::equal(p21::STATUS_QUERY.begin(), p21::STATUS_QUERY.end(), pending.begin())) {
          pending.erase(pending.begin(), pending.begin() + p21::STATUS_QUERY.size());
          if (!answer_query()) return false;
        } else {
          // Only one byte goes, so a query starting right behind it is still found.
          pending.erase(pending.begin());  // an escape this printer does not know
        }
        continue;
      }
      if (could_become(pending, kBitmap)) return true;
      if (starts_with(pending, kBitmap)) {
        // BITMAP x,y,width-bytes,height,mode, then width * height bytes with no separator.
        std::vector<std::size_t> commas;
        // Stops at the fifth comma, since the dots that follow may hold comma bytes, and at a line
        // feed, since the header then ended too soon.
        for (std::size_t i = kBitmap.size(); i < pending.size() && commas.size() < 5; ++i) {
          if (pending[i] == ',') commas.push_back(i);
          if (pending[i] == '\n') break;
        }
        if (commas.size() == 5) {
          auto field = [&](std::size_t k) {
            const std::size_t from = k == 0 ? kBitmap.size() : commas[k - 1] + 1;
            return parse_count(
                std::string_view(reinterpret_cast<const char*>(&pending[from]), commas[k] - from));
          };
          const auto width = field(2);
          const auto height = field(3);
          if (width && height) {
            // For "BITMAP 0,0,2,3,1," the fifth comma is at index 16, so the command takes 16 + 1
            // + 2 * 3 = 23 bytes. Counting is what keeps a CR LF or a status query among the dots
            // from being read as a command.
            const std::size_t total = commas[4] + 1 + *width * *height;
            if (pending.size() < total) return true;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(total));
            continue;
          }
        }
      }
      // Everything else goes line by line, including a BITMAP header whose size fields do not
      // parse and the empty line left by a CR LF after the dots.
      const auto line_end = find_line_end(pending);
      if (!line_end) return true;
      const std::string_view line(reinterpret_cast<const char*>(pending.data()), *line_end);
      if (line.starts_with(kPrint)) {
        if (auto copies = parse_count(line.substr(kPrint.size())))
          session.labels_printed += *copies;
      }
      // The line view points into pending, so the erase must come after its last use; the 2 takes
      // the CR LF along.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*line_end + 2));
    }
  };

  std::uint8_t chunk[4096];
  while (!hung_up) {
    const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Recorded before interpretation, so received also holds unknown commands and unfinished ones.
    session.received.insert(session.received.end(), chunk, chunk + n);
    pending.insert(pending.end(), chunk, chunk + n);
    hung_up = !interpret();
  }
  return session;
}

}  // namespace pellora::tools
