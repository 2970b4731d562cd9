/*
 * Keeps one named connection for each of the session and system buses and sends messages over
 * them. Calls, plain sends and the reachability question all go through connect(), which compares
 * the bus address of the moment with the one its slot was opened on, then reuses or replaces the
 * connection. Threads share the slots under one mutex; it is held while connecting but released
 * before a message goes out, so a slow reply does not hold up other callers.
 */
#include "platform/bus.h"

#include <QDBusError>
#include <QFileInfo>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace quorlin::platform::bus {

namespace {

// Bus daemon's own answers come at once; this only bounds a daemon that hangs.
std::atomic<int> bus_daemon_timeout_ms{500};

QString address_of(Kind kind) {
  if (kind == Kind::system) {
    const QByteArray set = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return set.isEmpty() ? QStringLiteral("unix:path=/run/dbus/system_bus_socket") : QString::fromUtf8(set);
  }
  const QByteArray set = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!set.isEmpty()) return QString::fromUtf8(set);
  // Without an address the bus library would try to launch a bus of its own;
  // only the session's usual socket is taken instead.
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR at /run/user/1000 this gives /run/user/1000/bus. An unset variable would
  // give "/bus", hence the extra test below.
  const QString socket = QString::fromUtf8(runtime) + QStringLiteral("/bus");
  if (!runtime.isEmpty() && QFileInfo::exists(socket)) return QStringLiteral("unix:path=") + socket;
  return QString();
}

struct Slot {
  explicit Slot(const char* connection_name) : name(QString::fromLatin1(connection_name)) {}
  const QString name;
  QString address;  // of the open connection; empty when none is open
  bool reported = false;
};

// Touched by any thread until the process ends, so never destroyed.
std::mutex& slots_lock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

Slot& slot_of(Kind kind) {
  // Qt finds connections by name across the whole process, so the two names must differ.
  static Slot* const session = new Slot("quorlin-session-bus");
  static Slot* const system = new Slot("quorlin-system-bus");
  return kind == Kind::session ? *session : *system;
}

}  // namespace

std::optional<QDBusConnection> connect(Kind kind) {
  const QString address = address_of(kind);
  std::lock_guard<std::mutex> lock(slots_lock());
  Slot& slot = slot_of(kind);
  if (!slot.address.isEmpty()) {
    QDBusConnection open(slot.name);
    // A live connection is not enough: the environment may name another bus by now. The old one is
    // dropped and its address cleared before the empty-address return, so the slot never claims a
    // closed connection.
    if (slot.address == address && open.isConnected()) return open;
    QDBusConnection::disconnectFromBus(slot.name);
    slot.address.clear();
  }
  if (address.isEmpty()) return std::nullopt;
  QDBusConnection fresh = QDBusConnection::connectToBus(address, slot.name);
  if (!fresh.isConnected()) {
    // Reported once per loss, not on every later attempt.
    if (!slot.reported) {
      std::printf("%s bus not reachable: %s\n", kind == Kind::session ? "session" : "system",
                  fresh.lastError().message().toUtf8().constData());
      std::fflush(stdout);
    }
    slot.reported = true;
    // Qt keeps a failed connection under its name and would hand it back next time; dropping the
    // name lets the next attempt connect anew.
    QDBusConnection::disconnectFromBus(slot.name);
    return std::nullopt;
  }
  slot.address = address;
  slot.reported = false;
  return fresh;
}

QDBusMessage call(Kind kind, const QDBusMessage& message, int timeout_ms) {
  const auto connection = connect(kind);
  if (!connection) return message.createErrorReply(QDBusError::Disconnected, QStringLiteral("no bus"));
  return connection->call(message, QDBus::Block, timeout_ms);
}

bool send(Kind kind, const QDBusMessage& message) {
  const auto connection = connect(kind);
  // True means the message was queued, not that anyone received it.
  return connection && connection->send(message);
}

bool reachable(Kind kind, const QString& name) {
  const auto ask = [&](const char* method) {
    QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                    QStringLiteral("/org/freedesktop/DBus"),
                                                    QStringLiteral("org.freedesktop.DBus"), QString::fromLatin1(method));
    if (qstrcmp(method, "NameHasOwner") == 0) m << name;
    return call(kind, m, bus_daemon_timeout_ms.load());
  };
  const QDBusMessage owner = ask("NameHasOwner");
  // An error or a timeout ends the check here, so a hanging daemon costs one time limit, not two.
  if (owner.type() != QDBusMessage::ReplyMessage) return false;
  if (owner.arguments().value(0).toBool()) return true;
  const QDBusMessage startable = ask("ListActivatableNames");
  return startable.type() == QDBusMessage::ReplyMessage && startable.arguments().value(0).toStringList().contains(name);
}

void set_daemon_limit(std::chrono::milliseconds limit) { bus_daemon_timeout_ms.store(int(limit.count())); }

}  // namespace quorlin::platform::bus
