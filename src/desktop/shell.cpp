#include "desktop/shell.hpp"

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__linux__)
#include <xcb/xcb.h>
#endif

#include "desktop/page_assets.hpp"
#include "desktop/page_scheme.hpp"
#include "desktop/startup.hpp"
#include "desktop/window_fit.hpp"
#include "platform/paths.hpp"

namespace pellora::desktop {

namespace {

constexpr auto kMenuIdProperty = "pelloraMenuId";
// A watcher that takes longer than this to say whether a panel is there counts as none yet.
constexpr int kWatcherAnswerMs = 2000;

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view view(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

const char* termination_text(QWebEnginePage::RenderProcessTerminationStatus status) {
  switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
      return "it ended";
    case QWebEnginePage::AbnormalTerminationStatus:
      return "it failed";
    case QWebEnginePage::CrashedTerminationStatus:
      return "it crashed";
    case QWebEnginePage::KilledTerminationStatus:
      return "it was killed";
  }
  return "unknown reason";
}

std::expected<WatchReading, std::string> watch_reading(
    const std::expected<service::PrinterWatch, std::string>& watch) {
  if (!watch) return std::unexpected(watch.error());
  return reading_of(*watch);
}

// A StatusNotifierItem watcher on the session bus that says a host (a panel showing the items)
// is there: what Qt asks before it makes a StatusNotifierItem.
bool status_notifier_host_present() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  if (!bus.isConnected() || bus.interface() == nullptr ||
      !bus.interface()->isServiceRegistered(watcher)) {
    return false;
  }
  QDBusMessage ask = QDBusMessage::createMethodCall(
      watcher, QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  ask << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(ask, QDBus::Block, kWatcherAnswerMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

// An XEmbed tray: someone owns the system tray selection of the X screen. Asked of the X server
// itself, because asking Qt would settle its choice of tray for the rest of the run.
bool xembed_tray_present() {
#if defined(__linux__) && QT_CONFIG(xcb)
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return false;
  xcb_connection_t* connection = x11->connection();
  int screen = 0;
  int display = 0;
  char* host = nullptr;
  if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
  std::free(host);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
          nullptr),
      &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                    nullptr),
      &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
#else
  return false;
#endif
}

}  // namespace

// --- PageHost ---------------------------------------------------------------------------

PageHost::PageHost(const CommandBridge& bridge, QObject* parent)
    : QObject(parent), bridge_(bridge), target_(std::make_shared<Target>()) {
  target_->host = this;
}

PageHost::~PageHost() {
  std::lock_guard lock(target_->mutex);
  target_->host = nullptr;
}

Reply PageHost::reply_for(const QString& id) {
  return Reply([target = target_, id](bool ok, std::string json) {
    const QString text = QString::fromUtf8(json.data(), static_cast<qsizetype>(json.size()));
    std::lock_guard lock(target->mutex);
    PageHost* host = target->host;
    if (host == nullptr) return;
    if (QThread::currentThread() == host->thread()) {
      // A quick command: the answer is on its way before the handler returns.
      emit host->replied(id, ok, text);
      return;
    }
    // From a pool thread: posting is safe from any thread, and the host cannot be destroyed
    // while the lock is held; an event still queued when it goes is dropped with it.
    QMetaObject::invokeMethod(
        host, [host, id, ok, text] { emit host->replied(id, ok, text); }, Qt::QueuedConnection);
  });
}

void PageHost::invoke(const QString& id, const QString& name, const QString& args) {
  const QByteArray name_bytes = name.toUtf8();
  const QByteArray args_bytes = args.toUtf8();
  bridge_.call(view(name_bytes), view(args_bytes), reply_for(id));
}

// --- SetupPage --------------------------------------------------------------------------

bool SetupPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  return url.scheme() == qstring(kPageScheme) && url.host() == qstring(kPageHost);
}

QWebEnginePage* SetupPage::createWindow(WebWindowType) { return nullptr; }

// --- SetupWindow ------------------------------------------------------------------------

SetupWindow::SetupWindow(Shell& shell, QWidget* parent) : QWidget(parent), shell_(shell) {}

void SetupWindow::closeEvent(QCloseEvent* event) { shell_.on_close_request(*this, *event); }

void SetupWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shell_.on_window_shown(true);
}

void SetupWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  shell_.on_window_shown(false);
}

// --- Shell ------------------------------------------------------------------------------

Shell::Shell(const AppConfig& config, const CommandBridge& bridge)
    : config_(config), bridge_(bridge) {}

