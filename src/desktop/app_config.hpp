#pragma once
// Everything the shell is built from, gathered once at start before any window exists.

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <expected>
#include <map>
#include <string>

#include "platform/build_version.hpp"

namespace pellora::desktop {

struct AppIdentity {
  QString product_name = QStringLiteral("Pellora");
  // The build's version: two builds of one release are told apart.
  QString version = QString::fromLatin1(platform::build_version().data(),
                                        static_cast<qsizetype>(platform::build_version().size()));
  QString bundle_identifier = QStringLiteral("com.pellora.desktop");
};

struct WindowConfig {
  QString label = QStringLiteral("main");
  QString title = QStringLiteral("Pellora Setup");
  QSize inner_size{760, 720};  // logical pixels
  bool centred = true;
};

struct PageAsset {
  QByteArray content_type;
  QByteArray body;
};

struct AppConfig {
  AppIdentity identity;
  WindowConfig window;
  QString page_url;
  // Served by path ("/index.html"); the page's HTML already carries the shell's head.
  std::map<QString, PageAsset> assets;
  QImage icon;  // 512 x 512 RGBA
};

inline constexpr int kIconSide = 512;

// Reads the page and the icon out of the module's compressed resources. The error says
// which part is missing or unreadable.
std::expected<AppConfig, std::string> build_app_config();

}  // namespace pellora::desktop
