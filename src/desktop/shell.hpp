#pragma once
// The desktop shell: the setup window, the tray icon with its menu, and the page's channel
// to the command bridge.

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWidget>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app_config.hpp"
#include "desktop/command_bridge.hpp"
#include "desktop/tray_watch.hpp"

class QMenu;
class QWebChannel;
class QWebEngineProfile;

namespace pellora::desktop {

// The object the page sees as `pellora` through the web channel. Arguments and answers cross
// as JSON text so that the program's member order and number forms reach the page intact.
class PageHost final : public QObject {
  Q_OBJECT

 public:
  PageHost(const CommandBridge& bridge, QObject* parent);
  ~PageHost() override;

 public slots:
  // `id` is the page's name for the call, unique across page loads, so an answer that
  // arrives after a reload can never settle a call of the new page.
  void invoke(const QString& id, const QString& name, const QString& args);

 signals:
  void replied(const QString& id, bool ok, const QString& json);

 private:
  // Pool threads answer through this; it forgets the host when the host goes away, so a
  // print that ends after Quit finds nobody to tell instead of a dangling object.
  struct Target {
    std::mutex mutex;
    PageHost* host = nullptr;
  };

  Reply reply_for(const QString& id);

  const CommandBridge& bridge_;
  std::shared_ptr<Target> target_;
};

// Links stay inside the page's origin; nothing opens a second window.
class SetupPage final : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
};

class Shell;

class SetupWindow final : public QWidget {
 public:
  SetupWindow(Shell& shell, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  Shell& shell_;
};

class Shell final : public QObject {
 public:
  Shell(const AppConfig& config, const CommandBridge& bridge);
  ~Shell() override;

  // Creates the window labelled "main" from the configuration, shows and focuses it. The web
  // engine starts with it; `started` runs once the page has loaded. A page that cannot be
  // loaded, or whose process ends before, ends the application with status 101; once it has
  // loaded, a page whose process ends is loaded again.
  std::expected<void, std::string> create_window(std::function<void()> started);
  // The tray icon with "Open setup" and "Quit", and its watch over the saved printer.
  std::expected<void, std::string> setup();

  void on_menu_item(const QString& id);
  // A click on the tray icon itself.
  void on_tray_click(QSystemTrayIcon::ActivationReason reason);
  void on_close_request(SetupWindow& window, QCloseEvent& event);
  void on_window_shown(bool shown);
  QWidget* window_by_label(const QString& label) const;

 private:
  void watch_first_load(QWebEnginePage& page, std::function<void()> started);
  // The window at its size, or the largest that fits the free area of its screen, centred
  // with its frame inside that area.
  void place_window();
  // Places the window again once the window manager's frame around it is known.
  void watch_frame();
  // The tray icon with its menu, and the watch that changes it.
  void make_tray();
  // Makes the tray icon, or shows it anew, once a system tray appears.
  void wait_for_tray();
  void load_again(const std::string& why);

  // The window manager frames a new window within moments; past this the window has none.
  static constexpr int kFrameCheckMs = 50;
  static constexpr int kFrameChecks = 100;
  // How often a program started before any tray looks for one.
  static constexpr int kTrayCheckMs = 1000;
  // A page whose process keeps dying is loaded again at most this often.
  static constexpr std::size_t kPageReloadsPerMinute = 3;

  const AppConfig& config_;
  const CommandBridge& bridge_;
  bool quitting_ = false;
  bool page_loaded_ = false;
  std::vector<std::chrono::steady_clock::time_point> page_reloads_;
  QTimer frame_watch_;
  QTimer tray_wait_;
  bool tray_wait_connected_ = false;
  int frame_checks_left_ = 0;

  // Torn down in the reverse of this order: the window (and the page in it) before the
  // channel, the page host and the profile that serves the page's files.
  std::unique_ptr<QWebEngineProfile> profile_;
  std::unique_ptr<QWebEngineUrlSchemeHandler> scheme_;
  std::unique_ptr<PageHost> host_;
  std::unique_ptr<QWebChannel> channel_;
  std::unique_ptr<SetupWindow> window_;
  QPointer<SetupPage> page_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  // Stopped before the tray it changes goes.
  std::unique_ptr<TrayWatch> tray_watch_;
};

}  // namespace pellora::desktop
