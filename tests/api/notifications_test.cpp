#include "engine/notifications.h"

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/reply.h"
#include "foundation/json.h"
#include "platform/platform.h"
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
  EXPECT_EQ(take_queued(),
            (std::vector<Json>{
                {{"description", "D1"}, {"device_alias", "Quiet Lynx"}, {"device_id", id}, {"title", "T1"}},
                {{"description", ""}, {"device_alias", "Quiet Lynx"}, {"device_id", id}, {"title", ""}},
            }));
}

TEST_F(NotificationsTest, APeersNotificationIsShownOnThePageAndTheDesktop) {
  quorlin::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  quorlin::test::BusAddresses addresses(bus.address());
  quorlin::test::FakeService notifications(bus, "org.freedesktop.Notifications");

  const struct {
    std::string body;
    std::string event;
    QString summary, text;
  } cases[] = {
      {R"({"description": "D", "device_alias": "A", "device_id": "x", "title": "T"})",
       R"({"action": "mirror_notification", "alias": "A", "description": "D", "title": "T"})", "A", "App: T\nD"},
      {R"({"description": "two\nlines", "title": "T"})",
       R"({"action": "mirror_notification", "alias": "", "description": "two\nlines", "title": "T"})", "",
       "App: T\ntwo\nlines"},
      {"", R"({"action": "mirror_notification", "alias": "", "description": "", "title": ""})", "", "App: \n"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    quorlin::platform::clear_recorded_native_events();
    EXPECT_EQ(request("/mirror_notification", cases[i].body, "10.0.0.7"), kSuccess);
    EXPECT_EQ(quorlin::platform::recorded_native_events(), std::vector<std::string>{cases[i].event});
    const std::vector<QDBusMessage> calls = notifications.wait_for_calls(i + 1);
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].arguments().value(3).toString(), cases[i].summary);
    EXPECT_EQ(calls[i].arguments().value(4).toString(), cases[i].text);
  }
}

}  // namespace
