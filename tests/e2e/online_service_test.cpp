// Devices in network namespaces of their own with the stand-in online service: they
// meet through it when no datagram gets through, hand it their usage events, and
// send nothing to a server that cannot show a certificate for the service's name.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "devices.h"
#include "foundation/json.h"
#include "foundation/time_random.h"
#include "support/isolated_network.h"
#include "support/online_service_standin.h"
#include "support/test_certificates.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using test_support::StandInService;
using test_support::wait_until;

const std::string kAddressA = "10.200.0.1";
const std::string kAddressB = "10.200.0.2";

class OnlineServiceEndToEnd : public e2e::NamespaceTest {
 protected:
  void TearDown() override {
    unsetenv("ZELK_SERVICE_URL");
    unsetenv("SSL_CERT_FILE");
    NamespaceTest::TearDown();
  }

  // Starts the stand-in in both namespaces at one port, with a certificate for host
  // that a test authority signed. Devices started afterwards are pointed at it as
  // "https://localhost:<port>" and trust that authority alone.
  std::unique_ptr<StandInService> start_service(const std::string& host) {
    const std::string folder = home("service") + "/";
    std::filesystem::create_directories(folder);
    const test_support::SignedServer files = test_support::make_signed_servers(folder, {host})[0];
    auto service = std::make_unique<StandInService>(files.cert, files.key);
    int port_a = -1, port_b = -1;
    test_support::in_network_namespace(pair_->a(), [&] { port_a = service->listen("127.0.0.1"); });
    test_support::in_network_namespace(pair_->b(), [&] { port_b = service->listen("127.0.0.1", port_a); });
    EXPECT_GT(port_a, 0);
    EXPECT_EQ(port_b, port_a);
    setenv("ZELK_SERVICE_URL", ("https://localhost:" + std::to_string(port_a)).c_str(), 1);
    setenv("SSL_CERT_FILE", files.authority.c_str(), 1);
    return service;
  }

  // Drops every datagram of the discovery port that arrives in either namespace.
  void block_datagrams() {
    for (const std::string& netns : {pair_->a(), pair_->b()}) {
      ASSERT_EQ(e2e::run_command("ip netns exec " + netns +
                                 " nft 'add table inet online_test; "
                                 "add chain inet online_test input { type filter hook input priority 0; }; "
                                 "add rule inet online_test input udp dport 45001 drop'"),
                0)
          << "needs nft (scripts/setup installs it)";
    }
  }
};

TEST_F(OnlineServiceEndToEnd, DevicesThatGetNoDatagramMeetThroughTheService) {
  block_datagrams();
  auto service = start_service("localhost");
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());

  EXPECT_TRUE(wait_until([&] {
    return a.command("session " + b.id()) == kAddressB && b.command("session " + a.id()) == kAddressA;
  }));
  EXPECT_FALSE(a.printed("got datagram ") || b.printed("got datagram "));
  // Each told the service the addresses of its network, IPv4 and IPv6.
  for (const auto& [device, address] : {std::pair<e2e::Device*, std::string>{&a, kAddressA}, {&b, kAddressB}}) {
    ASSERT_TRUE(service->wait_for_discovery(device->id(), 1));
    for (const Json& request : service->discovery_requests()) {
      if (json::get_string(request, "device_id") != device->id()) continue;
      const auto& ips = json::array_items(json::member(request, "local_ips"));
      EXPECT_NE(std::find(ips.begin(), ips.end(), Json(address)), ips.end()) << json::dump(request);
    }
  }
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(OnlineServiceEndToEnd, UsageEventsReachTheServiceAHundredAtATimeAndLeaveTheStoreOnceConfirmed) {
  e2e::Device a(pair_->a(), home("a"));
  // A first run without a service: its events stay in the store.
  ASSERT_FALSE(a.start().empty());
  ASSERT_EQ(a.stop(), 0);
  const std::string store = e2e::store_file(a.home());
  ASSERT_FALSE(store.empty());
  // 150 events older than the device's own first event, as if logged in an earlier run.
  std::vector<Json> logged;
  {
    SQLite::Database db(store, SQLite::OPEN_READWRITE);
    const std::uint64_t first = quorlin::milliseconds_since_epoch() - 3600000;
    for (std::uint64_t i = 0; i < 150; ++i) {
      const std::string date = std::to_string(first + i);
      logged.push_back(Json{{"date_created", date}, {"device_id", a.id()}, {"event", "chat"}, {"os", "linux"},
                            {"version", "4.0.150"}});
      SQLite::Statement insert(db, "insert into events (id, event, date_created) values (?, ?, ?)");
      insert.bind(1, date);
      insert.bind(2, json::dump(logged.back()));
      insert.bind(3, date);
      insert.exec();
    }
  }

  auto service = start_service("localhost");
  ASSERT_EQ(a.start(), a.id());
  ASSERT_TRUE(wait_until([&] { return service->event_batches().size() >= 2; }));
  const auto batches = service->event_batches();
  const auto& first = json::array_items(json::member(batches[0], "events"));
  const auto& second = json::array_items(json::member(batches[1], "events"));
  EXPECT_EQ(Json(first), Json(std::vector<Json>(logged.begin(), logged.begin() + 100)));
  ASSERT_EQ(second.size(), 51u);
  EXPECT_EQ(Json(std::vector<Json>(second.begin(), second.begin() + 50)),
            Json(std::vector<Json>(logged.begin() + 100, logged.end())));
  EXPECT_EQ(json::get_string(second.back(), "event"), "new_device");
  EXPECT_EQ(json::get_string(batches[1], "device_id"), a.id());

  // Confirmed up to the newest event: the store lets every one of them go.
  const std::string newest = json::get_string(second.back(), "date_created");
  EXPECT_TRUE(wait_until([&] {
    SQLite::Database db(store, SQLite::OPEN_READONLY);
    return db.execAndGet("select count(*) from events").getInt() == 0 &&
           db.execAndGet("select config_value from config where config_key = 'events_last_sent'").getString() == newest;
  }));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(service->event_batches().size(), 2u);
}

TEST_F(OnlineServiceEndToEnd, AServerWithACertificateForAnotherHostReceivesNothing) {
  auto service = start_service("other.test");
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  // Both callers tried and got nothing: their first rounds ended.
  EXPECT_TRUE(wait_until([&] {
    return a.printed("online discovery: no device list from the service") &&
           a.printed("usage events not taken by the service");
  }));
  EXPECT_TRUE(service->discovery_requests().empty());
  EXPECT_TRUE(service->event_batches().empty());
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
