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
  // is not there or does not answer within a few seconds gets the balloon instead. A notice of
  // ours still standing is replaced by this one, not stacked under it.
  void show(const QString& title, const QString& body);

  // The trouble is over: the service takes down the notice of ours still standing (one whose
  // number has not come back yet goes as soon as it does). A balloon ends on its own.
  void withdraw();

 private:
  void balloon(const QString& title, const QString& body);
  void close_standing();

  QSystemTrayIcon& tray_;
  // The service's number for the notice of ours it shows, 0 for none.
  uint standing_ = 0;
  // Notify calls still unanswered, and whether the trouble ended meanwhile.
  int pending_ = 0;
  bool withdraw_when_answered_ = false;
};

}  // namespace pellora::desktop
