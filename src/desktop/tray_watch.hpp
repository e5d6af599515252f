#pragma once
// The tray's watch over the saved printer mid-show. Each look (the store, the print system)
// runs on a thread of its own, never the window's, so a scheduler that takes seconds to answer
// freezes nothing; what the look means for the tray is decided by TrayAlerts and carried out
// here on the window's thread. Looks happen only while the window is shown, while labels of
// ours are pending or while the icon shows trouble; otherwise the watch sleeps until the
// data folder changes (a print from the browser's host) or the window is shown.

#include <QFileSystemWatcher>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/desktop_notices.hpp"
#include "desktop/tray_alerts.hpp"

class QSystemTrayIcon;

namespace pellora::desktop {

class TrayLooker;

class TrayWatch final : public QObject {
 public:
  // One look at the saved printer and our labels; blocks for as long as the print system takes
  // to answer (its own deadlines bound that). The error changes nothing on the tray.
  using Look = std::function<std::expected<WatchReading, std::string>()>;

  // `tray` must outlive the watch. `data_dir` is the application data folder whose changes
  // wake the watch (none: only the window wakes it). `record`, when not empty, is a file to
  // which each change of the tray is appended as a line of JSON, for the desktop tests.
  TrayWatch(Look look, QSystemTrayIcon& tray, const QImage& icon,
            std::optional<std::filesystem::path> data_dir, QString record);
  ~TrayWatch() override;
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  void window_shown(bool shown);

 private:
  void apply(const TrayChange& change);
  void wake();
  void watch_data_dir();

  QSystemTrayIcon& tray_;
  DesktopNotices notices_;
  QIcon normal_icon_;
  QIcon warning_icon_;
  std::optional<std::filesystem::path> data_dir_;
  QString record_;
  QFileSystemWatcher files_;
  QThread thread_;
  TrayLooker* looker_ = nullptr;  // lives on thread_, and is deleted there
};

// The application icon with a warning mark in its corner.
QImage warning_icon(const QImage& icon);

}  // namespace pellora::desktop
