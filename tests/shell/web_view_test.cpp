// Where the embedded browser may go: the start page loads, safe links go to the
// desktop's opener, and nothing else is opened or followed.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/web_view.h"
#include "shell_support.h"
#include "support/fake_opener.h"

namespace {

using shell_test::js;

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
  ASSERT_TRUE(shell_test::loaded(view, finished));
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

}  // namespace
