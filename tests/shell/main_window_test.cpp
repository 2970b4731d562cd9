// The main window: geometry kept between runs, drops gathered into the pending
// list, and the wake-up of a second copy bringing it to the front.

#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QSettings>
#include <QUrl>
#include <gtest/gtest.h>

#include <thread>

#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/main_window.h"
#include "shell/web_view.h"
#include "shell_support.h"
#include "store/pending.h"
#include "support/page_events.h"

namespace {

using quorlin::Json;
namespace json = quorlin::json;

// Drives a real MainWindow with hand-made drop events, closes and reopens it, and wakes it from
// other threads, then reads the outcome from the pending list, the recorded page events, the
// settings or the window itself. The pending list, the events and the settings outlive a window,
// so the fixture clears them before each test. Changes of window state and wake-ups may take
// effect later, so those tests run the event loop until the expected state is reached.
QString test_root() { return QString::fromLocal8Bit(qgetenv("QUORLIN_TEST_ROOT")); }

// The path is returned even when the file could not be made; a drop would then treat it like the
// missing gone.txt.
QString make_file(const QString& path) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) file.write("x");
  return path;
}

// A drag over the widget that ends in a drop, as the toolkit delivers one.
void drop(QWidget& target, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPoint at(target.width() / 2, target.height() / 2);
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so the mime data on the stack outlives its use and
  // callers can check the results right after the drop.
  QCoreApplication::sendEvent(&target, &enter);
  QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&target, &event);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::platform::install_native_sink(nullptr);  // the recording sink
    quorlin::platform::clear_recorded_native_events();
    quorlin::database::clear_pending_files();
    // Without this a window would start with the geometry that an earlier test saved.
    QSettings().clear();
  }
};

TEST_F(MainWindowTest, DroppedFilesAndFoldersBecomePendingAndThePageHearsOfTheFiles) {
  const QString dir = test_root() + "/drop";
  QDir().mkpath(dir + "/folder");
  // The space in the second name checks that the stored path is the plain one, not the encoded
  // form of the URL.
  const QString a = make_file(dir + "/a.txt"), b = make_file(dir + "/b c.txt");
  // Dropped on the page: the view refuses drops, so the window behind it takes them.
  MainWindow window;
  auto* view = new webkitview(&window, shell_test::fixture("bridge_probe.html"), nullptr);
  window.setCentralWidget(view);
  window.show();
  // Three of the five URLs count: gone.txt was never made and the last is not a local file. The
  // folder's closing slash is missing from the path stored for it.
  drop(*view, {QUrl::fromLocalFile(a), QUrl::fromLocalFile(dir + "/folder/"), QUrl::fromLocalFile(b),
                QUrl::fromLocalFile(dir + "/gone.txt"), QUrl("https://example.org/x")});

  // The folder during the walk, the files afterwards in one go.
  const std::vector<Json> pending = quorlin::database::get_pending_files();
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(json::get_string(pending[0], "path"), (dir + "/folder").toStdString());
  EXPECT_EQ(json::get_int(pending[0], "is_folder"), 1);
  EXPECT_EQ(json::get_string(pending[1], "path"), a.toStdString());
  EXPECT_EQ(json::get_string(pending[2], "path"), b.toStdString());
  EXPECT_EQ(json::get_int(pending[2], "is_folder"), 0);

  const auto events = test_support::page_events("pending_files_updated");
  // One event for the whole drop, not one for each file; the folder is pending too but is not
  // named in it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::dump(events[0]), json::dump(Json{{"action", "pending_files_updated"},
                                                   {"files", {a.toStdString(), b.toStdString()}}}));
}

TEST_F(MainWindowTest, AFolderAloneRaisesAnEmptyListAndAWebLinkNothing) {
  const QString dir = test_root() + "/drop-folder";
  QDir().mkpath(dir);
  MainWindow window;
  window.show();
  drop(window, {QUrl("https://example.org/x")});
  EXPECT_TRUE(test_support::page_events("pending_files_updated").empty());
  EXPECT_TRUE(quorlin::database::get_pending_files().empty());

  drop(window, {QUrl::fromLocalFile(dir)});
  const auto events = test_support::page_events("pending_files_updated");
  ASSERT_EQ(events.size(), 1u);
  // The event comes even with no file to name, while the folder itself is found in the pending
  // list.
  EXPECT_TRUE(json::array_items(json::member(events[0], "files")).empty());
  EXPECT_EQ(quorlin::database::get_pending_files().size(), 1u);
}

TEST_F(MainWindowTest, GeometryIsRestoredFromTheSettings) {
  {
    // The inner block destroys the first window before the second is made, so the settings are all
    // that links them.
    MainWindow first;
    first.show();
    first.resize(640, 410);
    first.move(33, 44);
    // The window system may apply a resize late; closing before that could save another size.
    ASSERT_TRUE(shell_test::wait_for([&] { return first.size() == QSize(640, 410); }));
    first.close();  // saves the geometry
  }
  QSettings settings;
  EXPECT_TRUE(settings.contains("mainwindow/geometry"));
  EXPECT_EQ(settings.value("mainwindow/maximized").toBool(), false);
  // The second window is not shown: its constructor alone has to restore the placement.
  MainWindow second;
  EXPECT_EQ(second.size(), QSize(640, 410));
  EXPECT_EQ(second.pos(), QPoint(33, 44));
}

TEST_F(MainWindowTest, AMaximisedCloseKeepsTheLastNormalPlacement) {
  QSettings settings;
  // A known normal placement, written before the window is made, so that any overwriting by the
  // maximised one would show.
  settings.setValue("mainwindow/pos", QPoint(5, 6));
  settings.setValue("mainwindow/size", QSize(500, 300));
  {
    MainWindow window;
    window.showMaximized();
    // Closing before the maximised state is reached could save the window as a normal one.
    ASSERT_TRUE(shell_test::wait_for([&] { return window.isMaximized(); }));
    window.close();
  }
  QSettings after;
  EXPECT_EQ(after.value("mainwindow/maximized").toBool(), true);
  EXPECT_EQ(after.value("mainwindow/pos").toPoint(), QPoint(5, 6));
  EXPECT_EQ(after.value("mainwindow/size").toSize(), QSize(500, 300));
}

TEST_F(MainWindowTest, AWakeUpFromAnotherThreadBringsAHiddenOrMinimisedWindowBack) {
  // The hook has to be in place before the first wake-up, and is taken out again at the end so
  // that it does not outlast this test.
  quorlin::shell::install_wake_up();
  MainWindow window;
  window.show();
  window.hide();
  // The join ends while the GUI thread runs no events, so the call must not wait for that thread.
  // The window comes back once wait_for runs the loop.
  std::thread([] { quorlin::platform::wake_up_app(); }).join();
  EXPECT_TRUE(shell_test::wait_for([&] { return window.isVisible(); }));

  window.showMinimized();
  // Without this wait the last check could pass before the window was ever minimised.
  ASSERT_TRUE(shell_test::wait_for([&] { return window.isMinimized(); }));
  std::thread([] { quorlin::platform::wake_up_app(); }).join();
  // Qt counts a minimised window as visible, so isVisible alone would prove nothing here.
  EXPECT_TRUE(shell_test::wait_for([&] { return !window.isMinimized() && window.isVisible(); }));
  quorlin::shell::remove_wake_up();
}

}  // namespace
