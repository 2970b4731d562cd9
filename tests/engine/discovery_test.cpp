#include "engine/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/fake_peers.h"
#include "engine/online_discovery.h"
#include "foundation/json.h"
#include "net/certificate_pins.h"
#include "net/record_bounds.h"
#include "net/sessions.h"
#include "store/devices.h"
#include "store/settings.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using store_test::exec_sql;
using store_test::rows;
using Rows = std::vector<std::vector<std::string>>;

class DiscoveryTest : public peer_test::PeerTest {};

TEST_F(DiscoveryTest, OldAddressesArePingedNewestFirstInAddressFormOnlyWithTheHotspotHostLast) {
  EXPECT_EQ(quorlin::old_ips_to_ping(), std::vector<std::string>{"192.168.137.1"});

  // Stored addresses came from peers; those that are no address stay out of every URL.
  const std::vector<std::string> stored = {"10.0.0.7",   "[fd00::5]",        "peer.example.com", "192.168.137.1",
                                           "10.0.0.8/x", "10.0.0.9:45001@h", ""};
  for (std::size_t age = 0; age < stored.size(); ++age) {
    const std::string id = std::string(63, 'c') + std::to_string(age);
    quorlin::database::create_device(id, "Linux", "Peer", stored[age]);
    exec_sql("update devices set date_updated = " + std::to_string(1000 - age) + " where id = '" + id + "'");
  }
  EXPECT_EQ(quorlin::old_ips_to_ping(),
            (std::vector<std::string>{"10.0.0.7", "[fd00::5]", "192.168.137.1", "192.168.137.1"}));
}

TEST_F(DiscoveryTest, APingReplyIsBelievedOnlyFromAnotherDeviceInDueForm) {
  const std::string own = quorlin::settings::get_deviceid();
  struct Case {
    const char* name;
    Json reply;
    std::string raw;  // used when reply is null
    std::string registered_id;
    Rows stored;  // alias, sysinfo, last_ip of the registered device
  };
  const Case cases[] = {
      {"no answer", Json(), "", "", {}},
      {"not JSON", Json(), "<html>", "", {}},
      {"our own id", Json{{"alias", "Me"}, {"remote_id", own}, {"sys_info", "Linux"}}, "", "", {}},
      {"upper-case id", Json{{"alias", "A"}, {"remote_id", std::string(64, 'A')}, {"sys_info", "L"}}, "", "", {}},
      {"short id", Json{{"alias", "A"}, {"remote_id", std::string(63, 'a')}, {"sys_info", "L"}}, "", "", {}},
      {"id of another type", Json{{"alias", "A"}, {"remote_id", 7}, {"sys_info", "L"}}, "", "", {}},
      {"a full answer", Json{{"alias", "Alice"}, {"remote_id", kPeer}, {"sys_info", "Linux X"}}, "", kPeer,
       {{"Alice", "Linux X", "10.0.0.7"}}},
      {"an answer without its description", Json{{"remote_id", kOtherPeer}, {"sys_info", "Linux X"}}, "",
       kOtherPeer, {}},
      {"an alias of another type", Json{{"alias", 3}, {"remote_id", kOtherPeer}, {"sys_info", "L"}}, "", kOtherPeer,
       {}},
  };
  for (const Case& c : cases) {
    peer_test::clear_sessions();
    exec_sql("delete from devices");
    // As identify hands it on: the id the reply names, with its certificate shown and pinned.
    const std::string reply = c.reply.is_null() ? c.raw : json::dump(c.reply);
    const std::string named = json::get_string(json::parse(reply), "remote_id");
    if (!named.empty()) quorlin::pin_device_certificate(named, std::string(64, 'd'));
    quorlin::take_ping_reply("10.0.0.7", named, reply);

    std::vector<std::string> connected = quorlin::sessions::connected_devices();
    if (c.registered_id.empty()) {
      EXPECT_TRUE(connected.empty()) << c.name;
    } else {
      EXPECT_EQ(connected, std::vector<std::string>{c.registered_id}) << c.name;
      EXPECT_EQ(quorlin::sessions::device_ip(c.registered_id), "10.0.0.7") << c.name;
    }
    EXPECT_EQ(rows("select alias, sysinfo, last_ip from devices"), c.stored) << c.name;
  }
}

// The clock of the bounds on new records, held still: the whole test is one minute.
std::int64_t still_clock() { return 9000; }

// Asked who is there, an address may answer with a new id each time, and a host may
// have the online service list many ids at its address: either way the old-address
// pass and the online pass record only its host's few new devices a minute, as when
// the host calls, while a device at another address is recorded at once. Each
// answer still holds its session.
TEST_F(DiscoveryTest, AnAddressAskedWhoIsThereRecordsOnlyItsHostsFewNewDevicesAMinute) {
  constexpr int asked = 12;
  auto made_up = [](int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), '7') + tail;
  };
  const std::string host = "127.0.8.1", listed_host = "127.0.8.2", other = "127.0.8.3";
  const std::string other_id = std::string(63, '5') + "1";
  auto rows_at = [](const std::string& address) {
    return std::stoi(store_test::single("select count(*) from devices where last_ip = '" + address + "'"));
  };
  auto options = quorlin::session_table::program_options();
  options.clock = still_clock;
  quorlin::sessions::use_session_table(std::make_shared<quorlin::session_table>(std::move(options)));
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    std::atomic<int> pinged{0}, listed{0};
    engine_test::FakePeer fresh(host, [&] { return made_up(pinged++); }, log);
    engine_test::FakePeer many(listed_host, [&] { return made_up(100 + listed++); }, log);
    engine_test::FakePeer device(other, other_id, log);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(many.ok());
    ASSERT_TRUE(device.ok());
    const std::string body = json::dump(Json{{"device_id", quorlin::settings::get_deviceid()}});
    for (int n = 0; n < asked; ++n) {
      quorlin::ping_old_ip(host, body);
      quorlin::take_network_device(
          Json{{"device_alias", "Listed"}, {"device_id", made_up(100 + n)}, {"local_ips", listed_host}, {"sys_info", "L"}});
    }
    quorlin::ping_old_ip(other, body);

    EXPECT_EQ(rows_at(host), quorlin::record_bounds::new_records_per_host);
    EXPECT_EQ(rows_at(listed_host), quorlin::record_bounds::new_records_per_host);
    EXPECT_EQ(rows_at(other), 1);
    EXPECT_EQ(quorlin::database::get_device_certificate(other_id).size(), 64u);
    EXPECT_EQ(quorlin::sessions::device_ip(made_up(asked - 1)), host);
    EXPECT_EQ(quorlin::sessions::device_ip(made_up(100 + asked - 1)), listed_host);
    EXPECT_EQ(quorlin::sessions::device_ip(other_id), other);
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

}  // namespace
