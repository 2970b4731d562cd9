/*
 * Calls the desktop functions of `quorlin::platform` and checks what arrives on the other side:
 * D-Bus calls and signals, autostart entries on disk, or arguments handed to an opener. Tests that
 * need a bus start a private one, assert that it is up, take its address and only then set up a
 * fake service or recorder, all before the call under test. Locals are destroyed in reverse order,
 * so these helpers go before the bus they use. Files live under one root directory taken from the
 * environment, and both tests that write autostart entries empty that shared folder first.
 */
#include "platform/bus.h"
#include "platform/desktop.h"
#include "platform/platform.h"
#include "platform/wifi.h"

#include "support/fake_bus.h"
#include "support/fake_opener.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using quorlin::test::BusAddresses;
using quorlin::test::FakeOpener;
using quorlin::test::FakeService;
using quorlin::test::PrivateBus;
using quorlin::test::SignalRecorder;
using Arguments = FakeOpener::Arguments;

namespace {

// The variable must be set: an empty result would turn the paths below into ones like
// `/config/autostart`, a folder that two tests delete.
QString root() { return QString::fromLocal8Bit(qgetenv("QUORLIN_TEST_ROOT")); }

// Creates missing parent folders first, since opening a file for writing doesn't. Returns void
// because ASSERT_TRUE needs that. The content is flushed and the file closed when `file` goes out
// of scope, so callers can rely on it being on disk.
void write_file(const QString& path, const QByteArray& content = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(content);
}

// A name that a shell or an option parser would take apart.
const char* const kAwkwardName = "-rf \"quoted\" it's $HOME `x` #1 %20.txt";

}  // namespace

TEST(Notifications, TitleAsPlainTextAndBodyWithMarkupEscaped) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddresses addresses(bus.address());
  FakeService server(bus, "org.freedesktop.Notifications");
  struct Case {
    std::string title, text;
    QString summary, body;
  };
  // The title must arrive unchanged, tags included, while in the body `<`, `>`, `&` and `"` become
  // entities and the line break stays. Empty strings still produce a notification. The lone byte
  // 0xFF isn't valid UTF-8 and is expected as the replacement character, bytes EF BF BD.
  const std::vector<Case> cases = {
      {"Ann & <b>Bo</b>", "Hi <a href=\"http://x\">there</a> & bye\nline 2", "Ann & <b>Bo</b>",
       "Hi &lt;a href=&quot;http://x&quot;&gt;there&lt;/a&gt; &amp; bye\nline 2"},
      {"", "", "", ""},
      {"caf\xc3\xa9", "bad \xff byte", "caf\xc3\xa9", "bad \xef\xbf\xbd byte"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(quorlin::platform::show_alert(cases[i].title, cases[i].text));
    // Calls accumulate in the fake server, so after round i there must be exactly i + 1 of them
    // and the newest is at index i. An alert that sent two calls would fail here.
    const auto calls = server.wait_for_calls(i + 1);
    ASSERT_EQ(calls.size(), i + 1);
    const QDBusMessage& notify = calls[i];
    EXPECT_EQ(notify.member(), "Notify");
    const QList<QVariant> args = notify.arguments();
    // Fatal, because the checks below index up to 7.
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "Zelk");
    EXPECT_EQ(args[1].toUInt(), 0u);  // a new notification, replacing none
    EXPECT_EQ(args[3].toString(), cases[i].summary);
    EXPECT_EQ(args[4].toString(), cases[i].body);
    EXPECT_EQ(args[7].toInt(), -1);  // the server's own display time
  }
}

