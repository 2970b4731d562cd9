/*
 * Drives the hotspot requests through request() and checks their replies, and for the password
 * also what the store holds. The two helpers look at one password from both ends: one takes it
 * from the reply, the other reads the salt straight from the config table. A test can then
 * recompute the hash itself and compare.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "store/config.h"
#include "store/settings.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::api::request;

std::string password() {
  const quorlin::Json reply = json::parse(request("/get_hotspot_password", "{}", "from_ui"));
  EXPECT_EQ(json::get_string(reply, "status"), "success");
  return json::get_string(reply, "password");
}

std::string stored_salt() {
  return store_test::single("select config_value from config where config_key = 'hotspot_password_salt'");
}

class HotspotApiTest : public peer_test::PeerTest {};

TEST_F(HotspotApiTest, HotspotOperationsReportThatThisPlatformHasNone) {
  for (const char* path : {"/start_hotspot", "/stop_hotspot"}) {
    EXPECT_EQ(request(path, "{}", "from_ui"), R"({"activated": false, "status": "success"})") << path;
  }
  for (const char* path : {"/scan_wifi", "/join_zelk_network"}) {
    EXPECT_EQ(request(path, R"({"bssid": "00:11:22:33:44:55"})", "from_ui"), R"({"status": "success"})") << path;
  }
  EXPECT_TRUE(quorlin::platform::recorded_native_events().empty());
}

TEST_F(HotspotApiTest, PasswordFollowsTheAliasButNotItsSpaces) {
  quorlin::settings::set_alias("Brave Otter");
  const std::string first = password();
  EXPECT_THAT(first, testing::MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(password(), first);

  // Both spellings give the network name ZelkWiFi-BraveOtter, so the hash input and with it the
  // password stay the same.
  quorlin::settings::set_alias("BraveOtter");
  EXPECT_EQ(password(), first);

  quorlin::settings::set_alias("Calm Heron");
  EXPECT_NE(password(), first);
}

TEST_F(HotspotApiTest, SaltIsRandomPerDeviceKeptAndNeverShown) {
  quorlin::settings::set_alias("Brave Otter");
  testing::internal::CaptureStdout();
  const std::string derived = password();
  const std::string log = testing::internal::GetCapturedStdout();

  const std::string salt = stored_salt();
  EXPECT_THAT(salt, testing::MatchesRegex("[0-9a-z]{14}"));
  // The password is the first 8 hex digits of the hash over the prefix, the alias without its
  // spaces and the stored salt, in that order.
  EXPECT_EQ(derived, quorlin::string_utils::hash("ZelkWiFi-BraveOtter" + salt).substr(0, 8));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(salt)));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr(derived)));

  // A provisioned salt is used as it is.
  quorlin::database::set_config("hotspot_password_salt", "sharedsalt0001", true);
  EXPECT_EQ(password(),
            quorlin::string_utils::hash("ZelkWiFi-BraveOtter" + std::string("sharedsalt0001")).substr(0, 8));

  // Another device (a fresh store) makes a salt of its own.
  TearDown();
  // Called by hand to get a new store within one test; the pair leaves the fixture set up, as its
  // own TearDown still follows.
  SetUp();
  quorlin::settings::set_alias("Brave Otter");
  // Called for the salt it leaves in the store; the reply itself is not needed.
  password();
  const std::string other = stored_salt();
  EXPECT_THAT(other, testing::MatchesRegex("[0-9a-z]{14}"));
  EXPECT_NE(other, salt);
  EXPECT_NE(other, "sharedsalt0001");
}

}  // namespace
