#pragma once
// What desktop start checks before Qt is touched: Qt ends the process with an abort when it
// cannot reach a display, which would hide the reason behind a crash report.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pellora::desktop {

inline constexpr std::size_t kConfigStackBytes = 8u * 1024u * 1024u;
// The status of a desktop start that failed.
inline constexpr int kExitSetupFailed = 101;

// Runs `work` on a new thread with an 8 MiB stack and waits for it to end. False when no such
// thread can be created (then `work` has not run).
bool run_on_large_stack(const std::function<void()>& work);

// Success when the windowing system Qt will use can be reached; otherwise why not.
std::expected<void, std::string> check_display();

// Whether the process runs with root's rights. The web engine cannot start its sandbox for
// root (it refuses, and ends the whole process), so the desktop starts it without one then.
bool running_as_root();

// While one exists, a web engine that gives up while starting ends the process the way desktop
// start reports its failures: "Failed to setup app: ", the reason on one line, status 101.
// Left alone, the engine reports such a start with a fatal message (an abort) or by calling
// exit() itself (a bare status 1 after its own log line). One watch at a time.
class EngineStartWatch {
 public:
  EngineStartWatch();
  ~EngineStartWatch();
  EngineStartWatch(const EngineStartWatch&) = delete;
  EngineStartWatch& operator=(const EngineStartWatch&) = delete;
};

// While one exists (around the making of the application object), a windowing platform that
// cannot start ends the process the way desktop start reports it: "Pellora failed to start: ",
// Qt's reason on one line, status 101, where Qt itself would abort. Not beside an
// EngineStartWatch.
class PlatformStartWatch {
 public:
  PlatformStartWatch();
  ~PlatformStartWatch();
  PlatformStartWatch(const PlatformStartWatch&) = delete;
  PlatformStartWatch& operator=(const PlatformStartWatch&) = delete;
};

// "Failed to setup app: " and `reason` as one line (its line breaks and runs of blanks made
// single spaces), with the newline.
std::string setup_failure_line(std::string_view reason);

// Ends the process at once with status 101 after the setup failure line on standard error.
[[noreturn]] void fail_setup(std::string_view reason);

}  // namespace pellora::desktop
