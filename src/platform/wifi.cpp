#include "platform/wifi.h"

#include "foundation/json.h"
#include "foundation/time_random.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace quorlin {

namespace {

// A literal's text with its length known while compiling: QLatin1String's own
// constructor from a pointer counts it at run time on some compilers.
template <int N>
constexpr QLatin1String latin1(const char (&text)[N]) {
  return QLatin1String(text, N - 1);
}

// Plain constants: threads may still read them while the process ends.
constexpr QLatin1String kService = latin1("org.freedesktop.NetworkManager");
constexpr QLatin1String kManagerPath = latin1("/org/freedesktop/NetworkManager");
constexpr QLatin1String kDevice = latin1("org.freedesktop.NetworkManager.Device");
constexpr QLatin1String kWireless = latin1("org.freedesktop.NetworkManager.Device.Wireless");
constexpr QLatin1String kAccessPoint = latin1("org.freedesktop.NetworkManager.AccessPoint");
constexpr unsigned kWifiDeviceType = 2;
using Clock = std::chrono::steady_clock;

// All questions of one reading together get no more than this.
std::atomic<std::int64_t> reading_limit_ms{800};

Clock::time_point reading_deadline() { return Clock::now() + std::chrono::milliseconds(reading_limit_ms.load()); }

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

QList<QDBusObjectPath> paths(const std::optional<QVariant>& value) {
  return value ? qdbus_cast<QList<QDBusObjectPath>>(*value) : QList<QDBusObjectPath>();
}

// The Wi-Fi devices of the network service, in its order.
QList<QDBusObjectPath> wifi_devices(Clock::time_point deadline) {
  QList<QDBusObjectPath> wifi;
  for (const QDBusObjectPath& device : paths(property(kManagerPath, kService, QStringLiteral("Devices"), deadline))) {
    const auto type = property(device.path(), kDevice, QStringLiteral("DeviceType"), deadline);
    if (type && type->toUInt() == kWifiDeviceType) wifi << device;
  }
  return wifi;
}

// Path of the access point that the first Wi-Fi device with one is joined to.
std::optional<QString> active_access_point(Clock::time_point deadline) {
  for (const QDBusObjectPath& device : wifi_devices(deadline)) {
    const auto point = property(device.path(), kWireless, QStringLiteral("ActiveAccessPoint"), deadline);
    if (!point) continue;
    const QString path = qdbus_cast<QDBusObjectPath>(*point).path();
    if (!path.isEmpty() && path != QStringLiteral("/")) return path;
  }
  return std::nullopt;
}

std::optional<QVariant> access_point_property(const QString& name) {
  const auto deadline = reading_deadline();
  const auto point = active_access_point(deadline);
  if (!point) return std::nullopt;
  return property(*point, kAccessPoint, name, deadline);
}

// The name is raw bytes; bytes that are not UTF-8 become replacement characters.
std::string name_text(const std::optional<QVariant>& ssid) {
  return ssid ? QString::fromUtf8(ssid->toByteArray()).toStdString() : std::string();
}

std::string id_text(const std::optional<QVariant>& hw_address) {
  return hw_address ? hw_address->toString().toStdString() : std::string();
}

RenewedValue& ssid_cache = *new RenewedValue;
RenewedValue& bssid_cache = *new RenewedValue;

}  // namespace

std::string current_ssid() { return name_text(access_point_property(QStringLiteral("Ssid"))); }

std::string current_bssid() { return id_text(access_point_property(QStringLiteral("HwAddress"))); }

void set_reading_limit(std::chrono::milliseconds limit) { reading_limit_ms.store(limit.count()); }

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

void scan_wifi() {
  Json networks = Json::array();
  const auto deadline = reading_deadline();
  for (const QDBusObjectPath& device : wifi_devices(deadline)) {
    // A fresh scan answers later; this lists what the device has seen so far.
    QDBusMessage scan = QDBusMessage::createMethodCall(kService, device.path(), kWireless, QStringLiteral("RequestScan"));
    scan << QVariantMap();
    scan.setAutoStartService(false);
    bus::send(bus::Kind::system, scan);
    for (const QDBusObjectPath& point : paths(property(device.path(), kWireless, QStringLiteral("AccessPoints"), deadline))) {
      const std::string name = name_text(property(point.path(), kAccessPoint, QStringLiteral("Ssid"), deadline));
      const std::string id = id_text(property(point.path(), kAccessPoint, QStringLiteral("HwAddress"), deadline));
      std::printf("SSID: %s, BSSID: %s.\n", name.c_str(), id.c_str());
      networks.push_back(Json{{"bssid", id}, {"ssid", name}});
    }
  }
  std::fflush(stdout);
  to_native(json::dump(Json{{"action", "update_networks"}, {"networks", networks}}));
}

bool has_hotspot_feature() { return false; }
bool start_hotspot() { return false; }
bool stop_hotspot() { return false; }
bool hotspot_is_running() { return false; }
std::string hotspot_ssid() { return std::string(); }
std::string hotspot_password() { return std::string(); }

}  // namespace platform
}  // namespace quorlin
