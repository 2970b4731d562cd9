/*
 * Creates, uses and deletes network namespaces by running the ip tool as a child process. The
 * constructor first clears out namespaces whose owning process is gone, then adds one named after
 * this process and a counter. Unless that succeeded, ip() and inside() do nothing and return
 * false, and the destructor deletes nothing.
 */
#include "platform/netns.h"

#include <QProcess>
#include <QStringList>

#include <atomic>

#include <signal.h>
#include <unistd.h>

#include "support/isolated_network.h"

namespace quorlin::test {

namespace {

const char* const kPrefix = "quorlin-test-";

// Namespaces left behind by a test process that died are removed by the next one.
void remove_stale_namespaces() {
  QProcess list;
  list.start("ip", {"netns", "list"});
  if (!list.waitForFinished(20000)) {
    list.kill();
    list.waitForFinished(1000);
    return;
  }
  for (const QByteArray& line : list.readAllStandardOutput().split('\n')) {
    const QByteArray name = line.split(' ').value(0);
    if (!name.startsWith(kPrefix)) continue;
    // The owner's process id stands between the prefix and the next dash: quorlin-test-4321-0
    // gives 4321. Text that is no number gives 0 and is skipped, since kill(0, 0) would address
    // the caller's own process group. Signal 0 sends nothing and only probes for the process.
    const pid_t pid = name.mid(int(strlen(kPrefix))).split('-').value(0).toInt();
    if (pid > 0 && kill(pid, 0) != 0) run_program("ip", {"netns", "del", name.toStdString()});
  }
}

}  // namespace

bool run_program(const std::string& program, const std::vector<std::string>& args) {
  QStringList list;
  for (const auto& a : args) list << QString::fromStdString(a);
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QString::fromStdString(program), list);
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  if (geteuid() != 0) return;
  remove_stale_namespaces();
  name_ = kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  ok_ = run_program("ip", {"netns", "add", name_});
}

NetNamespace::~NetNamespace() {
  if (ok_) run_program("ip", {"netns", "del", name_});
}

bool NetNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  return ok_ && run_program("ip", all);
}

bool NetNamespace::inside(const std::function<void()>& fn) const {
  return ok_ && test_support::in_network_namespace(name_, fn);
}

}  // namespace quorlin::test
