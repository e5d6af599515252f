#pragma once
// The browser's wire: length-prefixed JSON frames, one reply for every request.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "protocol/messages.hpp"
#include "service/print_port.hpp"

namespace pellora::native {

// A request body may be exactly 1 MiB; a reply must stay below that.
inline constexpr std::uint32_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kMaxReplyBytes = 1048575;

// Why the channel stopped early. The entry point prints display() after its own prefix.
struct IoError {
  enum class Kind { Read, Write, EndOfInput, Serialize };
  Kind kind;
  std::string detail;  // the system's text, the byte counts, or the JSON writer's text

  static IoError read(int error_number);
  static IoError write(int error_number);
  static IoError end_of_input(std::size_t received, std::size_t expected);
  static IoError serialize(std::string what);

  std::string display() const;
};

using Handler = std::function<protocol::NativeResponse(const protocol::NativeRequest&)>;
// Called between two messages: once the next one has begun to arrive (or the input ended) and
// before any of its bytes is read, so whatever it does leaves the channel exactly at a frame.
using Boundary = std::function<void()>;

// Reads frames from input_fd and answers each on output_fd until the input ends at a frame
// boundary (success), a refused length has been answered (success), or reading or writing fails.
std::expected<void, IoError> serve(int input_fd, int output_fd, const Handler& handler,
                                   const Boundary& boundary = {});

// Writes one reply frame, replacing a reply of 1 MiB or more by the fixed RESPONSE_TOO_LARGE
// answer.
std::expected<void, IoError> write_response(int output_fd,
                                            const protocol::NativeResponse& response);

// Native host mode: serves the process's standard input and output with the request service.
// While it runs, file descriptors 0 and 1 point at /dev/null and standard error, so nothing else
// in the process, nor any child it starts, can read requests or write into the reply stream.
// When the program's file is replaced under it (a package upgrade while the browser keeps the
// connection), the channel goes to the program now installed between two messages: that
// program is started in this process with `argv` and the same standard input and output, once
// a start of it with --version has answered its version. One that does not start keeps the
// channel here, and is tried again only when another file takes its place.
std::expected<void, IoError> run(service::PrintPort& port, char** argv);

}  // namespace pellora::native
