#pragma once
// A message bus of the test's own and fake services on it, so that no test ever
// reaches the machine's desktop or network service.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <QVariant>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace quorlin::test {

// dbus-daemon on a socket in the test's folder, with no service it could start.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }
  // A connection of the test's own side, closed with the bus.
  QDBusConnection connect();

 private:
  QProcess daemon_;
  QString address_;
  std::vector<QString> connections_;
};

// Owns a service name and every object under /org/freedesktop. It answers
// Properties.Get from its table and records every other method call, which
// gets an empty reply. Calls are handled on Qt's bus thread, so a test may
// block in the code under test while the fake answers.
class FakeService : public QDBusVirtualObject {
 public:
  FakeService(PrivateBus& bus, const QString& name);
  ~FakeService() override;

  void set_property(const QString& path, const QString& interface, const QString& name, const QVariant& value);
  // Waits (bounded) until count calls were recorded and returns what was recorded.
  std::vector<QDBusMessage> wait_for_calls(size_t count) const;
  std::vector<QDBusMessage> calls() const;

  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

 private:
  QThread thread_;
  QDBusConnection connection_;
  QString name_;
  mutable std::mutex lock_;
  std::map<std::tuple<QString, QString, QString>, QVariant> properties_;
  std::vector<QDBusMessage> calls_;
};

// Records the signals of one interface that anyone sends on the bus.
class SignalRecorder : public QObject {
  Q_OBJECT
 public:
  SignalRecorder(PrivateBus& bus, const QString& interface, const QString& member);
  // Runs the event loop (bounded) until count signals arrived.
  const std::vector<QDBusMessage>& wait_for(size_t count);

 public slots:
  void record(const QDBusMessage& message) { signals_.push_back(message); }

 private:
  std::vector<QDBusMessage> signals_;
};

// Points the session and system bus addresses of this process at a bus for
// the life of the object, and back at no bus afterwards.
class BusAddresses {
 public:
  explicit BusAddresses(const QString& address);
  ~BusAddresses();
};

// An address at which no bus listens.
QString no_bus_address();

}  // namespace quorlin::test
