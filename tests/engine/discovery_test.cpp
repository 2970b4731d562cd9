#include "engine/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/json.h"
#include "net/sessions.h"
#include "store/devices.h"
#include "store/settings.h"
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
    // As identify hands it on: the id the reply names, with its certificate shown.
    const std::string reply = c.reply.is_null() ? c.raw : json::dump(c.reply);
    quorlin::take_ping_reply("10.0.0.7", json::get_string(json::parse(reply), "remote_id"), reply);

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

}  // namespace
