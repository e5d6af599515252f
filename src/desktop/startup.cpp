#include "desktop/startup.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLibraryInfo>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <xcb/xcb.h>
#endif

namespace pellora::desktop {

namespace {

void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

#if defined(__linux__)
bool x_display_reachable(const std::string& display) {
  if (display.empty()) return false;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

// Whether Qt will find the platform plugin `file`: in QT_QPA_PLATFORM_PLUGIN_PATH, or among
// Qt's own plugins.
bool platform_plugin_installed(const char* file) {
  std::vector<std::string> folders;
  const std::string extra = env("QT_QPA_PLATFORM_PLUGIN_PATH");
  if (!extra.empty()) folders.push_back(extra);
  folders.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms");
  for (const auto& folder : folders) {
    if (::access((folder + "/" + file).c_str(), R_OK) == 0) return true;
  }
  return false;
}

bool wayland_display_reachable(const std::string& display) {
  if (display.empty()) return false;
  std::string path = display;
  if (path.front() != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + display;
  }
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Asked once, before the shell starts any thread or child: the descriptor is closed at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}
#endif

}  // namespace

bool run_on_large_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  const bool sized = pthread_attr_setstacksize(&attributes, kConfigStackBytes) == 0;
  pthread_t thread{};
  const bool started = sized && pthread_create(&thread, &attributes, run_work,
                                               const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return false;
  pthread_join(thread, nullptr);
  return true;
}

std::expected<void, std::string> check_display() {
#if defined(__linux__)
  // A platform chosen by hand other than X11 or Wayland (offscreen, vnc...) needs no display.
  const std::string chosen = env("QT_QPA_PLATFORM");
  const bool by_hand = !chosen.empty();
  if (by_hand && !chosen.starts_with("xcb") && !chosen.starts_with("wayland")) return {};
  const std::string x_display = env("DISPLAY");
  const std::string wayland_display = env("WAYLAND_DISPLAY");
  const bool x_wanted = !by_hand || chosen.starts_with("xcb");
  const bool wayland_wanted = !by_hand || chosen.starts_with("wayland");
  const bool x_ok = x_wanted && x_display_reachable(x_display);
  const bool wayland_ok = wayland_wanted && wayland_display_reachable(wayland_display);
  // Qt ends the process with an abort when the platform it picks has no plugin or cannot
  // start, so the platforms it may use are named for it here: only those that can start.
  const bool x_plugin = platform_plugin_installed("libqxcb.so");
  const bool wayland_plugin = platform_plugin_installed("libqwayland-generic.so");
  std::vector<std::string> usable;
  const bool wayland_first =
      by_hand ? chosen.starts_with("wayland") : env("XDG_SESSION_TYPE") == "wayland";
  if (wayland_first && wayland_ok && wayland_plugin) usable.push_back("wayland");
  if (x_ok && x_plugin) usable.push_back("xcb");
  if (!wayland_first && wayland_ok && wayland_plugin) usable.push_back("wayland");
  if (!usable.empty()) {
    // A platform named by hand keeps its options ("xcb:…").
    if (by_hand) return {};
    std::string list;
    for (const auto& name : usable) list += (list.empty() ? "" : ";") + name;
    ::setenv("QT_QPA_PLATFORM", list.c_str(), 1);
    return {};
  }
  if (wayland_ok && !wayland_plugin) {
    return std::unexpected(
        std::string("the Wayland display can be reached, but Qt's Wayland platform plugin "
                    "(libqwayland-generic.so, Debian's package qt6-wayland) is not installed"));
  }
  if (x_ok && !x_plugin) {
    return std::unexpected(std::string(
        "the X display can be reached, but Qt's X11 platform plugin (libqxcb.so, Debian's "
        "package qt6-qpa-plugins) is not installed"));
  }
  if (x_display.empty() && wayland_display.empty()) {
    return std::unexpected(std::string(
        "no display is available on this computer (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
  }
  if (x_wanted && !x_display.empty()) {
    return std::unexpected(fmt::format("cannot connect to the display \"{}\"", x_display));
  }
  if (wayland_display.empty()) {
    return std::unexpected(
        std::string("QT_QPA_PLATFORM asks for Wayland, but WAYLAND_DISPLAY is not set"));
  }
  return std::unexpected(
      fmt::format("cannot connect to the Wayland display \"{}\"", wayland_display));
#else
  return {};
#endif
}

bool running_as_root() { return ::geteuid() == 0; }

namespace {

// Qt's message handler and the exit-time handlers are plain functions of the process, with no
// place for context: whether a watch is on, and the handler it replaced, live here.
std::atomic<bool> watching{false};
std::atomic<bool> watching_platform{false};
std::atomic<QtMessageHandler> replaced_handler{nullptr};

// One line (line breaks and runs of blanks made single spaces) after `prefix`, with the newline.
std::string failure_line(std::string_view prefix, std::string_view reason) {
  std::string line(prefix);
  const std::size_t start = line.size();
  bool blank = false;
  for (const char c : reason) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && line.size() > start) line += ' ';
    blank = false;
    line += c;
  }
  line += '\n';
  return line;
}

[[noreturn]] void fail_with(const std::string& line) {
  // Straight to the descriptor and out: the engine or the platform is half started, and
  // neither its exit-time handlers nor a flush of other streams can be trusted to finish.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(kExitSetupFailed);
}

void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && watching_platform.load()) {
    fail_with(failure_line("Pellora failed to start: ", message.toStdString()));
  }
  if (type == QtFatalMsg && watching.load()) {
    fail_setup("the web engine could not start: " + message.toStdString());
  }
  // Everything else as before (Qt gives its default handler when none was installed).
  if (QtMessageHandler previous = replaced_handler.load()) previous(type, context, message);
}

void on_exit() {
  if (watching.load()) fail_setup("the web engine could not start and ended the program");
}

}  // namespace

EngineStartWatch::EngineStartWatch() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(on_exit); });
  replaced_handler.store(qInstallMessageHandler(on_message));
  watching.store(true);
}

EngineStartWatch::~EngineStartWatch() {
  watching.store(false);
  qInstallMessageHandler(replaced_handler.exchange(nullptr));
}

PlatformStartWatch::PlatformStartWatch() {
  replaced_handler.store(qInstallMessageHandler(on_message));
  watching_platform.store(true);
}

PlatformStartWatch::~PlatformStartWatch() {
  watching_platform.store(false);
  qInstallMessageHandler(replaced_handler.exchange(nullptr));
}

std::string setup_failure_line(std::string_view reason) {
  return failure_line("Failed to setup app: ", reason);
}

void fail_setup(std::string_view reason) { fail_with(setup_failure_line(reason)); }

}  // namespace pellora::desktop
