/*
 * Keeps the window's place between runs, turns dropped files and folders into pending entries and
 * brings the window forward on request. The constructor publishes the window in window_instance
 * and the destructor clears it; the wake-up hook looks there on the GUI thread and does nothing
 * when it is null. Wake-up and badge requests pass through a signal to a slot of the same object.
 */
#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QIcon>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <exception>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/log.h"
#include "store/pending.h"

MainWindow* window_instance = nullptr;

namespace {

const char* const kGroup = "mainwindow";

// A dropped URL's local path without one trailing "/" and then one trailing "\".
QString dropped_path(const QUrl& url) {
  QString path = url.toLocalFile();
  // The tests run in this order, so a path ending in "\/" loses both characters and one ending in
  // "/\" only the last. The root "/" becomes empty, which dropEvent skips.
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path.endsWith(QLatin1Char('\\'))) path.chop(1);
  return path;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  window_instance = this;
  setAcceptDrops(true);
  readPositionSettings();
  connect(this, &MainWindow::wake_up_call, this, &MainWindow::process_wake_up_call);
  connect(this, &MainWindow::update_badge_call, this, &MainWindow::process_update_badge_call);
}

MainWindow::~MainWindow() {
  window_instance = nullptr;
  SHELL_LOG << "destroying main window";
}

void MainWindow::readPositionSettings() {
  QSettings settings;
  settings.beginGroup(kGroup);
  if (!settings.contains(QStringLiteral("geometry"))) {
    SHELL_LOG << "geometry not defined";
    settings.endGroup();
    return;
  }
  restoreGeometry(settings.value(QStringLiteral("geometry"), saveGeometry()).toByteArray());
  // Position and size are applied after the geometry and so override it; a missing key leaves the
  // current value.
  move(settings.value(QStringLiteral("pos"), pos()).toPoint());
  resize(settings.value(QStringLiteral("size"), size()).toSize());
  settings.endGroup();
}

void MainWindow::writePositionSettings() {
  QSettings settings;
  settings.beginGroup(kGroup);
  settings.setValue(QStringLiteral("geometry"), saveGeometry());
  settings.setValue(QStringLiteral("maximized"), isMaximized());
  // A maximized window's position and size are not stored, so the values from the last ordinary
  // close remain.
  if (!isMaximized()) {
    settings.setValue(QStringLiteral("pos"), pos());
    settings.setValue(QStringLiteral("size"), size());
  }
  settings.endGroup();
}

void MainWindow::process_wake_up_call() {
  SHELL_LOG << "wake up called";
  if (isHidden()) show();
  raise();
  activateWindow();
  showNormal();
  SHELL_LOG << "waking up app";
}

void MainWindow::emit_wake_up_call() { emit wake_up_call(); }

void MainWindow::process_update_badge_call(QString value) {
  // Only emptiness counts: even "0" shows the alert icon.
  setWindowIcon(QIcon(value.isEmpty() ? QStringLiteral(":/icon.png") : QStringLiteral(":/icon_alert.png")));
}

void MainWindow::emit_update_badge_call(QString value) { emit update_badge_call(value); }

void MainWindow::resizeEvent(QResizeEvent* event) {
  static bool was_fullscreen = false;
  QMainWindow::resizeEvent(event);
  QScreen* screen = windowHandle() ? windowHandle()->screen() : QGuiApplication::primaryScreen();
  // Full screen is recognized by size alone: on a 1920x1080 screen a resize to 1920x1080 sets the
  // flag, and the next resize to another size takes the branch below.
  if (screen && size() == screen->geometry().size()) {
    raise();
    was_fullscreen = true;
  } else if (was_fullscreen) {
    // Cleared before the window is minimized, so that resizes caused by minimizing and restoring
    // do not enter this branch again.
    was_fullscreen = false;
    showMinimized();
    // Restored on a later turn of the event loop; with this as context, the call is dropped if the
    // window is destroyed first.
    QTimer::singleShot(0, this, [this] { showNormal(); });
  }
}

void MainWindow::closeEvent(QCloseEvent* event) {
  SHELL_LOG << "closing Zelk";
  writePositionSettings();
  QMainWindow::closeEvent(event);
}

// Any drag is let in, since without this no drop event would follow; dropEvent judges the content.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) { event->acceptProposedAction(); }

void MainWindow::dropEvent(QDropEvent* event) {
  const QMimeData* data = event->mimeData();
  if (!data || !data->hasUrls()) return;
  std::vector<std::string> files;
  bool added = false;
  for (const QUrl& url : data->urls()) {
    const QString path = dropped_path(url);
    SHELL_LOG << "dropped:" << path;
    if (path.isEmpty()) continue;
    const QFileInfo info(path);
    if (info.isFile()) {
      files.push_back(toUtf8String(path));
    } else if (info.isDir()) {
      try {
        // Folders are added one by one, so a failure leaves the others unaffected; files go in
        // together after the loop.
        quorlin::database::add_pending_folder(toUtf8String(path));
        added = true;
      } catch (const std::exception& error) {
        SHELL_LOG << "could not add the folder to the pending files:" << error.what();
      }
    }
  }
  if (!files.empty()) {
    try {
      quorlin::database::add_pending_files(files);
      added = true;
    } catch (const std::exception& error) {
      SHELL_LOG << "could not add the files to the pending files:" << error.what();
      // Emptied so that the event below does not name files that were not added; it is still sent
      // if a folder was.
      files.clear();
    }
  }
  if (!added) return;
  event->acceptProposedAction();
  quorlin::platform::to_native(
      quorlin::json::dump(quorlin::Json{{"action", "pending_files_updated"}, {"files", files}}));
}

namespace quorlin {
namespace shell {

void install_wake_up() {
  platform::install_wake_up_hook([] {
    on_gui_thread([] {
      // Checked when the job runs, not when it is posted, because the window may be gone by then.
      if (window_instance) window_instance->emit_wake_up_call();
    });
  });
}

void remove_wake_up() { platform::install_wake_up_hook(nullptr); }

}  // namespace shell
}  // namespace quorlin
