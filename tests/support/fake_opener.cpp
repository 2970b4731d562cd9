/*
 * Stands in for the desktop's opener with a shell script that writes down its arguments. The
 * constructor puts the script first on PATH and names the folder for its calls in the environment;
 * each start leaves a file there, which wait_for_calls polls for and reads. Both variables belong
 * to the whole process, so fakes that overlap must end in reverse order.
 */
#include "support/fake_opener.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <thread>

namespace quorlin::test {

FakeOpener::FakeOpener(int exit_status) {
  static std::atomic<int> counter{0};
  dir_ = QString::fromLocal8Bit(qgetenv("QUORLIN_TEST_ROOT")) + QStringLiteral("/opener-%1").arg(counter++);
  QDir().mkpath(dir_ + "/bin");
  QDir().mkpath(dir_ + "/calls");
  const QString script = dir_ + "/bin/xdg-open";
  QFile file(script);
  if (file.open(QIODevice::WriteOnly)) {
    // The file is named by the shell's process id and renamed once complete, so a reader never
    // takes half a call for a whole one. The arguments "a b" and "c" become a b, NUL, c, NUL.
    file.write(
        "#!/bin/sh\n"
        "out=\"$FAKE_OPENER_CALLS/$$\"\n"
        "printf '%s\\0' \"$@\" > \"$out.part\" && mv \"$out.part\" \"$out\"\n" +
        QByteArray("exit ") + QByteArray::number(exit_status) + "\n");
  }
  file.close();
  QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  old_path_ = qgetenv("PATH");
  old_calls_ = qgetenv("FAKE_OPENER_CALLS");
  qputenv("PATH", (dir_ + "/bin:").toUtf8() + old_path_);
  qputenv("FAKE_OPENER_CALLS", (dir_ + "/calls").toUtf8());
}

FakeOpener::~FakeOpener() {
  qputenv("PATH", old_path_);
  qputenv("FAKE_OPENER_CALLS", old_calls_);
}

std::vector<FakeOpener::Arguments> FakeOpener::wait_for_calls(size_t count) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls().size() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return calls();
}

std::vector<FakeOpener::Arguments> FakeOpener::calls() const {
  std::vector<Arguments> result;
  // The names are process ids and the listing is sorted by name, so the order of the results need
  // not be that of the starts.
  for (const QString& name : QDir(dir_ + "/calls").entryList({"[0-9]*"}, QDir::Files)) {
    if (name.endsWith(".part")) continue;
    QFile file(dir_ + "/calls/" + name);
    if (!file.open(QIODevice::ReadOnly)) continue;
    Arguments args;
    for (const QByteArray& arg : file.readAll().split('\0')) args.push_back(arg.toStdString());
    args.pop_back();  // after the last NUL
    result.push_back(args);
  }
  return result;
}

}  // namespace quorlin::test
