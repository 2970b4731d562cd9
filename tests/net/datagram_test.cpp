/*
 * Checks the text a device announces itself with: three fields joined by "|". Two tests set an
 * alias, build the datagram from the stored settings and the platform's description, then parse it
 * back. The last one gives the parser hand-written texts, so it depends on nothing the builder
 * does.
 */
#include "net/datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "store/config.h"
#include "store/settings.h"
#include "store/store_fixture.h"

namespace {

namespace datagram_utils = quorlin::datagram_utils;
namespace settings = quorlin::settings;
using store_test::StoreTest;

TEST_F(StoreTest, TheDatagramCarriesIdDescriptionAndAlias) {
  settings::set_alias("Kitchen laptop");
  const std::string datagram = datagram_utils::get_device_datagram();
  EXPECT_EQ(datagram, settings::get_deviceid() + "|" + quorlin::platform::human_readable_sysinfo() +
                          "|Kitchen laptop");

  std::string id, sysinfo, alias;
  ASSERT_TRUE(datagram_utils::parse_device_datagram(datagram, id, sysinfo, alias));
  EXPECT_EQ(id, settings::get_deviceid());
  EXPECT_EQ(sysinfo, quorlin::platform::human_readable_sysinfo());
  EXPECT_EQ(alias, settings::get_alias());
}

TEST_F(StoreTest, ASeparatorInTheAliasKeepsTheDeviceReadable) {
  settings::set_alias("Me | You");
  const std::string datagram = datagram_utils::get_device_datagram();
  std::string id, sysinfo, alias;
  ASSERT_TRUE(datagram_utils::parse_device_datagram(datagram, id, sysinfo, alias));
  // The bytes are U+00A6, the broken bar, in UTF-8. A plain "|" here would make a fourth field,
  // and the parser refuses four.
  EXPECT_EQ(alias, "Me \xC2\xA6 You");
  EXPECT_EQ(settings::get_alias(), "Me | You");
  EXPECT_EQ(quorlin::database::get_config("alias_pro", true), "Me | You");
}

TEST_F(StoreTest, OnlyThreeFieldsWithAWellFormedIdAreAccepted) {
  const std::string peer(64, 'a');
  struct Case {
    std::string text;
    bool accepted;
    std::string sysinfo, alias;
  };
  // Fields are not trimmed and the last two may be empty, but the id must be 64 characters long,
  // and neither upper case nor a letter such as "z" passes.
  const std::vector<Case> cases = {
      {peer + "|Linux X / Y|Alice", true, "Linux X / Y", "Alice"},
      {peer + "||", true, "", ""},
      {peer + "|sys|", true, "sys", ""},
      {peer + "| sys |Alice\n", true, " sys ", "Alice\n"},
      {peer + "|sys|Alice|", false, "", ""},
      {peer + "|sys", false, "", ""},
      {"||", false, "", ""},
      {"|", false, "", ""},
      {"", false, "", ""},
      {"fake datagram", false, "", ""},
      {std::string(64, 'A') + "|sys|Alice", false, "", ""},
      {std::string(63, 'a') + "|sys|Alice", false, "", ""},
      {std::string(63, 'a') + "z|sys|Alice", false, "", ""},
  };
  for (const Case& c : cases) {
    // The markers make it visible that a refused text leaves all three outputs untouched, not
    // merely that it returns false.
    std::string id = "before", sysinfo = "before", alias = "before";
    EXPECT_EQ(datagram_utils::parse_device_datagram(c.text, id, sysinfo, alias), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(id, peer);
      EXPECT_EQ(sysinfo, c.sysinfo);
      EXPECT_EQ(alias, c.alias);
    } else {
      EXPECT_EQ(id + sysinfo + alias, "beforebeforebefore") << c.text;
    }
  }
}

}  // namespace