Shell::~Shell() {
  tray_watch_.reset();
  tray_.reset();
  menu_.reset();
  window_.reset();
  channel_.reset();
  host_.reset();
  if (profile_ && scheme_) profile_->removeUrlSchemeHandler(scheme_.get());
  profile_.reset();
  scheme_.reset();
}

std::expected<void, std::string> Shell::create_window(std::function<void()> started) {
  const WindowConfig& wc = config_.window;

  // Off the record: the page keeps nothing between runs, and nothing lands on disk.
  profile_ = std::make_unique<QWebEngineProfile>();
  scheme_ = std::make_unique<PageSchemeHandler>(config_.assets, nullptr);
  profile_->installUrlSchemeHandler(
      QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())), scheme_.get());

  host_ = std::make_unique<PageHost>(bridge_, nullptr);
  channel_ = std::make_unique<QWebChannel>();
  channel_->registerObject(QStringLiteral("pellora"), host_.get());

  window_ = std::make_unique<SetupWindow>(*this);
  window_->setObjectName(wc.label);
  window_->setWindowTitle(wc.title);
  window_->setWindowIcon(QIcon(QPixmap::fromImage(config_.icon)));

  auto* view_widget = new QWebEngineView(window_.get());
  auto* page = new SetupPage(profile_.get(), view_widget);
  page->setWebChannel(channel_.get());
  view_widget->setPage(page);
  page_ = page;
  watch_first_load(*page, std::move(started));

  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_widget);

  // The frame is not known before the window manager has framed the window: placed without
  // it now, and again once it is known.
  place_window();
  page->load(QUrl(config_.page_url));

  window_->show();
  window_->raise();
  window_->activateWindow();
  view_widget->setFocus();
  watch_frame();
  return {};
}

void Shell::place_window() {
  const WindowConfig& wc = config_.window;
  QScreen* screen = window_->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    window_->resize(wc.inner_size);
    return;
  }
  const QRect free = screen->availableGeometry();
  const QRect inner = window_->geometry();
  const QRect outer = window_->frameGeometry();
  const FrameMargins frame{.left = inner.left() - outer.left(),
                           .top = inner.top() - outer.top(),
                           .right = outer.right() - inner.right(),
                           .bottom = outer.bottom() - inner.bottom()};
  const ScreenBox box = fit_window(wc.inner_size.width(), wc.inner_size.height(),
                                   {free.x(), free.y(), free.width(), free.height()}, frame);
  if (wc.centred) {
    window_->setGeometry(box.x, box.y, box.width, box.height);
  } else {
    window_->resize(box.width, box.height);
  }
}

void Shell::watch_frame() {
  frame_checks_left_ = kFrameChecks;
  frame_watch_.setInterval(kFrameCheckMs);
  QObject::connect(&frame_watch_, &QTimer::timeout, this, [this] {
    if (!window_ || --frame_checks_left_ <= 0) return frame_watch_.stop();
    if (window_->frameGeometry() == window_->geometry()) return;
    frame_watch_.stop();
    place_window();
  });
  frame_watch_.start();
}

void Shell::watch_first_load(QWebEnginePage& page, std::function<void()> started) {
  const auto fail = [this](const std::string& reason) {
    if (page_loaded_ || quitting_) return;
    std::fputs(setup_failure_line(reason).c_str(), stderr);
    quitting_ = true;
    QCoreApplication::exit(kExitSetupFailed);
  };
  connect(&page, &QWebEnginePage::loadFinished, this,
          [this, fail, started = std::move(started)](bool ok) {
            if (page_loaded_) return;
            if (!ok) return fail("the setup page could not be loaded");
            page_loaded_ = true;
            started();
          });
  connect(&page, &QWebEnginePage::renderProcessTerminated, this,
          [this, fail](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
            const std::string why =
                fmt::format("{}, exit code {}", termination_text(status), exit_code);
            if (!page_loaded_) {
              return fail("the web engine's page process ended before the page was shown (" + why +
                          ")");
            }
            load_again(why);
          });
}

// Past the first load, a page process that dies (a logo that exhausts the engine, the system
// running out of memory) would leave the window blank grey until the program ends. The page is
// loaded again instead, without the logo that was on it, and says so itself.
void Shell::load_again(const std::string& why) {
  if (quitting_) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(page_reloads_, [now](auto at) { return now - at > std::chrono::minutes(1); });
  if (page_reloads_.size() >= kPageReloadsPerMinute) {
    fmt::print(stderr, "Pellora: the setup page's process ended again ({}); not loading it again\n",
               why);
    return;
  }
  page_reloads_.push_back(now);
  fmt::print(stderr,
             "Pellora: the setup page's process ended ({}); loading it again without the logo\n",
             why);
  bridge_.page_process_ended();
  // Not from inside the engine's own notice of the ended process.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (page_ && !quitting_) page_->load(QUrl(config_.page_url));
      },
      Qt::QueuedConnection);
}

