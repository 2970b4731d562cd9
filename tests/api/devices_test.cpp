/*
 * These tests call the device endpoints through request() and compare the replies with the devices
 * table, the settings and the recorded platform events. Tables of request bodies cover missing,
 * blank, mistyped and oversized input. Where a date matters, SQL first sets it to a small known
 * value, so a later read shows whether the row was stamped again or how it compares with the
 * caller's stamp. The last argument of request() names the caller, and creating a device takes the
 * stored address from it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/api.h"
#include "engine/lifecycle.h"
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
using store_test::exec_sql;
using store_test::rows;

using Rows = std::vector<std::vector<std::string>>;

class DevicesApiTest : public peer_test::PeerTest {};

TEST_F(DevicesApiTest, CreateDeviceReportsTheFirstEmptyFieldAndStoresNothing) {
  // Blank text, a number and null all count as empty. The fourth body has both a blank alias and
  // an empty sys_info and must report the alias, which fixes the order of those two checks.
  const struct {
    const char* body;
    const char* code;
  } cases[] = {
      {R"({"alias": "fake device", "sys_info": "fake os"})", "empty_id"},
      {R"({"alias": "fake device", "id": "   ", "sys_info": "fake os"})", "empty_id"},
      {R"({"alias": "fake device", "id": 5, "sys_info": "fake os"})", "empty_id"},
      {R"({"alias": "   ", "id": "fake_device", "sys_info": ""})", "empty_alias"},
      {R"({"alias": "fake device", "id": "fake_device", "sys_info": ""})", "empty_sys_info"},
      {R"({"alias": "fake device", "id": "fake_device", "sys_info": null})", "empty_sys_info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request("/create_device", c.body, "test"),
              json::dump(Json{{"error_code", c.code}, {"status", "error"}}))
        << c.body;
  }
  // One check after the loop is enough, since a row stored by any of the bodies would still be
  // there.
  EXPECT_TRUE(rows("select id from devices").empty());
}

TEST_F(DevicesApiTest, CreateDeviceStoresTrimmedFieldsWithTheCallersAddress) {
  // Only the outer spaces go: the inner one in "fake os" has to stay.
  const std::string body = R"({"alias": "  fake device ", "id": " fake_device ", "sys_info": " fake os  "})";
  // Runs the query anew on each call, so the same check serves after different requests. It has no
  // filter, so a duplicate row would fail it too.
  const auto stored = [] { return rows("select id, alias, sysinfo, last_ip from devices"); };

  EXPECT_EQ(request("/create_device", body, "127.0.0.1"), "{\"status\": \"success\"}");
  EXPECT_EQ(stored(), (Rows{{"fake_device", "fake device", "fake os", "127.0.0.1"}}));

  // With the date at 5, an identical request must leave it at 5: a device that has not changed is
  // not stamped again, and so would not be listed as recently changed.
  exec_sql("update devices set date_updated = 5");
  request("/create_device", body, "127.0.0.1");
  EXPECT_EQ(store_test::single("select date_updated from devices"), "5");

  // A caller tag is no address: the device is kept with none.
  request("/create_device", body, "test");
  EXPECT_EQ(stored(), (Rows{{"fake_device", "fake device", "fake os", ""}}));
  EXPECT_NE(store_test::single("select date_updated from devices"), "5");
  // Recording a device opens no session.
  EXPECT_EQ(quorlin::sessions::device_ip("fake_device"), "");
}

TEST_F(DevicesApiTest, DeviceInfoDescribesThisDevice) {
  const Json info = json::parse(request("/get_device_info", "", "from_ui"));
  // The whole object is compared, so a field added to or dropped from the reply fails here until
  // this list follows. Most values are read from the settings and platform functions at run time,
  // which keeps the test independent of the machine it runs on.
  const Json expected{{"alias", quorlin::settings::get_alias()},
                      {"app_version", "4.0.150"},
                      {"downloads_folder", ""},
                      {"has_hotspot_feature", quorlin::platform::has_hotspot_feature()},
                      {"hotspot_is_running", quorlin::platform::hotspot_is_running()},
                      {"hotspot_password", quorlin::platform::hotspot_password()},
                      {"hotspot_ssid", quorlin::platform::hotspot_ssid()},
                      {"id", quorlin::settings::get_deviceid()},
                      {"os", quorlin::platform::os()},
                      {"ssid", quorlin::platform::ssid()},
                      {"status", "success"},
                      {"sys_info", quorlin::platform::human_readable_sysinfo()}};
  EXPECT_EQ(info, expected);
}

TEST_F(DevicesApiTest, RecentlyChangedDevicesEchoTheStampAsRead) {
  quorlin::database::create_device(peer_test::kPeer, "Linux X", "Alice", "10.0.0.2");
  quorlin::sessions::register_session(peer_test::kPeer, "10.0.0.3");
  // Set after both calls above, so that no date they may write can replace it.
  exec_sql("update devices set date_updated = 10");

  // Leading digits are read and the rest is dropped: "007" becomes 7, which is before 10, so the
  // device is listed, while "12abc" becomes 12 and lists nothing. An equal stamp of 10 lists
  // nothing either. A JSON number, or digits too large for 64 bits, reads as 0 and lists the
  // device.
  const struct {
    const char* body;
    const char* stamp;
    std::size_t devices;
  } cases[] = {
      {"{}", "0", 1},
      {R"({"last_pull_devices": "007"})", "7", 1},
      {R"({"last_pull_devices": "12abc"})", "12", 0},
      {R"({"last_pull_devices": 5})", "0", 1},
      {R"({"last_pull_devices": "10"})", "10", 0},
      {R"({"last_pull_devices": "99999999999999999999"})", "0", 1},
  };
  for (const auto& c : cases) {
    const Json reply = json::parse(request("/get_recently_changed_devices", c.body, "from_ui"));
    EXPECT_EQ(json::get_string(reply, "status"), "success") << c.body;
    // The reply repeats the stamp it read, not the newest date found: "{}" gives 0 although the
    // device is at 10.
    EXPECT_EQ(json::get_string(reply, "last_pull_devices"), c.stamp) << c.body;
    const auto& devices = json::array_items(json::member(reply, "devices"));
    // Must stop the test on a mismatch, because the checks below index the first device.
    ASSERT_EQ(devices.size(), c.devices) << c.body;
    if (!devices.empty()) {
      EXPECT_EQ(json::get_string(devices[0], "id"), peer_test::kPeer);
      EXPECT_EQ(json::get_string(devices[0], "ip"), "10.0.0.3");
    }
  }
}

TEST_F(DevicesApiTest, NewSettingsRenamesOnlyWithAnAliasAndAnnouncesOnlyANewOne) {
  // A reference to a program-wide flag, which keeps its value between requests, so the test has to
  // reset it before it can tell what a request did.
  std::atomic<bool>& broadcast_pass = quorlin::trigger_find_devices_offline_via_udp_broadcasts;
  quorlin::settings::set_alias("Before");
  for (const char* body : {"{}", R"({"alias": ""})", R"({"alias": 7})"}) {
    // Both resets sit inside the loop so that an effect of one body is not blamed on the next.
    quorlin::platform::clear_recorded_native_events();
    broadcast_pass = false;
    EXPECT_EQ(request("/new_settings", body, "from_ui"), "{\"status\": \"success\"}") << body;
    EXPECT_EQ(quorlin::settings::get_alias(), "Before") << body;
    EXPECT_EQ(events_with_action("device_updated"), 0) << body;
    EXPECT_FALSE(broadcast_pass) << body;
  }
  // The name it already has, spaces aside: nothing new for the peers to hear.
  EXPECT_EQ(request("/new_settings", R"({"alias": " Before "})", "from_ui"), "{\"status\": \"success\"}");
  // Relies on the last loop pass having left the flag false. Spaces are trimmed before the
  // comparison, so " Before " equals the current name.
  EXPECT_FALSE(broadcast_pass);

  // Clears whatever the previous request recorded, so the single device_updated event counted
  // below belongs to the rename.
  quorlin::platform::clear_recorded_native_events();
  EXPECT_EQ(request("/new_settings", R"({"alias": "  After  "})", "from_ui"), "{\"status\": \"success\"}");
  EXPECT_EQ(quorlin::settings::get_alias(), "After");
  EXPECT_EQ(events_with_action("device_updated"), 1);
  // The peers on the network hear the new name with the broadcast pass this starts.
  EXPECT_TRUE(broadcast_pass);
}

}  // namespace
