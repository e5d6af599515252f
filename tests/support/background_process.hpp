#pragma once
// A program that a test runs beside itself for a while: a scheduler, a message bus, a printer.
//
// Its standard input is /dev/null and both outputs go to a log file. The kernel ends it when
// the thread that started it ends, so a test that crashes or is killed by ctest leaves nothing
// running: create it on a thread that outlives it (the test's own thread). Destroying the object
// ends it (SIGTERM, then SIGKILL after a grace period) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pellora::test_support {

struct BackgroundOptions {
  // Runs the program in a mount namespace of its own with an empty /run, for daemons that keep
  // a fixed pid file there (avahi-daemon): several tests, or the machine's own daemon, can then
  // run beside it. Where namespaces are not allowed the program shares the machine's /run.
  bool private_run_folder = false;
};

class BackgroundProcess {
 public:
  // argv[0] is the program's full path. Fails when the program cannot be executed.
  static std::expected<std::unique_ptr<BackgroundProcess>, std::string> start(
      const std::vector<std::string>& argv, const std::filesystem::path& log,
      BackgroundOptions options = {});

  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once the program has ended (it is then reaped).
  bool running();
  void signal(int number) const;
  // SIGTERM, then SIGKILL when it has not ended within `grace`; reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // What the program wrote so far.
  std::string log() const;

 private:
  BackgroundProcess() = default;

  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// Whether something accepts connections on the Unix socket, or on the loopback TCP port.
bool accepts_connections(const std::filesystem::path& unix_socket);
bool accepts_connections(std::uint16_t loopback_port);

// A TCP port on the loopback interface that nothing listens on at the moment of the call.
std::expected<std::uint16_t, std::string> free_loopback_port();

}  // namespace pellora::test_support
