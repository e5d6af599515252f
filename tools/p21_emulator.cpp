// p21-emulator: a virtual NELKO P21 listening on a Unix socket. Each connection is served in
// turn, its status queries answered as scripted, and everything it sent saved to a file that
// p21-decode turns into the picture the printer would have printed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "p21/print_job.hpp"
#include "p21/socket_link.hpp"
#include "p21_virtual_printer.hpp"
#include "platform/os_error.hpp"

namespace {

// The one thing the signal handler touches; volatile sig_atomic_t is a type that a handler may
// write while the main code reads it.
volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

constexpr std::string_view kUsage =
    "usage: p21-emulator --socket PATH [--replies LIST] [--save DIR] [--connections N]\n"
    "       p21-emulator --socket PATH --send LABEL.png\n"
    "  A virtual NELKO P21 on a Unix socket: it answers status queries as scripted and keeps\n"
    "  what it was sent, which p21-decode turns into the label the printer would print.\n"
    "  --replies      answers to successive status queries, the last one repeating:\n"
    "                 ready, lid-open, no-roll, busy, byte:N, silent, hangup (default ready)\n"
    "  --save         write the bytes of connection k to DIR/received-k.bin\n"
    "  --connections  exit after serving N connections (default: until SIGINT or SIGTERM)\n"
    "  --send         print a 40 x 14 mm label file on the emulator at PATH, as the program\n"
    "                 prints on a real P21, and show the reference or the failure\n"
    "  --help         show this text\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "p21-emulator: %s\n", message.c_str());
  return 1;
}

// save_dir, connections and send stay empty unless their flag is given: nothing saved, no limit,
// and serving rather than sending.
struct Options {
  std::filesystem::path socket;
  std::string replies = "ready";
  std::optional<std::filesystem::path> save_dir;
  std::optional<std::size_t> connections;
  std::optional<std::filesystem::path> send;
};

// Takes the arguments in pairs of flag and value, so a last flag without its value is an error, as
// are an unknown flag and a missing --socket. A repeated flag keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--replies") {
      options.replies = value;
    } else if (flag == "--send") {
      options.send = value;
    } else if (flag == "--save") {
      options.save_dir = value;
    } else if (flag == "--connections") {
      std::size_t n = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a positive number: "3" gives 3, while "3x" stops before the end
      // and "0" would leave nothing to serve.
      if (error != std::errc() || end != value.data() + value.size() || n == 0) {
        return std::nullopt;
      }
      options.connections = n;
    } else {
      return std::nullopt;
    }
  }
  if (options.socket.empty()) return std::nullopt;
  return options;
}

// Plays the client's part. The sizes are the 40 x 14 mm label in inches: 40 / 25.4 = 1.5748031 and
// 14 / 25.4 = 0.55118114. The link opener ignores its argument and connects to the socket path.
int send_label(const Options& options) {
  pellora::protocol::AppSettings settings;
  settings.paperWidthIn = 1.5748031f;
  settings.paperHeightIn = 0.55118114f;
  settings.dpi = 203;
  auto printed = pellora::p21::submit_with(
      *options.send, "00:00:00:00:00:00", settings,
      [&](std::string_view) { return pellora::p21::open_unix_link(options.socket, 127); });
  if (!printed) return fail(printed.error());
  std::printf("%s\n", printed->c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using pellora::platform::UniqueFd;

  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  // Must come before the socket handling below, which would unlink the very socket file of the
  // emulator that is to receive the label.
  if (options->send) return send_label(*options);
  auto script = pellora::tools::parse_reply_script(options->replies);
  if (!script) return fail(script.error());

  // No SA_RESTART: a signal must wake the blocking accept so the socket file is removed.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a client that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = options->socket.string();
  // The >= keeps a byte for the terminating NUL that the memcpy below copies along; with a
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // A socket file left by an earlier run would make bind fail; anything else is not ours.
  struct stat existing {};
  // lstat does not follow a symbolic link, so a link to a socket is left in place and bind then
  // fails.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener.valid()) return fail(pellora::platform::last_os_error_text());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return fail(path + ": " + pellora::platform::last_os_error_text());
  }
  std::fprintf(stderr, "p21-emulator: listening on %s\n", path.c_str());

  // One printer serves all connections, but serve() starts the script from its first step each
  // time.
  pellora::tools::VirtualPrinter printer(std::move(*script));
  int status = 0;
  // Failures in the loop set status and break rather than return, so that the socket file is still
  // removed at the end.
  for (std::size_t served = 0; !options->connections || served < *options->connections;) {
    UniqueFd connection(::accept(listener.get(), nullptr, nullptr));
    if (!connection.valid()) {
      if (errno == EINTR && !stop_requested) continue;
      if (stop_requested) break;
      status = fail(pellora::platform::last_os_error_text());
      break;
    }
    // Counted before serving, so the first file is received-1.bin.
    ++served;
    const pellora::tools::Session session = printer.serve(std::move(connection));
    std::fprintf(stderr,
                 "p21-emulator: connection %zu: %zu bytes, %zu status queries, %zu labels\n",
                 served, session.received.size(), session.status_queries, session.labels_printed);
    if (options->save_dir) {
      const auto file = *options->save_dir / ("received-" + std::to_string(served) + ".bin");
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(session.received.data()),
                static_cast<std::streamsize>(session.received.size()));
      // Closing flushes the buffer, so a write that fails only then is still seen by the check
      // below.
      out.close();
      if (!out) {
        status = fail("unable to write " + file.string());
        break;
      }
    }
    // A signal during a session takes effect here, as serve() carries on after an interrupted
    // recv.
    if (stop_requested) break;
  }
  ::unlink(path.c_str());
  return status;
}
