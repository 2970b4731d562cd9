#pragma once
// Helpers of the shell's tests: waiting while the event loop runs, and pages.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QUrl>
#include <QVariant>
#include <QWebFrame>
#include <QWebView>

#include <functional>
#include <string>

namespace shell_test {

// Runs the event loop until condition holds; false when it still does not after 20 s.
inline bool wait_for(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

inline QUrl fixture(const std::string& name) {
  return QUrl::fromLocalFile(QString::fromUtf8(FIXTURES_DIR "/shell/") + QString::fromStdString(name));
}

// Waits for the view's current load to finish; whether it succeeded.
inline bool loaded(QWebView& view, QSignalSpy& finished) {
  if (!wait_for([&] { return finished.count() > 0; })) return false;
  return finished.takeFirst().at(0).toBool();
}

inline QVariant js(QWebView& view, const QString& code) { return view.page()->mainFrame()->evaluateJavaScript(code); }

}  // namespace shell_test
