#pragma once
// A virtual NELKO P21 at the far end of a stream socket: it reads what a real one would read
// (status queries, TSPL lines, bitmap data of the announced size), answers each status query
// as its script says, and keeps every byte it received.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace pellora::tools {

struct ScriptStep {
  enum class Kind {
    Reply,   // the status byte, then CR LF
    Silent,  // no answer at all
    HangUp,  // stop reading and close the connection
  };
  Kind kind = Kind::Reply;
  std::uint8_t status = 0;

  friend bool operator==(const ScriptStep&, const ScriptStep&) = default;
};

// Comma-separated words: "ready", "lid-open", "no-roll", "busy", "byte:N" (N from 0 to 255),
// "silent", "hangup". The n-th status query takes the n-th step and the last step repeats;
// a "hangup" right after a reply shuts receiving down before that reply is sent, so the
// client's next write is refused for certain.
std::expected<std::vector<ScriptStep>, std::string> parse_reply_script(std::string_view text);

struct Session {
  std::vector<std::uint8_t> received;
  std::size_t status_queries = 0;
  std::size_t labels_printed = 0;
};

class VirtualPrinter {
 public:
  // An empty script answers every query with "ready".
  explicit VirtualPrinter(std::vector<ScriptStep> script);

  // Serves one connection until the client closes it (or the script hangs up).
  Session serve(platform::UniqueFd connection);

 private:
  const ScriptStep& step(std::size_t index) const;

  std::vector<ScriptStep> script_;
};

}  // namespace pellora::tools
