#include "desktop/tray_watch.hpp"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <utility>

namespace pellora::desktop {

namespace {

QString qstring(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A burst of prints changes the data folder many times a second; looks stay this far apart.
constexpr std::chrono::milliseconds kWakeSpacing{300};

}  // namespace

// Lives on the watch's own thread: every look, and the decision about the tray, happen there.
class TrayLooker final : public QObject {
 public:
  TrayLooker(TrayWatch::Look look, std::function<void(TrayChange)> deliver)
      : look_(std::move(look)), deliver_(std::move(deliver)), timer_(this) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { look_now(); });
  }

  // Something may have changed: look soon, unless the watch is looking regularly anyway.
  void wake() {
    if (timer_.isActive()) return;
    const auto since = Clock::now() - last_look_;
    timer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(Clock::duration::zero(), kWakeSpacing - since)));
  }

  void set_window_shown(bool shown) {
    shown_ = shown;
    if (shown) wake();
  }

 private:
  void look_now() {
    last_look_ = Clock::now();
    if (auto reading = look_()) {
      pending_ = reading->pending;
      if (auto change = alerts_.observe(*reading, Clock::now())) deliver_(std::move(*change));
    }
    if (auto next = next_look(shown_, pending_, alerts_.warning())) timer_.start(*next);
  }

  TrayWatch::Look look_;
  std::function<void(TrayChange)> deliver_;
  TrayAlerts alerts_;
  QTimer timer_;
  bool shown_ = false;
  std::int32_t pending_ = 0;
  Clock::time_point last_look_{};
};

QImage warning_icon(const QImage& icon) {
  QImage marked = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const qreal side = std::min(marked.width(), marked.height());
  const QRectF badge(marked.width() - side * 0.56, marked.height() - side * 0.56, side * 0.54,
                     side * 0.54);
  QPainter painter(&marked);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::white, side * 0.035));
  painter.setBrush(QColor(0xc6, 0x2f, 0x25));
  painter.drawEllipse(badge);
  // An exclamation mark: a bar and a dot.
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  const qreal bar = badge.width() * 0.14;
  const qreal cx = badge.center().x();
  painter.drawRoundedRect(
      QRectF(cx - bar / 2, badge.top() + badge.height() * 0.18, bar, badge.height() * 0.42),
      bar / 2, bar / 2);
  painter.drawEllipse(QPointF(cx, badge.top() + badge.height() * 0.76), bar * 0.62, bar * 0.62);
  painter.end();
  return marked;
}

TrayWatch::TrayWatch(Look look, QSystemTrayIcon& tray, const QImage& icon,
                     std::optional<std::filesystem::path> data_dir, QString record)
    : tray_(tray),
      notices_(tray),
      normal_icon_(QPixmap::fromImage(icon)),
      warning_icon_(QPixmap::fromImage(warning_icon(icon))),
      data_dir_(std::move(data_dir)),
      record_(std::move(record)) {
  // The change crosses back to this thread; once the watch is gone it is dropped.
  looker_ = new TrayLooker(std::move(look), [this](TrayChange change) {
    QMetaObject::invokeMethod(
        this, [this, change = std::move(change)] { apply(change); }, Qt::QueuedConnection);
  });
  looker_->moveToThread(&thread_);
  thread_.setObjectName(QStringLiteral("pellora-tray-watch"));
  thread_.start();

  QObject::connect(&files_, &QFileSystemWatcher::fileChanged, this, [this] { wake(); });
  QObject::connect(&files_, &QFileSystemWatcher::directoryChanged, this, [this] {
    // A file came or went (the store's journal with each host that prints): follow it.
    watch_data_dir();
    wake();
  });
  watch_data_dir();
}

TrayWatch::~TrayWatch() {
  // The looker's timer belongs to the watch's thread and can only be stopped there, so the
  // looker is deleted on that thread, after a look under way (bounded by the print system's
  // deadlines) has ended; then the thread stops.
  QMetaObject::invokeMethod(
      looker_, [looker = looker_] { delete looker; }, Qt::BlockingQueuedConnection);
  looker_ = nullptr;
  thread_.quit();
  thread_.wait();
}

void TrayWatch::window_shown(bool shown) {
  if (!shown) watch_data_dir();
  QMetaObject::invokeMethod(
      looker_, [looker = looker_, shown] { looker->set_window_shown(shown); },
      Qt::QueuedConnection);
}

void TrayWatch::wake() {
  QMetaObject::invokeMethod(
      looker_, [looker = looker_] { looker->wake(); }, Qt::QueuedConnection);
}

// The folder itself (files coming and going) and each file in it that a commit changes. The
// readers' shared-memory index changes on every read, the watch's own included, so it is left
// out: otherwise each look would wake the next.
void TrayWatch::watch_data_dir() {
  if (!data_dir_) return;
  const QString dir = QString::fromStdString(data_dir_->string());
  if (!QDir(dir).exists()) return;
  QStringList wanted{dir};
  for (const QString& name : QDir(dir).entryList(QDir::Files)) {
    if (!name.endsWith(QLatin1String("-shm"))) wanted.append(QDir(dir).filePath(name));
  }
  const QStringList watched = files_.files() + files_.directories();
  QStringList missing;
  for (const QString& path : wanted) {
    if (!watched.contains(path)) missing.append(path);
  }
  if (!missing.isEmpty()) files_.addPaths(missing);
}

void TrayWatch::apply(const TrayChange& change) {
  tray_.setIcon(change.warning ? warning_icon_ : normal_icon_);
  tray_.setToolTip(qstring(change.tooltip));
  if (change.notice) {
    notices_.show(qstring(change.notice->title), qstring(change.notice->body));
  } else if (!change.warning) {
    // The printer is back: a notice of the trouble left standing would say otherwise.
    notices_.withdraw();
  }
  if (!record_.isEmpty()) {
    QFile file(record_);
    if (file.open(QIODevice::Append | QIODevice::WriteOnly)) {
      file.write(QByteArray::fromStdString(tray_record(change) + "\n"));
    }
  }
}

}  // namespace pellora::desktop
