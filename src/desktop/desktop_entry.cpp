#include "desktop/desktop_entry.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QThreadPool>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "desktop/app_config.hpp"
#include "desktop/command_bridge.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/shell.hpp"
#include "desktop/single_instance.hpp"
#include "desktop/startup.hpp"
#include "platform/paths.hpp"

namespace {

// Manual prints run here; several may be under way at once and the operations lock inside
// the service puts them in order.
constexpr int kPrintThreads = 4;
// The window's and the tray's questions to the print system run apart from the prints, so
// that prints waiting on the operations lock never hold up what the seller sees.
constexpr int kStatusThreads = 2;

int run(int argc, char** argv, pellora::service::PrintPort& port) {
  using namespace pellora::desktop;

  std::optional<std::expected<AppConfig, std::string>> built;
  if (!run_on_large_stack([&built] { built = build_app_config(); })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (!built->has_value()) {
    std::fprintf(stderr,
                 "error while running application: the generated application context failed "
                 "during creation: %s\n",
                 built->error().c_str());
    return 101;
  }
  const AppConfig& config = **built;

  if (auto display = check_display(); !display) {
    std::fprintf(stderr, "Pellora failed to start: %s\n", display.error().c_str());
    return 101;
  }

  if (running_as_root()) {
    // The engine refuses its sandbox to root. The page is the program's own, offline and under
    // its content security policy, so the window opens without one rather than not at all.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags.append(flags.isEmpty() ? "--no-sandbox" : " --no-sandbox");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    std::fputs("Pellora: running as root, so the web engine runs without its sandbox\n", stderr);
  }

  // The web engine reports its GL set-up on every start; the program's standard error is for
  // what went wrong. QT_LOGGING_RULES still wins over this for anyone who wants it back.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  register_page_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  std::optional<PlatformStartWatch> platform_start(std::in_place);
  QApplication app(argc, argv);
  platform_start.reset();
  QCoreApplication::setApplicationName(config.identity.product_name);
  QCoreApplication::setApplicationVersion(config.identity.version);
  QGuiApplication::setDesktopFileName(config.identity.bundle_identifier);
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(config.icon)));
  // Closing the window hides it; only Quit ends the run.
  QApplication::setQuitOnLastWindowClosed(false);

  // One desktop per user: a start while one runs shows that one's window and ends here.
  std::unique_ptr<SingleInstance> instance;
  if (auto data_dir = pellora::platform::app_data_dir(
          pellora::platform::current_os(), pellora::platform::Environment::from_process())) {
    auto claimed = SingleInstance::claim(*data_dir);
    if (!claimed) {
      std::fprintf(stderr, "Pellora failed to start: %s\n", claimed.error().c_str());
      return kExitSetupFailed;
    }
    if (!*claimed) {
      std::fputs("Pellora is already running: its window is shown\n", stderr);
      return 0;
    }
    instance = std::move(*claimed);
  }

  QThreadPool print_pool;
  print_pool.setMaxThreadCount(kPrintThreads);
  QThreadPool status_pool;
  status_pool.setMaxThreadCount(kStatusThreads);
  const CommandBridge bridge(
      service_operations(port),
      [&print_pool](std::function<void()> task) { print_pool.start(std::move(task)); },
      [&status_pool](std::function<void()> task) { status_pool.start(std::move(task)); });

  int status = 0;
  {
    Shell shell(config, bridge);
    // The engine starts with the window and is running once the page has loaded.
    std::optional<EngineStartWatch> engine_start(std::in_place);
    if (auto window = shell.create_window([&engine_start] { engine_start.reset(); }); !window) {
      std::fprintf(stderr, "Failed to setup app: %s\n", window.error().c_str());
      return kExitSetupFailed;
    }
    if (auto setup = shell.setup(); !setup) {
      std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
      return kExitSetupFailed;
    }
    if (instance) {
      instance->serve([&shell] { shell.on_menu_item(QStringLiteral("show")); },
                      [&shell] { shell.on_menu_item(QStringLiteral("quit")); });
    }
    status = QApplication::exec();
  }
  // A manual print already handed to the printer finishes before the process ends; its
  // answer has nowhere to go any more.
  print_pool.waitForDone();
  status_pool.waitForDone();
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pellora_desktop_run(
    int argc, char** argv, pellora::service::PrintPort* port) {
  return run(argc, argv, *port);
}
