#include "shell/web_view.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <QWebFrame>
#include <QWebSettings>

#include "engine/online_service.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/log.h"

namespace quorlin {
namespace shell {

const char* const kStartPage = "qrc:/www/index.html";

QUrl start_page_from_setting(const QString& setting) {
  const QUrl own(QString::fromLatin1(kStartPage));
  if (setting.isEmpty()) return own;
  // A path has no scheme: no ':' before its first '/'.
  const int colon = setting.indexOf(QLatin1Char(':'));
  const int slash = setting.indexOf(QLatin1Char('/'));
  if (colon < 0 || (slash >= 0 && slash < colon)) return QUrl::fromLocalFile(QFileInfo(setting).absoluteFilePath());
  const QUrl url(setting);
  if (url.isValid() && url.scheme().compare(QLatin1String("file"), Qt::CaseInsensitive) == 0 &&
      url.host().isEmpty() && url.path().startsWith(QLatin1Char('/')))
    return url;
  SHELL_LOG << "start page refused, only a local file may be the start page:" << setting.left(200);
  return own;
}

void open_with_desktop(const QUrl& link) {
  // An argument vector, never a shell; the scheme check keeps it from being an option.
  // Started as the desktop starts a program: the window's thread has the stop
  // signals blocked, and the browser must not inherit that or the program's sockets.
  if (!platform::open_link(link.toString(QUrl::FullyEncoded).toStdString()))
    SHELL_LOG << "could not start xdg-open for" << link.toString(QUrl::FullyEncoded);
}

bool link_may_open(const QUrl& link) {
  if (!link.isValid()) return false;
  const QString scheme = link.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto") ||
         scheme == QLatin1String("ftp");
}

}  // namespace shell
}  // namespace quorlin

ZelkWebPage::ZelkWebPage(QObject* parent, QUrl start_page, quorlin::shell::LinkOpener opener)
    : QWebPage(parent), start_page_(std::move(start_page)), opener_(std::move(opener)) {
  setLinkDelegationPolicy(QWebPage::DelegateExternalLinks);
}

ZelkWebPage::~ZelkWebPage() = default;

bool ZelkWebPage::acceptNavigationRequest(QWebFrame*, const QNetworkRequest& request, NavigationType) {
  const QUrl url = request.url();
  // The start page, also when the page moves between its own anchors and routes
  // (only the fragment differs): the document stays what it is.
  if (url.toString(QUrl::RemoveFragment) == start_page_.toString(QUrl::RemoveFragment)) return true;
  if (quorlin::shell::link_may_open(url)) {
    SHELL_LOG << "opening on the desktop:" << url.toString(QUrl::FullyEncoded);
    if (opener_) opener_(url);
  } else {
    SHELL_LOG << "navigation refused:" << url.toString(QUrl::FullyEncoded).left(200);
  }
  return false;
}

void ZelkWebPage::javaScriptConsoleMessage(const QString& message, int line, const QString& source) {
  // One log line each, however the page wrote it: line breaks would forge lines of our own.
  SHELL_LOG << QStringLiteral("page %1:%2: %3").arg(source).arg(line).arg(message.simplified().left(2000));
}

webkitview::webkitview(QWidget* parent)
    : webkitview(parent, QUrl(QString::fromLatin1(quorlin::shell::kStartPage)), quorlin::shell::open_with_desktop) {}

webkitview::webkitview(QWidget* parent, const QUrl& start_page, quorlin::shell::LinkOpener opener) : QWebView(parent) {
  // Drops go to the main window behind the view, which makes them pending files.
  setAcceptDrops(false);
  page_ = new ZelkWebPage(this, start_page, std::move(opener));
  setPage(page_);

  QWebSettings* settings = page_->settings();
  settings->setAttribute(QWebSettings::LocalContentCanAccessRemoteUrls, true);
  settings->setAttribute(QWebSettings::LocalContentCanAccessFileUrls, true);
  settings->setAttribute(QWebSettings::LocalStorageEnabled, true);
  settings->setAttribute(QWebSettings::WebGLEnabled, false);

  const QString storage = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QDir().mkpath(storage);
  QWebSettings::setOfflineStoragePath(storage);
  QWebSettings::enablePersistentStorage(storage);

  bridge_ = new ZelkBridgeQt(this);
  // The engine empties the window object for every new document: the bridge is
  // published again each time, before the document's first script runs.
  connect(page_->mainFrame(), &QWebFrame::javaScriptWindowObjectCleared, this, &webkitview::publish_bridge);
  publish_bridge();
  // The page starts on the event loop's first turn, so that its first requests
  // find the core that the start-up brings up in the meantime.
  QTimer::singleShot(0, this, [this, start_page] { load(start_page); });
}

webkitview::~webkitview() {
  if (bridge_) {
    delete bridge_;
    bridge_ = nullptr;
  }
  SHELL_LOG << "shutting down webkit view";
}

void webkitview::publish_bridge() {
  if (bridge_) page_->mainFrame()->addToJavaScriptWindowObject(QStringLiteral("ZelkBridgeQtImpl"), bridge_);
  // The page's update check asks the same online service as the core, and nothing
  // while that setting is empty. Quoted by our JSON writer, so any text stays a string.
  const std::string service = quorlin::json::dump(quorlin::Json(quorlin::online_service_url()));
  page_->mainFrame()->evaluateJavaScript(QStringLiteral("window.zelk_service_url = ") +
                                         QString::fromStdString(service) + QStringLiteral(";"));
}
