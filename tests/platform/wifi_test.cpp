/*
 * Tests reading the joined Wi-Fi network, the renewal of a kept value, the hotspot calls and the
 * scan, mostly against a fake NetworkManager on a private D-Bus bus. Such a test starts the bus,
 * hands its address to BusAddresses, registers the service and fills in its properties before
 * asking anything; the locals then go in reverse order, the service before its bus. Devices refer
 * to access points by path alone, so each path must match a point given to describe_network. The
 * renewal test needs no bus, as it passes in both the time and the source.
 */
#include "platform/platform.h"
#include "platform/wifi.h"

#include "support/fake_bus.h"

#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using quorlin::test::BusAddresses;
using quorlin::test::FakeService;
using quorlin::test::PrivateBus;

namespace {

const QString kService = "org.freedesktop.NetworkManager";
const QString kRoot = "/org/freedesktop/NetworkManager";

// For a type other than 2 only the type is used: describe_network publishes the wireless
// properties for Wi-Fi devices alone.
struct Device {
  unsigned type;                  // 1 wired, 2 Wi-Fi
  QString access_point;           // path of the joined access point, "/" when none
  std::vector<QString> in_range;  // paths of the access points the device sees
};

struct AccessPoint {
  QString path;
  // Raw bytes rather than text, since a network name need not be valid UTF-8; one case below uses
  // the byte FF.
  QByteArray ssid;
  QString hw_address;
};

// Puts the objects of a network service with these devices and access points on the fake.
void describe_network(FakeService& service, const std::vector<Device>& devices,
                      const std::vector<AccessPoint>& points) {
  QList<QDBusObjectPath> paths;
  for (size_t i = 0; i < devices.size(); ++i) {
    // Paths count from 1 in the order of the vector, so the first device is /Devices/1. The
    // published list keeps that order, on which the cases about the first device rest.
    const QString path = kRoot + "/Devices/" + QString::number(i + 1);
    paths << QDBusObjectPath(path);
    service.set_property(path, kService + ".Device", "DeviceType", devices[i].type);
    if (devices[i].type != 2) continue;
    // Wrapped as an object path, because a plain QString would go out with the D-Bus type of a
    // string.
    service.set_property(path, kService + ".Device.Wireless", "ActiveAccessPoint",
                         QVariant::fromValue(QDBusObjectPath(devices[i].access_point)));
    QList<QDBusObjectPath> in_range;
    for (const QString& point : devices[i].in_range) in_range << QDBusObjectPath(point);
    service.set_property(path, kService + ".Device.Wireless", "AccessPoints", QVariant::fromValue(in_range));
  }
  service.set_property(kRoot, kService, "Devices", QVariant::fromValue(paths));
  for (const auto& point : points) {
    service.set_property(point.path, kService + ".AccessPoint", "Ssid", point.ssid);
    service.set_property(point.path, kService + ".AccessPoint", "HwAddress", point.hw_address);
  }
}

// The fake service answers every question: a generous limit keeps a slow machine
// from reading as "no Wi-Fi".
class GenerousReadingLimit {
 public:
  GenerousReadingLimit() { quorlin::set_reading_limit(std::chrono::seconds(60)); }
  // Also runs when an ASSERT leaves the test early. It sets a fixed 800 ms rather than the limit
  // found at construction, so an inner object of this class would end the limit of an outer one.
  ~GenerousReadingLimit() { quorlin::set_reading_limit(std::chrono::milliseconds(800)); }
};

}  // namespace

TEST(WifiIdentity, ReadsTheJoinedAccessPointFromTheNetworkService) {
  GenerousReadingLimit limit;
  const QString ap1 = kRoot + "/AccessPoint/1";
  const QString ap2 = kRoot + "/AccessPoint/2";
  const std::vector<AccessPoint> points = {{ap1, "Caf\xc3\xa9 Net", "AA:BB:CC:DD:EE:01"},
                                           {ap2, "Other", "AA:BB:CC:DD:EE:02"},
                                           {kRoot + "/AccessPoint/3", "Net\xff", "AA:BB:CC:DD:EE:03"}};
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::string ssid, bssid;
  };
  // Wired devices and Wi-Fi devices at "/" are passed over until a joined one is found; with none,
  // both values are empty. The byte FF cannot occur in UTF-8 and is expected as the replacement
  // character, bytes EF BF BD.
  const std::vector<Case> cases = {
      {"wired device first, then Wi-Fi", {{1, "", {}}, {2, ap1, {}}}, "Caf\xc3\xa9 Net", "AA:BB:CC:DD:EE:01"},
      {"first Wi-Fi device not joined", {{2, "/", {}}, {2, ap2, {}}}, "Other", "AA:BB:CC:DD:EE:02"},
      {"Wi-Fi on, joined to nothing", {{2, "/", {}}}, "", ""},
      {"no Wi-Fi device", {{1, "", {}}}, "", ""},
      {"no devices", {}, "", ""},
      {"name that is not UTF-8", {{2, kRoot + "/AccessPoint/3", {}}}, "Net\xef\xbf\xbd", "AA:BB:CC:DD:EE:03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new bus for each case, so that no objects of the case before can be found.
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    BusAddresses addresses(bus.address());
    FakeService network(bus, kService);
    describe_network(network, c.devices, points);
    EXPECT_EQ(quorlin::current_ssid(), c.ssid);
    EXPECT_EQ(quorlin::current_bssid(), c.bssid);
  }
}

