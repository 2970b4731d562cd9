#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/api.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"
#include "engine/fake_peers.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using quorlin::api::request;
using peer_test::events_with_action;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using test_support::wait_until;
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
  // Runs fn in a network of the test's own where kPeer answers at 127.0.0.2 and
  // 127.0.0.3, kOtherPeer at 127.0.0.4, and nobody at 127.0.0.5.
  static void in_network_with_peers(const std::function<void()>& fn) {
    engine_test::RequestLog log;
    const bool ran = test_support::in_isolated_network([&] {
      engine_test::FakePeer first("127.0.0.2", kPeer, log), second("127.0.0.3", kPeer, log),
          other("127.0.0.4", kOtherPeer, log);
      ASSERT_TRUE(first.ok() && second.ok() && other.ok());
      fn();
      // The checks started here end before the peers go.
      EXPECT_TRUE(wait_until([] { return quorlin::sessions::running_checks() == 0; }));
    });
    if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
  }

  static std::string own_ping_reply() {
    return json::dump(Json{{"alias", quorlin::settings::get_alias()},
                           {"remote_id", quorlin::settings::get_deviceid()},
                           {"status", "success"},
                           {"sys_info", quorlin::platform::human_readable_sysinfo()}});
  }
};

// A ping is believed once the caller's address answers a ping back with the id it
// named and the certificate pinned to that id; until then nothing is recorded. A
// device met for the first time that names its id alone is recorded as it described
// itself in that answer, by the time its session is there.
TEST_F(PresenceTest, APingWithAnIdOnlyRegistersTheCallerOnceItAnswersAndRecordsItAsItAnswered) {
  in_network_with_peers([] {
    EXPECT_EQ(request("/ping", ping_body(kPeer), "127.0.0.2"), own_ping_reply());
    EXPECT_TRUE(wait_until([] { return quorlin::sessions::device_ip(kPeer) == "127.0.0.2"; }));
    EXPECT_EQ(stored(kPeer), (Rows{{"Alias from the ping", "System from the ping", "127.0.0.2"}}));
  });
}

TEST_F(PresenceTest, APingWithItsDescriptionStoresTheDeviceOnceAndFollowsItsAddress) {
  in_network_with_peers([] {
    const std::string body = full_ping_body(kPeer, "Alice", "Linux X");
    request("/ping", body, "127.0.0.2");
    // The check has ended once it has told everyone of the new session.
    ASSERT_TRUE(wait_until([] {
      return quorlin::sessions::device_ip(kPeer) == "127.0.0.2" && quorlin::sessions::running_checks() == 0;
    }));
    EXPECT_EQ(stored(kPeer), (Rows{{"Alice", "Linux X", "127.0.0.2"}}));

    // The same ping again changes nothing and tells nobody.
    store_test::exec_sql("update devices set date_updated = 5");
    quorlin::platform::clear_recorded_native_events();
    take_wake_ups();
    request("/ping", body, "127.0.0.2");
    EXPECT_EQ(store_test::single("select date_updated from devices"), "5");
    EXPECT_EQ(events_with_action("peers_updated"), 0);
    EXPECT_EQ(take_wake_ups(), 0);

    // From another address where it answers too: the session and the stored address follow.
    request("/ping", body, "127.0.0.3");
    ASSERT_TRUE(wait_until([] {
      return quorlin::sessions::device_ip(kPeer) == "127.0.0.3" && quorlin::sessions::running_checks() == 0;
    }));
    EXPECT_EQ(stored(kPeer), (Rows{{"Alice", "Linux X", "127.0.0.3"}}));
    EXPECT_EQ(events_with_action("peers_updated"), 1);
    EXPECT_EQ(take_wake_ups(), 1);

    // A new name or system at the same address is stored and the page told once:
    // the session did not change, the record did.
    const struct {
      const char* alias;
      const char* sys_info;
      int told;
    } steps[] = {{"Alice", "Linux Y", 1}, {"Alice", "Linux Y", 0}, {"Alicia", "Linux Y", 1}};
    for (const auto& step : steps) {
      quorlin::platform::clear_recorded_native_events();
      request("/ping", full_ping_body(kPeer, step.alias, step.sys_info), "127.0.0.3");
      EXPECT_EQ(stored(kPeer), (Rows{{step.alias, step.sys_info, "127.0.0.3"}}));
      EXPECT_EQ(events_with_action("peers_updated"), step.told) << step.alias << " " << step.sys_info;
    }
    EXPECT_EQ(take_wake_ups(), 0);
  });
}

TEST_F(PresenceTest, ACallerThatDoesNotAnswerAsTheDeviceItNamedIsNotTakenForIt) {
  in_network_with_peers([] {
    // Another device answers at that address: that one is registered there, and
    // recorded, in its own name and as it describes itself; nobody answers at the other.
    request("/ping", full_ping_body(kPeer, "Mallory", "Linux M"), "127.0.0.4");
    request("/ping", full_ping_body(kPeer, "Mallory", "Linux M"), "127.0.0.5");
    ASSERT_TRUE(wait_until([] { return quorlin::sessions::device_ip(kOtherPeer) == "127.0.0.4"; }));
    EXPECT_TRUE(wait_until([] { return quorlin::sessions::running_checks() == 0; }));
    EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "");
    EXPECT_TRUE(stored(kPeer).empty());
    EXPECT_EQ(stored(kOtherPeer), (Rows{{"Alias from the ping", "System from the ping", "127.0.0.4"}}));
  });
}

TEST_F(PresenceTest, TheDescriptionIsStoredOnlyWhenBothMembersAreTexts) {
  in_network_with_peers([] {
    for (const char* sys_info : {"", "null", "5"}) {
      Json body = json::parse(std::string(R"({"alias": "Alice", "device_id": ")") + kOtherPeer + "\"}");
      if (*sys_info) body["sys_info"] = json::parse(sys_info);
      peer_test::clear_sessions();
      request("/ping", json::dump(body), "127.0.0.4");
      // The check ends a moment after it registers; a ping during it starts none.
      EXPECT_TRUE(wait_until([] {
        return quorlin::sessions::device_ip(kOtherPeer) == "127.0.0.4" && quorlin::sessions::running_checks() == 0;
      })) << sys_info;
      // The device is recorded as it answered, not with half a description.
      EXPECT_EQ(stored(kOtherPeer), (Rows{{"Alias from the ping", "System from the ping", "127.0.0.4"}})) << sys_info;
    }
    // Empty texts are texts.
    request("/ping", full_ping_body(kPeer, "", ""), "127.0.0.2");
    EXPECT_TRUE(wait_until([] { return !stored(kPeer).empty(); }));
    EXPECT_EQ(stored(kPeer), (Rows{{"", "", "127.0.0.2"}}));
  });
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
  EXPECT_TRUE(quorlin::sessions::session_addresses().empty());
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