// The badge goes out as a signal, so a recorder listens instead of a fake service. Both the empty
// text and "0" must give count 0 and hide it. All four updates are sent before any is checked, and
// comparing by index also verifies their order.
TEST(Badge, CountShownAndClearedByEmptyText) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddresses addresses(bus.address());
  SignalRecorder launcher(bus, "com.canonical.Unity.LauncherEntry", "Update");
  const std::vector<std::pair<std::string, std::pair<qlonglong, bool>>> cases = {
      {"3", {3, true}}, {"", {0, false}}, {"120", {120, true}}, {"0", {0, false}}};
  for (const auto& c : cases) quorlin::platform::update_badge(c.first);
  const auto& updates = launcher.wait_for(cases.size());
  ASSERT_EQ(updates.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const QList<QVariant> args = updates[i].arguments();
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args[0].toString(), "application://zelk.desktop");
    // Qt delivers a D-Bus dictionary as a still packed QDBusArgument, so it has to be unpacked
    // with qdbus_cast before its values can be looked up.
    const QVariantMap properties = qdbus_cast<QVariantMap>(args[1]);
    EXPECT_EQ(properties.value("count").toLongLong(), cases[i].second.first);
    EXPECT_EQ(properties.value("count-visible").toBool(), cases[i].second.second);
  }
}

TEST(StartAtLogin, ExecValueQuotesAnyPathAndReadsBack) {
  using quorlin::platform::autostart::exec_program;
  using quorlin::platform::autostart::exec_value;
  EXPECT_EQ(exec_value("/opt/my apps/zelk"), "\"/opt/my apps/zelk\"");
  // Two layers of escaping are visible here. Quoting puts a backslash before `"`, `$` and `\`,
  // then every backslash is doubled for the entry file: `"` becomes `\\"` and `\` becomes `\\\\`.
  // A percent sign is doubled, as a single one would start a field code like `%U`.
  EXPECT_EQ(exec_value("/a\"b$c%d\\e"), "\"/a\\\\\"b\\\\$c%%d\\\\\\\\e\"");
  // Round trip: whatever exec_value writes, exec_program must read back exactly, including quotes,
  // line breaks, tabs and a percent sign.
  for (const std::string path : {"/usr/bin/zelk", "/opt/Zelk Tools/\"it's\" $HOME `x` 100%/zelk",
                                 "/a\\b/c\nd\te", "/-rf/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exec_program(exec_value(path)), path);
  }
  // Entries written by others.
  const std::vector<std::pair<std::string, std::string>> written = {
      {"/usr/bin/foo %U", "/usr/bin/foo"},
      {"\"/opt/My Apps/run\" --hidden", "/opt/My Apps/run"},
      {"\"/x\\\\\"y\" a", "/x\"y"},
      {"  env", "env"},
      {"/path\\swith space", "/path"},  // "\s" is a blank, so it separates too
      {"", ""},
  };
  // Only the program is returned, without arguments, and leading blanks are skipped. For `"/x\\"y"
  // a` the doubled backslash first shrinks to one, then `\"` inside the quotes gives a plain
  // quote, leaving `/x"y`.
  for (const auto& w : written) {
    SCOPED_TRACE(w.first);
    EXPECT_EQ(exec_program(w.first), w.second);
  }
}

// The folder is removed first, so enabling has to create it. Enabling twice must still leave a
// single file.
TEST(StartAtLogin, EnableWritesOneEntryForThisProgram) {
  QDir(root() + "/config/autostart").removeRecursively();
  const QString entry = root() + "/config/autostart/zelk.desktop";
  quorlin::platform::run_on_startup(true);
  quorlin::platform::run_on_startup(true);
  EXPECT_EQ(QDir(root() + "/config/autostart").entryList(QDir::Files).size(), 1);
  QFile file(entry);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = file.readAll().split('\n');
  EXPECT_EQ(lines.value(0), "[Desktop Entry]");
  EXPECT_TRUE(lines.contains("Type=Application"));
  std::string exec;
  // Skips the five characters of `Exec=`. Without such a line `exec` stays empty and the
  // comparison below fails.
  for (const QByteArray& line : lines)
    if (line.startsWith("Exec=")) exec = line.mid(5).toStdString();
  EXPECT_EQ(quorlin::platform::autostart::exec_program(exec), QCoreApplication::applicationFilePath().toStdString());
}

// An entry goes only if it is a `.desktop` file whose main group runs an existing program with
// `Zelk`, in that case, anywhere in its path. A folder name is enough, as in `ZelkTools/Other`.
// The test root itself therefore must not contain `Zelk`, or `keep-lower.desktop` would match too.
TEST(StartAtLogin, DisableRemovesEveryEntryWhoseProgramPathHoldsTheProductName) {
  const QString folder = root() + "/config/autostart/";
  QDir(folder).removeRecursively();
  const QString programs = root() + "/programs";
  write_file(programs + "/ZelkTools/Other");
  write_file(programs + "/zelk/lower");
  write_file(programs + "/plain/Zelk-like");
  const auto entry = [&](const QString& name, const QByteArray& body) {
    write_file(folder + name, "[Desktop Entry]\nType=Application\nName=n\n" + body);
  };
  using quorlin::platform::autostart::exec_value;
  const auto exec = [](const QString& path) {
    return "Exec=" + QByteArray::fromStdString(exec_value(path.toStdString())) + "\n";
  };
  entry("a.desktop", exec(programs + "/ZelkTools/Other"));
  // Written by hand rather than through exec_value, to cover blanks around the equals sign, an
  // unquoted path and a trailing option. Being unquoted, the path would be cut at a blank, so the
  // test root must not contain one.
  entry("b.desktop", "Exec = " + (programs + "/plain/Zelk-like").toUtf8() + " --flag\n");
  entry("keep-lower.desktop", exec(programs + "/zelk/lower"));
  entry("keep-gone.desktop", exec(programs + "/Zelk/deleted"));
  // The matching program appears only in the action group, which must not count.
  entry("keep-action.desktop",
        exec(programs + "/zelk/lower") + "[Desktop Action x]\n" + exec(programs + "/ZelkTools/Other"));
  write_file(folder + "keep-not-an-entry.txt", "[Desktop Entry]\n" + exec(programs + "/ZelkTools/Other"));

  quorlin::platform::run_on_startup(false);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
            QStringList({"keep-action.desktop", "keep-gone.desktop", "keep-lower.desktop", "keep-not-an-entry.txt"}));
}

