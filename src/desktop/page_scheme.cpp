#include "desktop/page_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "desktop/page_assets.hpp"

namespace pellora::desktop {

void register_page_scheme() {
  QWebEngineUrlScheme scheme(
      QByteArray(kPageScheme.data(), static_cast<qsizetype>(kPageScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the page needs a secure context for crypto.randomUUID. CORS-enabled: module
  // scripts are fetched in CORS mode even from their own origin.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(const std::map<QString, PageAsset>& assets, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != QLatin1String(kPageHost.data(), static_cast<qsizetype>(kPageHost.size()))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QString path = url.path();
  if (path.isEmpty() || path == QLatin1String("/")) path = QStringLiteral("/index.html");
  auto asset = assets_.find(path);
  if (asset == assets_.end()) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job reads from the buffer after this returns; parenting it to the job frees it with
  // the job.
  auto* buffer = new QBuffer(job);
  buffer->setData(asset->second.body);
  buffer->open(QIODevice::ReadOnly);
  job->reply(asset->second.content_type, buffer);
}

}  // namespace pellora::desktop
