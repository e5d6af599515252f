#include "desktop/desktop_notices.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace pellora::desktop {

namespace {

// How long a notification stays up where the program may choose.
constexpr int kNoticeMs = 15000;
// A service on the bus answers a Notify call at once; one that does not within this is taken
// to be absent.
constexpr int kServiceMs = 3000;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

DesktopNotices::DesktopNotices(QSystemTrayIcon& tray) : tray_(tray) {}

void DesktopNotices::show(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return balloon(title, body);
  QDBusMessage notify =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("com.pellora.desktop")},
                          {QStringLiteral("urgency"), QVariant::fromValue(uchar{1})}};
  notify << QStringLiteral("Pellora") << standing_ << QStringLiteral("printer-error") << title
         << body << QStringList{} << hints << kNoticeMs;
  withdraw_when_answered_ = false;
  ++pending_;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify, kServiceMs), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, title, body](QDBusPendingCallWatcher* call) {
                     call->deleteLater();
                     --pending_;
                     const QDBusPendingReply<uint> reply(*call);
                     if (reply.isError()) return balloon(title, body);
                     standing_ = reply.value();
                     if (withdraw_when_answered_ && pending_ == 0) close_standing();
                   });
}

void DesktopNotices::withdraw() {
  if (pending_ > 0) {
    withdraw_when_answered_ = true;
    return;
  }
  close_standing();
}

void DesktopNotices::close_standing() {
  withdraw_when_answered_ = false;
  if (standing_ == 0) return;
  QDBusMessage close = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                      QStringLiteral("CloseNotification"));
  close << standing_;
  standing_ = 0;
  // Nothing waits for the answer: a notice the seller already dismissed is gone either way.
  QDBusConnection::sessionBus().asyncCall(close, kServiceMs);
}

void DesktopNotices::balloon(const QString& title, const QString& body) {
  tray_.showMessage(title, body, QSystemTrayIcon::Warning, kNoticeMs);
}

}  // namespace pellora::desktop
