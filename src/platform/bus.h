#pragma once
// Connections of the Linux layer to the message buses of the session (desktop
// services) and of the system (network service). Nothing here waits long: a
// bus that is missing fails the call at once, and callers give every call that
// needs an answer a short time limit.

#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <optional>

namespace quorlin::platform::bus {

enum class Kind { session, system };

// The connection to that bus, opened afresh when the bus address changed or the
// last connection was lost; nothing when there is no bus to reach.
std::optional<QDBusConnection> connect(Kind kind);

// Sends a method call and waits at most timeout_ms for its reply; an error
// message when there is no bus, no answer in time or the service refused.
QDBusMessage call(Kind kind, const QDBusMessage& message, int timeout_ms);

// Sends a message without waiting for anything; false when there is no bus.
bool send(Kind kind, const QDBusMessage& message);

// True when the name has an owner on the bus or the bus can start one for it.
// Only the bus itself answers, so this never waits on a desktop program.
bool reachable(Kind kind, const QString& name);

// The time limit of the questions that only the bus itself answers, 500 ms unless
// set; tests on a loaded machine set a generous one.
void set_daemon_limit(std::chrono::milliseconds limit);

}  // namespace quorlin::platform::bus
