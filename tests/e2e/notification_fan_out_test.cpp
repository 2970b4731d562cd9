// A notification raised on one device is shown by the peers connected to it: on
// their page and on their desktop.

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QList>
#include <QVariant>

#include <string>
#include <vector>

#include "devices.h"
#include "foundation/json.h"
#include "support/fake_bus.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;

class NotificationFanOutEndToEnd : public e2e::NamespaceTest {};

TEST_F(NotificationFanOutEndToEnd, ANotificationRaisedOnADeviceIsShownByItsConnectedPeer) {
  // B shows A's notification under the name it keeps for A, which it learns as it
  // meets A: A has its name before then, from a run of its own.
  {
    e2e::Device named(pair_->a(), home("a"));
    ASSERT_FALSE(named.start().empty());
    ASSERT_EQ(named.command(R"(api /new_settings {"alias": "Device A"})"), R"({"status": "success"})");
    ASSERT_EQ(named.stop(), 0);
  }
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  // B alone reaches a desktop, the test's own, with a notification service that
  // records what it is asked to show.
  quorlin::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  std::vector<QDBusMessage> shown;
  {
    quorlin::test::BusAddresses addresses(bus.address());
    quorlin::test::FakeService notifications(bus, "org.freedesktop.Notifications");
    ASSERT_FALSE(b.start().empty());
    ASSERT_TRUE(test_support::wait_until([&] {
      return a.command("session " + b.id()) == "10.200.0.2" && b.command("session " + a.id()) == "10.200.0.1";
    }));

    EXPECT_EQ(a.command(R"(api /add_notification {"description": "from A", "title": "Hello"})"),
              R"({"status": "success"})");
    const Json event{{"action", "mirror_notification"}, {"alias", "Device A"}, {"description", "from A"},
                     {"title", "Hello"}};
    EXPECT_FALSE(b.wait_for_line("event " + json::dump(event)).empty());
    shown = notifications.wait_for_calls(1);
  }
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].member(), "Notify");
  const QList<QVariant> args = shown[0].arguments();
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[3].toString().toStdString(), "Device A");
  EXPECT_EQ(args[4].toString().toStdString(), "App: Hello\nfrom A");
  // The device that raised it shows nothing of its own.
  EXPECT_FALSE(a.printed("\"action\": \"mirror_notification\""));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
