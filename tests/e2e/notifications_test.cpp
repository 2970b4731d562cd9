// Notifications between two devices in network namespaces of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices.h"
#include "foundation/json.h"

namespace {

using quorlin::Json;
namespace json = quorlin::json;

class NotificationsEndToEnd : public e2e::NamespaceTest {};

TEST_F(NotificationsEndToEnd, APeersNotificationReachesThePageOverHttps) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());

  // B shows a notification under the name it keeps for the device that sent it.
  ASSERT_TRUE(e2e::eventually([&] { return b.command("session " + a.id()) == "10.200.0.1"; }));
  const std::string alias = json::get_string(json::parse(a.command("api /who_am_i {}")), "alias");
  ASSERT_FALSE(alias.empty());
  ASSERT_TRUE(e2e::eventually([&] {
    const Json listing = json::parse(b.command("api /get_recently_changed_devices {}"));
    for (const Json& record : json::array_items(json::member(listing, "devices"))) {
      if (json::get_string(record, "id") == a.id()) return json::get_string(record, "alias") == alias;
    }
    return false;
  }));

  // What A's notifications dispatcher posts to each connected device, with a name
  // of the sender's choosing, which B does not take.
  const Json item{
      {"description", "line one\nline two"}, {"device_alias", "Somebody Else"}, {"device_id", a.id()}, {"title", "Hello"}};
  EXPECT_EQ(a.command("http https://10.200.0.2:45001/api/v1/mirror_notification " + json::dump(item)),
            R"({"status": "success"})");
  const Json shown{{"action", "mirror_notification"},
                   {"alias", alias},
                   {"description", "line one\nline two"},
                   {"title", "Hello"}};
  EXPECT_FALSE(b.wait_for_line("event " + json::dump(shown)).empty());
  EXPECT_FALSE(b.printed(std::vector<std::string>{"event ", "Somebody Else"}));

  // A peer may not raise notifications on another device.
  EXPECT_THAT(a.command(R"(http https://10.200.0.2:45001/api/v1/add_notification {"title": "x"})"),
              testing::HasSubstr("\"error_code\": \"unknown_endpoint\""));

  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
