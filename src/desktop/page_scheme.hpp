#pragma once
// The page's own origin, pellora://app/: the only place the window loads anything from.

#include <QWebEngineUrlSchemeHandler>

#include "desktop/app_config.hpp"

namespace pellora::desktop {

// Declares the scheme to the web engine; must run before the QApplication exists.
void register_page_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  PageSchemeHandler(const std::map<QString, PageAsset>& assets, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const std::map<QString, PageAsset>& assets_;
};

}  // namespace pellora::desktop
