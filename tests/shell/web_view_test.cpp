// Where the embedded browser may go: the start page loads, safe links go to the
// desktop's opener, and nothing else is opened or followed.

#include <QDir>
#include <QSignalSpy>
#include <QStringList>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/online_service.h"
#include "shell/web_view.h"
#include "shell_support.h"
#include "support/fake_opener.h"
#include "support/waiting_opener.h"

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

// The shell's log lines while it lives.
class ShellLog {
 public:
  ShellLog() { previous_ = qInstallMessageHandler(&ShellLog::keep); }
  ~ShellLog() {
    qInstallMessageHandler(previous_);
    lines().clear();
  }
  static QStringList& lines() {
    static QStringList kept;
    return kept;
  }

 private:
  static void keep(QtMsgType, const QMessageLogContext&, const QString& line) { lines() << line; }
  QtMessageHandler previous_;
};

TEST(StartPage, OnlyALocalFileMayStandInForTheProgramsOwnPage) {
  const QUrl own(QString::fromLatin1(quorlin::shell::kStartPage));
  const QString fixture = QStringLiteral(FIXTURES_DIR "/shell/bridge_probe.html");
  struct Case {
    QString setting;
    QUrl start_page;  // own: refused (with a log line), unless the setting is empty
  };
  const Case cases[] = {
      {"", own},
      {fixture, QUrl::fromLocalFile(fixture)},
      {"pages/dev.html", QUrl::fromLocalFile(QDir::current().absoluteFilePath("pages/dev.html"))},
      // Without a scheme it is a file in the working folder, not a web address.
      {"example.org", QUrl::fromLocalFile(QDir::current().absoluteFilePath("example.org"))},
      {"/tmp/odd:name.html", QUrl::fromLocalFile("/tmp/odd:name.html")},
      {"file://" + fixture, QUrl::fromLocalFile(fixture)},
      {"FILE://" + fixture, QUrl::fromLocalFile(fixture)},
      {"file:///tmp/send.html?to=b&text=hello%20there", QUrl("file:///tmp/send.html?to=b&text=hello%20there")},
      {"http://example.org/", own},
      {"https://example.org/page.html", own},
      {"HTTPS://EXAMPLE.ORG/", own},
      {"localhost:8000/page.html", own},
      {"ftp://example.org/page.html", own},
      {"qrc:/www/other.html", own},
      {"data:text/html,<p>x</p>", own},
      {"javascript:alert(1)", own},
      {"about:blank", own},
      {"file://server/share/page.html", own},
      {"file:relative.html", own},
  };
  for (const Case& c : cases) {
    ShellLog log;
    EXPECT_EQ(quorlin::shell::start_page_from_setting(c.setting), c.start_page) << c.setting.toStdString();
    const bool refused = !c.setting.isEmpty() && c.start_page == own;
    EXPECT_EQ(log.lines().filter("start page refused").size(), refused ? 1 : 0) << c.setting.toStdString();
    if (refused) {
      EXPECT_TRUE(log.lines().join('\n').contains(c.setting)) << c.setting.toStdString();
    }
  }
}

TEST(StartPage, ARefusedSiteLeavesTheProgramsOwnPageLoaded) {
  int opened = 0;
  webkitview view(nullptr, quorlin::shell::start_page_from_setting("https://example.org/"),
                  [&opened](const QUrl&) { ++opened; });
  QSignalSpy finished(&view, &QWebView::loadFinished);
  ASSERT_TRUE(shell_test::loaded(finished));
  EXPECT_EQ(view.url().toString(), quorlin::shell::kStartPage);
  EXPECT_EQ(opened, 0);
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

// A link goes to the desktop's opener as the desktop would start it, although the
// window's thread has the stop signals blocked (the program takes them on a thread
// of its own) and the program holds descriptors open without close-on-exec: the
// browser it becomes ends when told to and holds nothing of the program's.
TEST(WebView, ALinkGoesToAnOpenerWithNoSignalBlockedAndNothingOfTheProgramsOpen) {
  const std::string folder = qgetenv("QUORLIN_TEST_ROOT").toStdString() + "/link-opener";
  const std::string seen = folder + "/browser";
  const std::string bin = test_support::write_waiting_opener(folder, seen);
  const QByteArray old_path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin + ":") + old_path);
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  const int held = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(held, 0);

  quorlin::shell::open_with_desktop(QUrl("https://example.org/page"));

  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(held);
  qputenv("PATH", old_path);
  std::string pid;
  ASSERT_TRUE(shell_test::wait_for([&] { return !(pid = test_support::waiting_viewer(seen)).empty(); }));
  EXPECT_EQ(test_support::process_status(pid)["SigBlk"], "0000000000000000");
  const std::map<std::string, std::string> descriptors = test_support::open_descriptors(pid);
  std::set<std::string> numbers;
  for (const auto& [number, target] : descriptors) numbers.insert(number);
  EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << testing::PrintToString(descriptors);
  // Told to end, it ends (and this program, its parent, reaps it).
  ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
  const bool ended = shell_test::wait_for([&] { return !std::filesystem::exists("/proc/" + pid); });
  if (!ended) kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(ended);
}

}  // namespace

