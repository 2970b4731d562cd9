// Notifications between two devices in network namespaces of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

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

  // What A's notifications dispatcher posts to each connected device.
  const Json item{
      {"description", "line one\nline two"}, {"device_alias", "Device A"}, {"device_id", a.id()}, {"title", "Hello"}};
  EXPECT_EQ(a.command("http https://10.200.0.2:45001/api/v1/mirror_notification " + json::dump(item)),
            R"({"status": "success"})");
  const Json shown{{"action", "mirror_notification"},
                   {"alias", "Device A"},
                   {"description", "line one\nline two"},
                   {"title", "Hello"}};
  EXPECT_FALSE(b.wait_for_line("event " + json::dump(shown)).empty());

  // A peer may not raise notifications on another device.
  EXPECT_THAT(a.command(R"(http https://10.200.0.2:45001/api/v1/add_notification {"title": "x"})"),
              testing::HasSubstr("\"error_code\": \"unknown_endpoint\""));

  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