TEST(ShowAndOpen, FileManagerShowsTheItemGivenAsOneUri) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddresses addresses(bus.address());
  FakeService manager(bus, "org.freedesktop.FileManager1");
  FakeOpener opener;
  const QString path = root() + "/shown dir/" + kAwkwardName;
  write_file(path);
  quorlin::platform::show_file_in_system_file_browser(path.toStdString());
  const auto calls = manager.wait_for_calls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].member(), "ShowItems");
  const QStringList uris = calls[0].arguments().value(0).toStringList();
  ASSERT_EQ(uris.size(), 1);
  // The name contains `#1` and `%20`, so it survives only if both are percent-encoded: a raw `#`
  // would start a fragment and a raw `%20` would decode to a blank. Strict mode rejects a badly
  // encoded URI instead of repairing it.
  EXPECT_EQ(QUrl(uris[0], QUrl::StrictMode).toLocalFile(), path);
  // The opener is the fallback and must stay unused when a file manager took the request.
  EXPECT_TRUE(opener.wait_for_calls(0).empty());
}

TEST(ShowAndOpen, WithoutFileManagerTheFolderIsOpened) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddresses addresses(bus.address());
  FakeOpener opener;
  const QString folder = root() + "/shown \"dir\"";
  write_file(folder + "/" + kAwkwardName);
  quorlin::platform::show_file_in_system_file_browser((folder + "/" + kAwkwardName).toStdString());
  // One call with one argument: the containing folder, not the item, with its blank and quotes
  // intact.
  EXPECT_EQ(opener.wait_for_calls(1), std::vector<Arguments>{{folder.toStdString()}});
}

