// Where the embedded browser may go: the start page loads, safe links go to the
// desktop's opener, and nothing else is opened or followed.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/online_service.h"
#include "shell/web_view.h"
#include "shell_support.h"
#include "support/fake_opener.h"

namespace {

using shell_test::js;

// The shell's log lines while a Capture lives.
class Capture {
 public:
  Capture() : previous_(qInstallMessageHandler(&Capture::take)) { lines().clear(); }
  ~Capture() { qInstallMessageHandler(previous_); }
  static QStringList& lines() {
    static QStringList taken;
    return taken;
  }

 private:
  static void take(QtMsgType, const QMessageLogContext&, const QString& text) { lines().append(text); }
  QtMessageHandler previous_;
};

TEST(LinkPolicy, OnlyWebAndMailLinksMayLeaveThePage) {
  struct Case {
    const char* link;
    bool may_open;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", true},  {"http://example.org/", true},    {"HTTPS://EXAMPLE.ORG/", true},
      {"mailto:someone@example.org", true}, {"ftp://example.org/f", true},    {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},   {"javascript:alert(1)", false},   {"zelk-custom://run", false},
      {"qrc:/www/index.html#x", false},     {"smb://host/share", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(quorlin::shell::link_may_open(QUrl(c.link)), c.may_open) << c.link;
}

TEST(WebView, ANavigatedLinkReachesTheDesktopOnlyWhenSafeAndThePageStays) {
  quorlin::test::FakeOpener opener;
  const QUrl start = shell_test::fixture("bridge_probe.html");
  // The program's own opener, which the fake stands in for on PATH.
  webkitview view(nullptr, start, quorlin::shell::open_with_desktop);
  QSignalSpy finished(&view, &QWebView::loadFinished);
  ASSERT_TRUE(shell_test::loaded(finished));
  js(view, "window.marker = 'still here'");

  // Refused ones first: the one allowed call that follows shows that they started nothing.
  for (const char* refused : {"file:///etc/passwd", "data:text/html,<p>x</p>", "zelk-custom://run?x=1",
                              "qrc:/www/other.html"}) {
    js(view, QStringLiteral("location.href = '%1'").arg(refused));
    QCoreApplication::processEvents();
  }
  js(view, "document.getElementById('link').href = 'https://example.org/page?q=1'; "
           "document.getElementById('link').click()");
  const auto calls = opener.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"https://example.org/page?q=1"});

  EXPECT_EQ(view.url(), start);
  EXPECT_EQ(js(view, "window.marker").toString(), "still here");
}

TEST(WebView, MovesWithinTheStartPageStayInThePage) {
  int opened = 0;
  const QUrl start = shell_test::fixture("bridge_probe.html");
  webkitview view(nullptr, start, [&opened](const QUrl&) { ++opened; });
  QSignalSpy finished(&view, &QWebView::loadFinished);
  ASSERT_TRUE(shell_test::loaded(finished));
  js(view, "window.marker = 'same document'");

  // The page's own anchors and routes: the document stays, nothing leaves.
  js(view, "location.hash = '#/peers'");
  QCoreApplication::processEvents();
  EXPECT_EQ(js(view, "location.hash").toString(), "#/peers");
  // Another query is another document: refused, not opened.
  js(view, "location.href = '" + start.toString() + "?other=1'");
  QCoreApplication::processEvents();
  EXPECT_EQ(js(view, "window.marker").toString(), "same document");
  EXPECT_EQ(opened, 0);
}

TEST(WebView, ThePageFindsTheOnlineServiceSettingBeforeItsFirstScript) {
  // Empty leaves the page's update check off; an address is handed over unchanged.
  for (const std::string& service : {std::string(), std::string("https://updates.example.invalid/base")}) {
    quorlin::set_online_service_url(service);
    webkitview view(nullptr, shell_test::fixture("bridge_probe.html"), [](const QUrl&) {});
    QSignalSpy finished(&view, &QWebView::loadFinished);
    ASSERT_TRUE(shell_test::loaded(finished));
    EXPECT_EQ(js(view, "typeof window.service_at_start").toString(), "string") << service;
    EXPECT_EQ(js(view, "window.service_at_start").toString().toStdString(), service);
  }
  quorlin::set_online_service_url("");
}

TEST(WebView, ThePagesConsoleLinesAndScriptErrorsReachTheLogWithSourceAndLine) {
  Capture capture;
  const QUrl start = shell_test::fixture("console_and_error.html");
  webkitview view(nullptr, start, [](const QUrl&) {});
  QSignalSpy finished(&view, &QWebView::loadFinished);
  ASSERT_TRUE(shell_test::loaded(finished));
  ASSERT_EQ(js(view, "window.before_throw").toBool(), true);
  struct Case {
    int line;
    const char* text;
  };
  // The line break of the page's text stays inside its one log line.
  const Case cases[] = {{5, "hello from the page"}, {6, "two lines"}, {10, "thrown at start"}};
  for (const Case& c : cases) {
    const QString prefix = QStringLiteral("page %1:%2: ").arg(start.toString()).arg(c.line);
    const auto logged = [&] {
      for (const QString& line : Capture::lines())
        if (line.startsWith(prefix) && line.contains(QLatin1String(c.text))) return true;
      return false;
    };
    EXPECT_TRUE(shell_test::wait_for(logged)) << c.line << " " << c.text << "\n"
                                              << Capture::lines().join('\n').toStdString();
  }
}

}  // namespace

