/*
 * Gives a test a message bus of its own, with fake services and a signal recorder on it.
 * PrivateBus starts dbus-daemon and reads the address it prints; FakeService and SignalRecorder
 * then take their connections from that bus, and BusAddresses points the code under test at it
 * through the environment. The fakes should end before their bus, because its destructor closes
 * their connections. Service calls are handled on a thread of the fake and shared under a lock,
 * while signals arrive through the event loop of the recorder's thread.
 */
#include "support/fake_bus.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorlin::test {

namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

QString test_root() { return QString::fromLocal8Bit(qgetenv("QUORLIN_TEST_ROOT")); }

}  // namespace

QString no_bus_address() { return QStringLiteral("unix:path=") + test_root() + QStringLiteral("/no-bus"); }

PrivateBus::PrivateBus() {
  static std::atomic<int> counter{0};
  const QString dir = test_root() + QStringLiteral("/bus-%1").arg(counter++);
  QDir().mkpath(dir);
  QFile config(dir + QStringLiteral("/bus.conf"));
  // Here and below, an early return leaves the address empty, which is what ok() reports.
  if (!config.open(QIODevice::WriteOnly)) return;
  config.write(QStringLiteral("<busconfig>\n"
                              "  <type>session</type>\n"
                              "  <listen>unix:dir=%1</listen>\n"
                              "  <auth>EXTERNAL</auth>\n"
                              "  <policy context=\"default\">\n"
                              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                              "    <allow eavesdrop=\"true\"/>\n"
                              "    <allow own=\"*\"/>\n"
                              "  </policy>\n"
                              "</busconfig>\n")
                   .arg(dir)
                   .toUtf8());
  config.close();
  daemon_.setProcessChannelMode(QProcess::SeparateChannels);
  QStringList command = {QStringLiteral("dbus-daemon"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address"), QStringLiteral("--config-file=") + config.fileName()};
  // The bus ends with the test process even when that one dies early.
  if (!QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
    command = QStringList{QStringLiteral("setpriv"), QStringLiteral("--pdeathsig"), QStringLiteral("TERM")} + command;
  // The list is passed by reference, so it has already lost the program's name when start reads
  // it, whichever argument is evaluated first.
  daemon_.start(command.takeFirst(), command);
  if (!daemon_.waitForStarted(10000)) return;
  QByteArray line;
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  // The address may arrive in pieces and counts once its newline is there, so a cut one is never
  // used.
  while (!line.endsWith('\n') && std::chrono::steady_clock::now() < until) {
    if (daemon_.bytesAvailable() == 0 && !daemon_.waitForReadyRead(1000)) continue;
    line += daemon_.readAll();
  }
  if (line.endsWith('\n')) address_ = QString::fromUtf8(line.trimmed());
}

PrivateBus::~PrivateBus() {
  for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
}

QDBusConnection PrivateBus::connect() {
  // Qt keeps connections by name for the whole process, so each call needs a fresh name to get a
  // connection of its own.
  static std::atomic<int> counter{0};
  const QString name = QStringLiteral("test-side-%1").arg(counter++);
  connections_.push_back(name);
  return QDBusConnection::connectToBus(address_, name);
}

FakeService::FakeService(PrivateBus& bus, const QString& name) : connection_(bus.connect()), name_(name) {
  connection_.registerVirtualObject(QStringLiteral("/org/freedesktop"), this, QDBusConnection::SubPath);
  // Calls reach the object on its own thread, which must not be the test's;
  // none arrives before the name is taken.
  thread_.start();
  moveToThread(&thread_);
  connection_.registerService(name);
}

FakeService::~FakeService() {
  // The name and the objects go first, so that no new calls are directed at the thread; wait then
  // lets a running handler finish before the members it uses are destroyed.
  connection_.unregisterService(name_);
  connection_.unregisterObject(QStringLiteral("/org/freedesktop"), QDBusConnection::UnregisterTree);
  thread_.quit();
  thread_.wait();
}

void FakeService::set_property(const QString& path, const QString& interface, const QString& name,
                               const QVariant& value) {
  std::lock_guard<std::mutex> lock(lock_);
  properties_[{path, interface, name}] = value;
}

bool FakeService::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
  std::lock_guard<std::mutex> lock(lock_);
  if (message.interface() == QStringLiteral("org.freedesktop.DBus.Properties") &&
      message.member() == QStringLiteral("Get")) {
    const auto args = message.arguments();
    // Get carries an interface and a property name. value() yields an empty variant for a missing
    // argument, so a short call is looked up under empty names instead of reading past the list.
    const auto found = properties_.find({message.path(), args.value(0).toString(), args.value(1).toString()});
    connection.send(found == properties_.end()
                        ? message.createErrorReply(QDBusError::UnknownProperty, QStringLiteral("no such property"))
                        : message.createReply(QVariant::fromValue(QDBusVariant(found->second))));
    return true;
  }
  calls_.push_back(message);
  if (!message.isReplyRequired()) return true;
  connection.send(message.createReply());
  return true;
}

std::vector<QDBusMessage> FakeService::calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

std::vector<QDBusMessage> FakeService::wait_for_calls(size_t count) const {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (calls().size() < count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return calls();
}

SignalRecorder::SignalRecorder(PrivateBus& bus, const QString& interface, const QString& member) {
  // The empty service and path match any sender and object. The connection outlives this temporary
  // handle, as Qt holds it by name until the bus closes it.
  bus.connect().connect(QString(), QString(), interface, member, this, SLOT(record(QDBusMessage)));
}

const std::vector<QDBusMessage>& SignalRecorder::wait_for(size_t count) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (signals_.size() < count && std::chrono::steady_clock::now() < until) {
    // record() runs from here: without the event loop no signal would be delivered. The wait
    // therefore belongs on the recorder's own thread.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return signals_;
}

BusAddresses::BusAddresses(const QString& address) {
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
}

BusAddresses::~BusAddresses() {
  // This sets the address of no bus and not the earlier value, so such objects should not overlap:
  // the end of one would take the bus from the other.
  qputenv("DBUS_SESSION_BUS_ADDRESS", no_bus_address().toUtf8());
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", no_bus_address().toUtf8());
}

}  // namespace quorlin::test
