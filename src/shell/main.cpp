// The program's entry: one copy per user, its window with the page, and the core
// running behind it until the window is closed or the program is told to stop.

#include <QApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QIcon>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTextCodec>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "engine/lifecycle.h"
#include "foundation/stop_signals.h"
#include "net/http_server.h"
#include "platform/platform.h"
#include "selftest/harness.h"
#include "shell/bridge.h"
#include "shell/file_picker.h"
#include "shell/log.h"
#include "shell/main_window.h"
#include "shell/web_view.h"

namespace {

// The wake-up call gives up after this long: the other copy may be stuck.
constexpr int kWakeUpLimitMs = 5000;
// How long the core's peer server may take to try its port.
constexpr std::chrono::seconds kBindLimit{20};

// The shell's lines go to standard output with the core's, one whole line each.
void log_to_stdout(QtMsgType, const QMessageLogContext& context, const QString& message) {
  const QByteArray line = context.file ? QByteArray(context.file) + ':' + QByteArray::number(context.line) + ' ' +
                                             QByteArray(context.function ? context.function : "") + ": " +
                                             message.toUtf8() + '\n'
                                       : message.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

// True when no other copy of this user's runs: this process then holds the user's
// instance lock until it ends. Two copies started at the same moment would
// otherwise both pass the port probe and race for the same store and identity.
bool first_copy_of_user() {
  const std::string path = quorlin::platform::data_folder() + "zelk.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without a lock file the port probe below still tells a running copy.
    SHELL_LOG << "could not open" << QString::fromStdString(path);
    return true;
  }
  return flock(fd, LOCK_EX | LOCK_NB) == 0;  // kept open, and locked, until the process ends
}

// True when this process could listen on the peer port, which is then free again.
bool no_other_copy() {
  QTcpServer probe;
  const bool listening = probe.listen(QHostAddress::Any, quorlin::peer_server_port);
  probe.close();
  return listening;
}

// A second copy asks the running one to come to the front and ends.
int wake_up_other_copy() {
  std::cerr << "another Zelk is running " << std::endl;
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/wake_up").arg(quorlin::local_server_port)));
  request.setTransferTimeout(kWakeUpLimitMs);
  QNetworkReply* reply = manager.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  if (reply->error() == QNetworkReply::NoError)
    SHELL_LOG << "Success" << QString::fromUtf8(reply->readAll());
  else
    SHELL_LOG << "Failure" << reply->errorString();
  delete reply;
  return 0;
}

// Ends the process without exit handlers: threads of the core that are not
// joined (download engine, serial workers) may still be finishing.
[[noreturn]] void leave(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT end the program as closing its window does.
  quorlin::take_stop_signals([] {
    quorlin::shell::on_gui_thread([] {
      if (window_instance)
        window_instance->close();
      else
        QCoreApplication::quit();
    });
  });
  QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Dravinholt"));
  QCoreApplication::setApplicationName(QStringLiteral("Zelk"));
  QApplication::setQuitOnLastWindowClosed(true);
  qInstallMessageHandler(log_to_stdout);

  if (!first_copy_of_user() || !no_other_copy()) return wake_up_other_copy();

  quorlin::platform::run_on_startup(true);
  quorlin::shell::install_event_sink();
  quorlin::shell::install_wake_up();
  quorlin::tests::hand_over_hooks();

  auto* window = new MainWindow;
  window->setWindowTitle(QStringLiteral("Zelk"));
  window->setWindowIcon(QIcon(QStringLiteral(":/icon.png")));
  auto* view = new webkitview(window, quorlin::shell::start_page_from_setting(qEnvironmentVariable("ZELK_START_PAGE")),
                               quorlin::shell::open_with_desktop);
  window->setCentralWidget(view);
  window->show();

  // The core's stop, for every way out below: the view and its bridge first, so
  // that no event reaches a page that is going away.
  auto stop = [&] {
    delete view;
    view = nullptr;
    quorlin::shell::finish_uploads();
    quorlin::stop_core();
    quorlin::shell::remove_event_sink();
    quorlin::shell::remove_wake_up();
  };

  try {
    quorlin::init_core();
  } catch (const std::exception& error) {
    SHELL_LOG << "the core could not start:" << error.what();
    stop();
    leave(1);
  }
  // Two copies started at the same moment both pass the probe; the one whose
  // server did not get the port is the second copy.
  if (!quorlin::peer_server_bound(kBindLimit)) {
    SHELL_LOG << "the peer port is taken: another copy runs";
    stop();
    delete window;
    leave(wake_up_other_copy());
  }

  const int status = app.exec();
  stop();
  delete window;
  leave(status);
}