TEST(WifiIdentity, ThreadsAskingTogetherEachGetTheValue) {
  GenerousReadingLimit limit;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  BusAddresses addresses(bus.address());
  FakeService network(bus, kService);
  const QString ap = kRoot + "/AccessPoint/1";
  describe_network(network, {{2, ap, {}}}, {{ap, "Home", "AA:BB:CC:DD:EE:01"}});
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (quorlin::current_ssid() == "Home" && quorlin::current_bssid() == "AA:BB:CC:DD:EE:01") ++right;
    });
  for (auto& thread : threads) thread.join();
  // Four threads with five rounds each make 20, and a round counts only when both values were
  // right.
  EXPECT_EQ(right, 20);
}

TEST(WifiIdentity, EmptyWithoutNetworkServiceOrBus) {
  {
    // This bus runs, but nothing on it owns the service's name. The block ends its life, so the
    // two checks after it run without the private bus.
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    BusAddresses addresses(bus.address());
    EXPECT_EQ(quorlin::current_ssid(), "");
    EXPECT_EQ(quorlin::current_bssid(), "");
  }
  EXPECT_EQ(quorlin::current_ssid(), "");
  EXPECT_EQ(quorlin::current_bssid(), "");
}

TEST(WifiIdentity, ValueIsReadAgainOnlyWhenMoreThanTwoSecondsOld) {
  quorlin::RenewedValue cache;
  std::string source;
  int reads = 0;
  // Captures by reference: each step changes source before asking, and reads counts how often the
  // cache really went to it.
  const auto read = [&] {
    ++reads;
    return source;
  };
  const std::uint64_t t = 1700000000000;
  struct Step {
    std::uint64_t now;
    std::string source;
    std::string expected;
    int reads;
  };
  // The steps share one cache and must run in this order. The reads are a running total, so an
  // unchanged number means that the kept value was given. In the last step the age counts from the
  // reading made at the set-back clock, 10 ms earlier, so "x" is not seen.
  const std::vector<Step> steps = {
      {t, "", "", 1},                       // the first call always asks, and "" is kept like any value
      {t + 1500, "home", "", 1},            // too young: the change is not seen
      {t + 2000, "home", "", 1},            // exactly 2000 ms still counts as fresh
      {t + 2001, "home", "home", 2},        // older than 2000 ms: asked again
      {t + 2001 - 3600000, "cafe", "cafe", 3},  // clock set back an hour: asked at once
      {t + 2001 - 3600000 + 10, "x", "cafe", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    source = step.source;
    EXPECT_EQ(cache.get(step.now, read), step.expected);
    EXPECT_EQ(reads, step.reads);
  }
}

TEST(WifiIdentity, NoHotspotOnThisPlatform) {
  EXPECT_FALSE(quorlin::platform::has_hotspot_feature());
  EXPECT_FALSE(quorlin::platform::start_hotspot());
  EXPECT_FALSE(quorlin::platform::hotspot_is_running());
  EXPECT_FALSE(quorlin::platform::stop_hotspot());
  EXPECT_EQ(quorlin::platform::hotspot_ssid(), "");
  EXPECT_EQ(quorlin::platform::hotspot_password(), "");
}

TEST(WifiScan, PushesTheNetworksInRangeToThePage) {
  const QString ap1 = kRoot + "/AccessPoint/1";
  const QString ap2 = kRoot + "/AccessPoint/2";
  const std::vector<AccessPoint> points = {{ap1, "Home", "AA:BB:CC:DD:EE:01"},
                                           {ap2, "Caf\xc3\xa9 \"2\"", "AA:BB:CC:DD:EE:02"}};
  struct Case {
    const char* what;
    bool service;
    std::vector<Device> devices;
    std::string event;
  };
  // The event is compared as whole text, so key order and spacing count too. The quotes in the
  // second name are expected escaped, while the accented letter stays as its two UTF-8 bytes;
  // these stand in an ordinary literal because a raw one takes no escapes.
  const std::vector<Case> cases = {
      {"two networks in range",
       true,
       {{1, "", {}}, {2, ap1, {ap1, ap2}}},
       R"({"action": "update_networks", "networks": [{"bssid": "AA:BB:CC:DD:EE:01", "ssid": "Home"}, )"
       R"({"bssid": "AA:BB:CC:DD:EE:02", "ssid": "Caf)"
       "\xc3\xa9"
       R"( \"2\""}]})"},
      {"no Wi-Fi device", true, {{1, "", {}}}, R"({"action": "update_networks", "networks": []})"},
      {"no network service", false, {}, R"({"action": "update_networks", "networks": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    BusAddresses addresses(bus.address());
    // A pointer, so that the case without a service registers none. Declared after the bus, it is
    // still destroyed before it.
    std::unique_ptr<FakeService> network;
    if (c.service) {
      network = std::make_unique<FakeService>(bus, kService);
      describe_network(*network, c.devices, points);
    }
    // The record outlasts a case, so earlier events must go before the scan. It is read as soon as
    // scan_wifi returns, so the event must have been pushed by then.
    quorlin::platform::clear_recorded_native_events();
    quorlin::platform::scan_wifi();
    EXPECT_EQ(quorlin::platform::recorded_native_events(), std::vector<std::string>{c.event});
    // Without a service there is nobody who could have been asked to scan.
    if (!network) continue;
    // Each Wi-Fi device was asked for a fresh scan.
    const size_t wifi_devices =
        std::count_if(c.devices.begin(), c.devices.end(), [](const Device& d) { return d.type == 2; });
    // The expected number is 1 for the case with one wired and one Wi-Fi device, and 0 for the
    // wired device alone.
    const auto calls = network->wait_for_calls(wifi_devices);
    EXPECT_EQ(calls.size(), wifi_devices);
    for (const auto& call : calls) EXPECT_EQ(call.member(), "RequestScan");
  }
}
