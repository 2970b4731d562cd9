#include "platform/wifi.h"

#include "foundation/time_random.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <chrono>
#include <optional>

namespace quorlin {

namespace {

const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
constexpr unsigned kWifiDeviceType = 2;
// All questions of one reading together get no more than this.
constexpr std::chrono::milliseconds kReadingLimit{800};

using Clock = std::chrono::steady_clock;

// One property of an object of the network service, or nothing when it did not
// answer in time. Never starts the service when it is not running.
std::optional<QVariant> property(const QString& path, const QString& interface, const QString& name,
                                 Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return std::nullopt;
  QDBusMessage get = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << name;
  get.setAutoStartService(false);
  const QDBusMessage reply = platform::bus::call(platform::bus::Kind::system, get, int(left));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return reply.arguments().first().value<QDBusVariant>().variant();
}

// Path of the access point that the first Wi-Fi device with one is joined to.
std::optional<QString> active_access_point(Clock::time_point deadline) {
  const auto devices = property(kManagerPath, kService, QStringLiteral("Devices"), deadline);
  if (!devices) return std::nullopt;
  for (const QDBusObjectPath& device : qdbus_cast<QList<QDBusObjectPath>>(*devices)) {
    const auto type = property(device.path(), kDevice, QStringLiteral("DeviceType"), deadline);
    if (!type || type->toUInt() != kWifiDeviceType) continue;
    const auto point = property(device.path(), kWireless, QStringLiteral("ActiveAccessPoint"), deadline);
    if (!point) continue;
    const QString path = qdbus_cast<QDBusObjectPath>(*point).path();
    if (!path.isEmpty() && path != QStringLiteral("/")) return path;
  }
  return std::nullopt;
}

std::optional<QVariant> access_point_property(const QString& name) {
  const auto deadline = Clock::now() + kReadingLimit;
  const auto point = active_access_point(deadline);
  if (!point) return std::nullopt;
  return property(*point, kAccessPoint, name, deadline);
}

RenewedValue& ssid_cache = *new RenewedValue;
RenewedValue& bssid_cache = *new RenewedValue;

}  // namespace

std::string current_ssid() {
  const auto name = access_point_property(QStringLiteral("Ssid"));
  // The name is raw bytes; bytes that are not UTF-8 become replacement characters.
  return name ? QString::fromUtf8(name->toByteArray()).toStdString() : std::string();
}

std::string current_bssid() {
  const auto id = access_point_property(QStringLiteral("HwAddress"));
  return id ? id->toString().toStdString() : std::string();
}

std::string RenewedValue::get(std::uint64_t now, const std::function<std::string()>& read) {
  std::lock_guard<std::mutex> lock(lock_);
  if (now - last_read_ > 2000) {
    last_read_ = now;
    value_ = read();
  }
  return value_;
}

namespace platform {

std::string ssid() { return ssid_cache.get(milliseconds_since_epoch(), current_ssid); }
std::string bssid() { return bssid_cache.get(milliseconds_since_epoch(), current_bssid); }

bool has_hotspot_feature() { return false; }
bool start_hotspot() { return false; }
bool stop_hotspot() { return false; }
bool hotspot_is_running() { return false; }
std::string hotspot_ssid() { return std::string(); }
std::string hotspot_password() { return std::string(); }

}  // namespace platform
}  // namespace quorlin
