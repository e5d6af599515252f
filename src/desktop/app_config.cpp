/*
 * Collects the page files, two scripts and the icon from the compiled-in Qt resources into one
 * AppConfig. The page files are loaded first, because index.html is then looked up among them and
 * rewritten in place; the scripts and the icon follow. The first step that fails ends the build
 * with its error text, so a caller gets a complete config or none.
 */
#include "desktop/app_config.hpp"

#include <QDirIterator>
#include <QFile>

#include "desktop/page_assets.hpp"
#include "platform/build_version.hpp"

namespace pellora::desktop {

namespace {

// Where the build put the page files, the bridge script and the icon.
constexpr auto kPageResources = ":/pellora/page";
constexpr auto kBridgeResource = ":/pellora/shell/bridge.js";
constexpr auto kIconResource = ":/pellora/shell/icon.png";
// Shipped inside Qt's own WebChannel library.
constexpr auto kChannelResource = ":/qtwebchannel/qwebchannel.js";

// The size is passed on because a string_view need not end in a zero byte.
QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::expected<QByteArray, std::string> read_resource(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    return std::unexpected("resource " + name.toStdString() + " is missing from the module");
  }
  return file.readAll();
}

}  // namespace

std::expected<AppConfig, std::string> build_app_config() {
  AppConfig config;
  config.page_url = qstring(kPageUrl);

  QDirIterator files(kPageResources, QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString name = files.next();
    auto body = read_resource(name);
    if (!body) return std::unexpected(body.error());
    // Cutting the resource root off leaves the serving path: ":/pellora/page/index.html" loses 14
    // characters and becomes "/index.html".
    const QString path =
        name.mid(static_cast<qsizetype>(std::char_traits<char>::length(kPageResources)));
    const std::string path_text = path.toStdString();
    config.assets[path] = PageAsset{QByteArray(content_type(path_text).data()), std::move(*body)};
  }

  auto index = config.assets.find(QStringLiteral("/index.html"));
  if (index == config.assets.end()) {
    return std::unexpected(std::string("the setup page /index.html is missing from the module"));
  }
  // This refers to the stored body itself, so the new page is built in its own string before the
  // body is replaced.
  const QByteArray& html = index->second.body;
  const std::string page = with_build_line(
      with_shell_head(std::string_view(html.constData(), static_cast<std::size_t>(html.size()))),
      platform::build_version());
  index->second.body = QByteArray(page.data(), static_cast<qsizetype>(page.size()));

  for (auto [path, resource] : {std::pair{kChannelScriptPath, kChannelResource},
                                std::pair{kBridgeScriptPath, kBridgeResource}}) {
    auto body = read_resource(QString::fromLatin1(resource));
    if (!body) return std::unexpected(body.error());
    // Assigning through the map's index replaces a page file already stored under the same path.
    config.assets[qstring(path)] =
        PageAsset{QByteArray(content_type(path).data()), std::move(*body)};
  }

  auto icon_bytes = read_resource(QString::fromLatin1(kIconResource));
  if (!icon_bytes) return std::unexpected(icon_bytes.error());
  QImage icon;
  if (!icon.loadFromData(*icon_bytes, "PNG")) {
    return std::unexpected(std::string("the application icon cannot be decoded"));
  }
  if (icon.width() != kIconSide || icon.height() != kIconSide) {
    return std::unexpected(std::string("the application icon is not 512 x 512 pixels"));
  }
  // The decoder picks the pixel format from the PNG, so it is converted to four bytes per pixel in
  // R, G, B, A order.
  config.icon = icon.convertToFormat(QImage::Format_RGBA8888);
  return config;
}

}  // namespace pellora::desktop
