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

}  // namespace

DesktopNotices::DesktopNotices(QSystemTrayIcon& tray) : tray_(tray) {}

void DesktopNotices::show(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return balloon(title, body);
  QDBusMessage notify = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.Notifications"),
      QStringLiteral("/org/freedesktop/Notifications"),
      QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("com.pellora.desktop")},
                          {QStringLiteral("urgency"), QVariant::fromValue(uchar{1})}};
  notify << QStringLiteral("Pellora") << uint{0} << QStringLiteral("printer-error") << title << body
         << QStringList{} << hints << kNoticeMs;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify, kServiceMs), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                   [this, title, body](QDBusPendingCallWatcher* call) {
                     call->deleteLater();
                     if (QDBusPendingReply<uint>(*call).isError()) balloon(title, body);
                   });
}

void DesktopNotices::balloon(const QString& title, const QString& body) {
  tray_.showMessage(title, body, QSystemTrayIcon::Warning, kNoticeMs);
}

}  // namespace pellora::desktop
