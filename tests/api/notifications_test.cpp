/*
 * Tests both directions of notifications: those this device queues for its peers, and those a peer
 * sends to be shown here. The first are read back from the global queue, which the fixture empties
 * before each test. The second are followed to two places, the recorded page events and a fake
 * desktop notification service on a private bus. Sessions and device records decide which callers
 * are shown and under what name.
 */
#include "engine/notifications.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/notifications.h"
#include "api/reply.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/settings.h"
#include "support/fake_bus.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using quorlin::api::request;

const std::string kSuccess = R"({"status": "success"})";

// Every notification queued for the peers so far, oldest first.
std::vector<Json> take_queued() {
  // Taking from an empty queue would block, so the size is asked before each item.
  std::vector<Json> items;
  while (quorlin::queue_notifications.size_approx() > 0) {
    Json item;
    quorlin::queue_notifications.wait_dequeue(item);
    items.push_back(item);
  }
  return items;
}

class NotificationsTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // The queue is global, so items left by an earlier test would otherwise be counted in this
    // one.
    take_queued();
  }
};

TEST_F(NotificationsTest, AddingQueuesTheNotificationWithThisDevicesIdAndAliasInOrder) {
  quorlin::settings::set_alias("Quiet Lynx");
  EXPECT_EQ(request("/add_notification", R"({"description": "D1", "title": "T1"})", "from_ui"), kSuccess);
  EXPECT_EQ(request("/add_notification", "{}", "127.0.0.1"), kSuccess);
  // A peer may not raise notifications here.
  EXPECT_EQ(request("/add_notification", R"({"title": "T"})", "10.0.0.7"),
            quorlin::api::unknown_endpoint_reply("/add_notification"));

  const std::string id = quorlin::settings::get_deviceid();
  // Exactly two items: the missing members of the second became empty texts, and the refused third
  // request queued nothing.
  EXPECT_EQ(take_queued(),
            (std::vector<Json>{
                {{"description", "D1"}, {"device_alias", "Quiet Lynx"}, {"device_id", id}, {"title", "T1"}},
                {{"description", ""}, {"device_alias", "Quiet Lynx"}, {"device_id", id}, {"title", ""}},
            }));
}

// A notification is shown under the name this device keeps for the device at the
// caller's address, whatever name the body gives; from anyone else it is dropped.
TEST_F(NotificationsTest, APeersNotificationIsShownUnderItsStoredAliasOnThePageAndTheDesktop) {
  quorlin::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  // Takes the address of the running bus, so it has to come after the check that the bus started.
  quorlin::test::BusAddresses addresses(bus.address());
  quorlin::test::FakeService notifications(bus, "org.freedesktop.Notifications");

  const std::string peer_address = "10.0.0.7", unrecorded_address = "10.0.0.8";
  // Being shown takes both this record, which holds the name, and the session on the next line,
  // which ties the address to the device.
  quorlin::database::create_device(peer_test::kPeer, "Linux", "Stored Lynx", peer_address);
  quorlin::sessions::register_session(peer_test::kPeer, peer_address);
  // Confirmed, but never recorded: no name to show it under.
  quorlin::sessions::register_session(peer_test::kOtherPeer, unrecorded_address);

  // The two-byte character starts on the last byte the limit allows, so a cut at the limit would
  // split it. The whole character has to go, which leaves one byte less than the limit.
  const std::string long_title = std::string(quorlin::api::notification_title_bytes - 1, 't') + "\xc3\xa9tail";
  // One-byte letters throughout, so this text is cut exactly at its limit, 10 bytes shorter.
  const std::string long_text = std::string(quorlin::api::notification_description_bytes + 10, 'd');
  const struct {
    std::string caller, body;
    std::string event;  // "" when nothing is shown
    QString text;
  } cases[] = {
      // Dropped first, so that a desktop notification they made would be counted below.
      {"10.0.0.9", R"({"description": "D", "device_alias": "Stored Lynx", "title": "T"})", "", ""},
      {unrecorded_address, R"({"description": "D", "device_alias": "A", "title": "T"})", "", ""},
      {"from_ui", R"({"description": "D", "device_alias": "A", "title": "T"})", "", ""},
      {peer_address, R"({"description": "D", "device_alias": "A", "device_id": "x", "title": "T"})",
       R"({"action": "mirror_notification", "alias": "Stored Lynx", "description": "D", "title": "T"})",
       "App: T\nD"},
      {peer_address, R"({"description": "two\nlines", "title": "T"})",
       R"({"action": "mirror_notification", "alias": "Stored Lynx", "description": "two\nlines", "title": "T"})",
       "App: T\ntwo\nlines"},
      {peer_address, "", R"({"action": "mirror_notification", "alias": "Stored Lynx", "description": "", "title": ""})",
       "App: \n"},
      // Cut at their limits, and never inside a character.
      {peer_address, json::dump(Json{{"description", long_text}, {"title", long_title}}),
       json::dump(Json{{"action", "mirror_notification"},
                       {"alias", "Stored Lynx"},
                       {"description", long_text.substr(0, quorlin::api::notification_description_bytes)},
                       {"title", long_title.substr(0, quorlin::api::notification_title_bytes - 1)}}),
       QString::fromStdString("App: " + long_title.substr(0, quorlin::api::notification_title_bytes - 1) + "\n" +
                              long_text.substr(0, quorlin::api::notification_description_bytes))},
  };
  // Calls to the fake service add up over the cases, so this counts the ones expected so far and
  // not those of a single case.
  std::size_t shown = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    quorlin::platform::clear_recorded_native_events();
    EXPECT_EQ(request("/mirror_notification", cases[i].body, cases[i].caller), kSuccess);
    const std::vector<std::string> events = quorlin::platform::recorded_native_events();
    // A dropped notification still gets a success reply. That the desktop got nothing either shows
    // at the first shown case, where the service must have exactly one call.
    if (cases[i].event.empty()) {
      EXPECT_EQ(events, std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(events, std::vector<std::string>{cases[i].event});
    const std::vector<QDBusMessage> calls = notifications.wait_for_calls(++shown);
    ASSERT_EQ(calls.size(), shown);
    // In a desktop Notify call, argument 3 is the summary and argument 4 the body text.
    EXPECT_EQ(calls[shown - 1].arguments().value(3).toString(), "Stored Lynx");
    EXPECT_EQ(calls[shown - 1].arguments().value(4).toString(), cases[i].text);
  }
}

}  // namespace
