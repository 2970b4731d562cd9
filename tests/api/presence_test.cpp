#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using quorlin::api::request;
using peer_test::events_with_action;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using store_test::rows;

using Rows = std::vector<std::vector<std::string>>;

Rows stored(const std::string& id) {
  return rows("select alias, sysinfo, last_ip from devices where id = '" + id + "'");
}

std::string ping_body(const std::string& id) { return json::dump(Json{{"device_id", id}}); }

std::string full_ping_body(const std::string& id, const std::string& alias, const std::string& sys_info) {
  return json::dump(Json{{"alias", alias}, {"device_id", id}, {"sys_info", sys_info}});
}

class PresenceTest : public peer_test::PeerTest {
 protected:
  static std::string own_ping_reply() {
    return json::dump(Json{{"alias", quorlin::settings::get_alias()},
                           {"remote_id", quorlin::settings::get_deviceid()},
                           {"status", "success"},
                           {"sys_info", quorlin::platform::human_readable_sysinfo()}});
  }
};

TEST_F(PresenceTest, APingWithAnIdOnlyRegistersTheCallerWithoutStoringIt) {
  EXPECT_EQ(request("/ping", ping_body(kPeer), "192.168.1.20"), own_ping_reply());
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "192.168.1.20");
  EXPECT_TRUE(stored(kPeer).empty());
}

TEST_F(PresenceTest, APingWithItsDescriptionStoresTheDeviceOnceAndFollowsItsAddress) {
  const std::string body = full_ping_body(kPeer, "Alice", "Linux X");
  request("/ping", body, "192.168.1.20");
  EXPECT_EQ(stored(kPeer), (Rows{{"Alice", "Linux X", "192.168.1.20"}}));
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "192.168.1.20");

  // The same ping again changes nothing and tells nobody.
  store_test::exec_sql("update devices set date_updated = 5");
  quorlin::platform::clear_recorded_native_events();
  take_wake_ups();
  request("/ping", body, "192.168.1.20");
  EXPECT_EQ(store_test::single("select date_updated from devices"), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 0);
  EXPECT_EQ(take_wake_ups(), 0);

  // From another address: the session and the stored address follow.
  request("/ping", body, "[fe80::1]");
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "[fe80::1]");
  EXPECT_EQ(stored(kPeer), (Rows{{"Alice", "Linux X", "[fe80::1]"}}));
  EXPECT_EQ(events_with_action("peers_updated"), 1);
  EXPECT_EQ(take_wake_ups(), 1);

  // A new description alone is not worth a write.
  request("/ping", full_ping_body(kPeer, "Alice", "Linux Y"), "[fe80::1]");
  EXPECT_EQ(stored(kPeer), (Rows{{"Alice", "Linux X", "[fe80::1]"}}));
}

TEST_F(PresenceTest, TheDescriptionIsStoredOnlyWhenBothMembersAreTexts) {
  const std::string other = std::string(63, 'c') + "3";
  for (const char* sys_info : {"", "null", "5"}) {
    Json body = json::parse(std::string(R"({"alias": "Alice", "device_id": ")") + other + "\"}");
    if (*sys_info) body["sys_info"] = json::parse(sys_info);
    request("/ping", json::dump(body), "10.0.0.9");
    EXPECT_TRUE(stored(other).empty()) << sys_info;
    EXPECT_EQ(quorlin::sessions::device_ip(other), "10.0.0.9") << sys_info;
  }
  // Empty texts are texts.
  request("/ping", full_ping_body(kPeer, "", ""), "10.0.0.9");
  EXPECT_EQ(stored(kPeer), (Rows{{"", "", "10.0.0.9"}}));
}

TEST_F(PresenceTest, OnlyAnotherDevicesIdHeardAtAnAddressIsRecorded) {
  const std::string own = quorlin::settings::get_deviceid();
  struct Case {
    std::string id;
    std::string caller;
  };
  const Case cases[] = {
      {"", "192.168.1.20"},
      {own, "192.168.1.20"},
      {std::string(64, 'A'), "192.168.1.20"},
      {std::string(63, 'a'), "192.168.1.20"},
      {std::string(63, 'a') + "g", "192.168.1.20"},
      {"fake_device", "192.168.1.20"},
      {kPeer, "test"},
      {kPeer, "from_ui"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request("/ping", full_ping_body(c.id, "Alice", "Linux X"), c.caller), own_ping_reply())
        << c.id << " " << c.caller;
  }
  EXPECT_TRUE(quorlin::database::get_new_devices(0).empty());
  std::lock_guard<std::mutex> lock(quorlin::sessions::mutex_sessions);
  EXPECT_TRUE(quorlin::sessions::data_sessions.empty());
}

TEST_F(PresenceTest, IdentityReplies) {
  const std::string own = quorlin::settings::get_deviceid();
  const std::string alias = quorlin::settings::get_alias();
  const std::string sys_info = quorlin::platform::human_readable_sysinfo();
  EXPECT_EQ(request("/who_am_i", "", "from_ui"),
            json::dump(Json{{"alias", alias}, {"device_id", own}, {"status", "success"}, {"sys_info", sys_info}}));
  EXPECT_EQ(request("/os", "", "from_ui"),
            json::dump(Json{{"os", quorlin::platform::os()}, {"status", "success"}, {"version", "4.0.150"}}));
  EXPECT_EQ(request("/hello_world", "{\"anything\": 1}", "from_ui"), "{\"status\": \"success\"}");
}

}  // namespace
