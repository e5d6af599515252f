#pragma once
// Where the tray's notifications go: the desktop's own notification service
// (org.freedesktop.Notifications on the session bus) when there is one, so that they look, stay
// and can be silenced like every other program's; Qt's balloon at the tray icon otherwise.

#include <QObject>
#include <QString>

class QSystemTrayIcon;

namespace pellora::desktop {

class DesktopNotices final : public QObject {
 public:
  // `tray` must outlive this; it shows the balloon when no service takes the notification.
  explicit DesktopNotices(QSystemTrayIcon& tray);

  // Hands the notification to the service without waiting for it: a service that refuses it,
  // is not there or does not answer within a few seconds gets the balloon instead.
  void show(const QString& title, const QString& body);

 private:
  void balloon(const QString& title, const QString& body);

  QSystemTrayIcon& tray_;
};

}  // namespace pellora::desktop
