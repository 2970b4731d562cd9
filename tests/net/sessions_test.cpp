#include "net/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/devices.h"
#include "store/settings.h"
#include "support/peer_fixture.h"

namespace {

namespace sessions = quorlin::sessions;
using peer_test::events_with_action;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using store_test::exec_sql;
using store_test::single;

class SessionsTest : public peer_test::PeerTest {
 protected:
  static void pin_date_updated() { exec_sql("update devices set date_updated = 5"); }
  static std::string date_updated() { return single("select date_updated from devices where id = '" + kPeer + "'"); }
};

TEST_F(SessionsTest, OnlyANewOrChangedAddressRefreshesNotifiesAndWakesDelivery) {
  quorlin::database::create_device(kPeer, "Linux X", "Alice", "10.0.0.2");
  pin_date_updated();
  quorlin::platform::clear_recorded_native_events();

  EXPECT_TRUE(sessions::register_session(kPeer, "10.0.0.2"));
  EXPECT_EQ(sessions::device_ip(kPeer), "10.0.0.2");
  EXPECT_NE(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 1);
  EXPECT_EQ(take_wake_ups(), 1);

  pin_date_updated();
  quorlin::platform::clear_recorded_native_events();
  EXPECT_TRUE(sessions::register_session(kPeer, "10.0.0.2"));
  EXPECT_EQ(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 0);
  EXPECT_EQ(take_wake_ups(), 0);

  EXPECT_TRUE(sessions::register_session(kPeer, "[fe80::1]"));
  EXPECT_EQ(sessions::device_ip(kPeer), "[fe80::1]");
  EXPECT_NE(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 1);
  EXPECT_EQ(take_wake_ups(), 1);
}

TEST_F(SessionsTest, UnregisteringDropsTheSessionAndAlwaysTellsThePage) {
  sessions::register_session(kPeer, "10.0.0.2");
  quorlin::platform::clear_recorded_native_events();

  sessions::unregister_session(kPeer);
  EXPECT_EQ(sessions::device_ip(kPeer), "");
  EXPECT_TRUE(sessions::connected_devices().empty());
  sessions::unregister_session(kOtherPeer);
  EXPECT_EQ(events_with_action("peers_updated"), 2);
}

TEST_F(SessionsTest, ConnectedDevicesLeavesOutThisDeviceAndDevicesOnlyLookedUp) {
  const std::string own = quorlin::settings::get_deviceid();
  EXPECT_TRUE(sessions::register_session(own, "127.0.0.1"));
  EXPECT_TRUE(sessions::register_session(own, "127.0.0.1"));
  EXPECT_EQ(sessions::device_ip(own), "127.0.0.1");
  EXPECT_EQ(sessions::device_ip(kOtherPeer), "");
  EXPECT_TRUE(sessions::connected_devices().empty());

  sessions::register_session(kPeer, "10.0.0.2");
  EXPECT_EQ(sessions::connected_devices(), std::vector<std::string>{kPeer});
}

TEST_F(SessionsTest, OneAddressHoldsTheSessionOfOneDevice) {
  sessions::register_session(kPeer, "10.0.0.2");
  sessions::register_session(kOtherPeer, "10.0.0.3");
  // Another device answers where kPeer was: kPeer has left that address.
  sessions::register_session(kOtherPeer, "10.0.0.2");
  EXPECT_EQ(sessions::device_ip(kPeer), "");
  EXPECT_EQ(sessions::device_ip(kOtherPeer), "10.0.0.2");
  EXPECT_EQ(sessions::connected_devices(), std::vector<std::string>{kOtherPeer});
  // Many ids in turn at one address leave one session.
  for (int i = 0; i < 50; ++i) {
    std::string id = std::to_string(1000 + i);
    sessions::register_session(std::string(64 - id.size(), 'e') + id, "10.0.0.9");
  }
  EXPECT_EQ(sessions::connected_devices().size(), 2u);
}

}  // namespace