TEST(ShowAndOpen, OpenerGetsAnExistingAbsolutePathAsOneArgument) {
  FakeOpener opener;
  const std::string file = (root() + "/open me/" + kAwkwardName).toStdString();
  const std::string folder = (root() + "/open me").toStdString();
  write_file(QString::fromStdString(file));
  // None of these may start anything, and each says that nothing is there.
  using quorlin::platform::desktop_outcome;
  EXPECT_EQ(quorlin::platform::open_file(file + ".missing"), desktop_outcome::not_found);
  // The current folder exists, but a relative path is refused all the same.
  EXPECT_EQ(quorlin::platform::open_folder("."), desktop_outcome::not_found);
  EXPECT_EQ(quorlin::platform::open_file(""), desktop_outcome::not_found);
  // As a C string this path would end after five characters and could name something else, so the
  // embedded null must be refused.
  EXPECT_EQ(quorlin::platform::open_file(std::string(file).insert(5, 1, '\0')), desktop_outcome::not_found);
  EXPECT_EQ(quorlin::platform::show_file_in_system_file_browser(file + ".missing"), desktop_outcome::not_found);

  EXPECT_EQ(quorlin::platform::open_file(file), desktop_outcome::handed_over);
  ASSERT_EQ(opener.wait_for_calls(1).size(), 1u);
  EXPECT_EQ(quorlin::platform::open_folder(folder), desktop_outcome::handed_over);
  auto calls = opener.wait_for_calls(2);
  // Sorting makes the check independent of recording order. The folder path is a prefix of the
  // file path, so it sorts first. Exactly two calls also proves that the refused paths above
  // started nothing.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Arguments>{{folder}, {file}}));
}

TEST(NoBus, EveryCallGivesUpAtOnce) {
  // The test program points the buses at nothing; without a session address the
  // usual socket of the session is looked for, and it is not there either.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("XDG_RUNTIME_DIR", root().toUtf8());
  FakeOpener opener;
  const QString folder = root() + "/no bus";
  write_file(folder + "/item");
  // The calls are only stored here and run in the loop below. show_alert is expected to return
  // true even with no bus, so its result doesn't tell whether anything was displayed.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"show_alert", [] { EXPECT_TRUE(quorlin::platform::show_alert("t", "x")); }},
      {"update_badge", [] { quorlin::platform::update_badge("3"); }},
      {"show_file", [&] { quorlin::platform::show_file_in_system_file_browser((folder + "/item").toStdString()); }},
      {"ssid", [] { EXPECT_EQ(quorlin::current_ssid(), ""); }},
      {"bssid", [] { EXPECT_EQ(quorlin::current_bssid(), ""); }},
      {"cached ssid", [] { EXPECT_EQ(quorlin::platform::ssid(), ""); }},
      {"cached bssid", [] { EXPECT_EQ(quorlin::platform::bssid(), ""); }},
      {"scan_wifi",
       [] {
         // Cleared first so that only this scan's event is compared. A scan that can't reach a bus
         // must still report an empty network list.
         quorlin::platform::clear_recorded_native_events();
         quorlin::platform::scan_wifi();
         EXPECT_EQ(quorlin::platform::recorded_native_events(),
                   std::vector<std::string>{R"({"action": "update_networks", "networks": []})"});
       }},
  };
  // With time limits far longer than the bound below, a call that waited for one
  // fails however slow the machine, and one that gives up passes however slow.
  quorlin::platform::bus::set_daemon_limit(std::chrono::minutes(10));
  quorlin::set_reading_limit(std::chrono::minutes(10));
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    const auto start = std::chrono::steady_clock::now();
    call.second();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  }
  // Ends the ten-minute limits, which would otherwise apply to later tests in this process. The
  // loop uses EXPECT rather than ASSERT, so this is reached even after a failed check.
  quorlin::platform::bus::set_daemon_limit(std::chrono::milliseconds(500));
  quorlin::set_reading_limit(std::chrono::milliseconds(800));
  // Showing fell back to opening the folder.
  EXPECT_EQ(opener.wait_for_calls(1), std::vector<Arguments>{{folder.toStdString()}});
  // Fills the variable unset at the start, so that later tests have a session address again.
  qputenv("DBUS_SESSION_BUS_ADDRESS", quorlin::test::no_bus_address().toUtf8());
}
