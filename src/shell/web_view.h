#pragma once
// The view that fills the main window with the page from the program's resources,
// and the page object that decides where the embedded browser may go.

#include <QUrl>
#include <QWebPage>
#include <QWebView>

#include <functional>

class ZelkBridgeQt;

namespace quorlin {
namespace shell {

// The start page in the program's resources.
extern const char* const kStartPage;

// The start page that a setting (ZELK_START_PAGE) names: a local file, as a path
// (a relative one from the working folder) or as a file: URL without a host; the
// program's own page for an empty setting. The start page is handed the bridge, so
// anything else, a remote site above all, is refused with a log line and the
// program's own page is the start page.
QUrl start_page_from_setting(const QString& setting);

// Hands a link to the desktop's opener; replaced by tests.
using LinkOpener = std::function<void(const QUrl&)>;
// The desktop's opener ("xdg-open", started with the link as its one argument).
void open_with_desktop(const QUrl& link);
// Whether a link may leave the page for the desktop: http, https, mailto and ftp,
// the links that chat text produces. Anything else could start a program.
bool link_may_open(const QUrl& link);

}  // namespace shell
}  // namespace quorlin

class ZelkWebPage : public QWebPage {
 public:
  ZelkWebPage(QObject* parent, QUrl start_page, quorlin::shell::LinkOpener opener);
  ~ZelkWebPage() override;

 protected:
  // Only the start page (with any fragment) loads in the view; safe links go to
  // the desktop's opener, every other address is refused and logged.
  bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request, NavigationType type) override;
  // The page's script errors and console lines go to the program's log.
  void javaScriptConsoleMessage(const QString& message, int line, const QString& source) override;

 private:
  QUrl start_page_;
  quorlin::shell::LinkOpener opener_;
};

class webkitview : public QWebView {
  Q_OBJECT
 public:
  // The program's view: the start page from the resources, links to the desktop.
  explicit webkitview(QWidget* parent);
  // Another start page or opener, for tests and for a page under development.
  webkitview(QWidget* parent, const QUrl& start_page, quorlin::shell::LinkOpener opener);
  ~webkitview() override;

  ZelkBridgeQt* bridge() const { return bridge_; }

 private:
  void publish_bridge();

  ZelkWebPage* page_ = nullptr;
  ZelkBridgeQt* bridge_ = nullptr;
};