std::expected<void, std::string> Shell::setup() {
  menu_ = std::make_unique<QMenu>();
  for (const auto& [id, text] : {std::pair{"show", "Open setup"}, std::pair{"quit", "Quit"}}) {
    QAction* item = menu_->addAction(QString::fromUtf8(text));
    if (item == nullptr)
      return std::unexpected(std::string("the menu item ") + id + " cannot be created");
    item->setProperty(kMenuIdProperty, QString::fromLatin1(id));
    item->setEnabled(true);
  }
  QObject::connect(menu_.get(), &QMenu::triggered, this, [this](QAction* item) {
    on_menu_item(item->property(kMenuIdProperty).toString());
  });

  // Qt chooses between a StatusNotifierItem and an XEmbed icon once, at its first tray icon, and
  // keeps that choice for the whole run: an icon made while a session bus has no watcher yet
  // would never reach the panel whose watcher comes later. So with a session bus and no tray of
  // either kind, the icon (and the watch that changes it) waits for a tray to come.
  if (QDBusConnection::sessionBus().isConnected() && !status_notifier_host_present() &&
      !xembed_tray_present()) {
    wait_for_tray();
    return {};
  }
  make_tray();
  return {};
}

void Shell::make_tray() {
  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(config_.icon)));
  tray_->setContextMenu(menu_.get());
  // Linux trays hand the program a left click (XEmbed's button press, a StatusNotifierItem's
  // Activate) and open nothing themselves: the click opens the same menu the right button does.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) { on_tray_click(reason); });
  tray_->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) wait_for_tray();

  tray_watch_ = std::make_unique<TrayWatch>(
      [&bridge = bridge_] { return watch_reading(bridge.printer_watch()); }, *tray_, config_.icon,
      platform::app_data_dir(platform::current_os(), platform::Environment::from_process()),
      // For the desktop tests: where to keep a record of what the tray was told.
      qEnvironmentVariable("PELLORA_TEST_TRAY_RECORD"));
  tray_watch_->window_shown(window_ && window_->isVisible());
}

// A panel that comes up after the program (a login that starts it late, a panel restarted) is
// not told of an icon shown before it existed: once a tray is there, the icon is made, or shown
// anew.
void Shell::wait_for_tray() {
  if (!tray_wait_connected_) {
    tray_wait_connected_ = true;
    tray_wait_.setInterval(kTrayCheckMs);
    QObject::connect(&tray_wait_, &QTimer::timeout, this, [this] {
      if (quitting_) return tray_wait_.stop();
      if (!tray_) {
        if (!status_notifier_host_present() && !xembed_tray_present()) return;
        tray_wait_.stop();
        make_tray();
        return;
      }
      if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
      tray_wait_.stop();
      tray_->hide();
      tray_->show();
    });
  }
  tray_wait_.start();
}

void Shell::on_menu_item(const QString& id) {
  if (id == QLatin1String("show")) {
    if (QWidget* window = window_by_label(config_.window.label)) {
      window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
      window->show();
      window->raise();
      window->activateWindow();
    }
  } else if (id == QLatin1String("quit")) {
    // Qt asks every window to close on the way out; the flag lets those closes through.
    quitting_ = true;
    QCoreApplication::exit(0);
  }
}

void Shell::on_tray_click(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger || !menu_ || menu_->isVisible()) return;
  // A Wayland client cannot place a popup at a point of the screen (nor learn where the
  // pointer is): there the click opens the window the menu's first item would.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    on_menu_item(QStringLiteral("show"));
    return;
  }
  menu_->popup(QCursor::pos());
}

void Shell::on_window_shown(bool shown) {
  if (tray_watch_) tray_watch_->window_shown(shown);
}

void Shell::on_close_request(SetupWindow& window, QCloseEvent& event) {
  if (quitting_) {
    event.accept();
    return;
  }
  if (!tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) {
    // With no tray the window could never come back, so closing it ends the program.
    std::fputs("Pellora: no system tray is available, so closing the setup window quits\n", stderr);
    quitting_ = true;
    event.accept();
    QCoreApplication::exit(0);
    return;
  }
  event.ignore();
  window.hide();
}

QWidget* Shell::window_by_label(const QString& label) const {
  if (window_ && window_->objectName() == label) return window_.get();
  return nullptr;
}

}  // namespace pellora::desktop
