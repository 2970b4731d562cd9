#include "engine/online_discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fake_peers.h"
#include "engine/online_service_fixture.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "store/settings.h"
#include "support/isolated_network.h"

namespace {

namespace json = quorlin::json;
using engine_test::FakePeer;
using engine_test::RequestLog;
using engine_test::StandInService;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using quorlin::Json;
using store_test::rows;
using Strings = std::vector<std::string>;

TEST(OnlineDiscovery, ListedAddressesArePingedIPv4FirstInTheirReceivedOrderAndOnlyAsIPAddresses) {
  const struct {
    const char* local_ips;
    Strings pinged;
  } cases[] = {
      // Pieces with a dot first, byte-wise ("1" sorts before ":"), then the others.
      {"fe80::1%en0|::ffff:10.0.0.8|10.0.0.7", {"10.0.0.7", "10.0.0.8", "[fe80::1]"}},
      // The order is that of the pieces as listed, not of their normal form.
      {"fd00::5|FE80::1C2B:3AFF:FE4D:5E6F%en0", {"[fe80::1c2b:3aff:fe4d:5e6f]", "[fd00::5]"}},
      {"::FFFF:10.0.0.1|10.0.0.2", {"10.0.0.2", "10.0.0.1"}},
      {"", {}},
      {"||192.168.1.20|", {"192.168.1.20"}},
      // What is no IP address once normalised never goes into a URL.
      {"peer.example|10.0.0.9/x|10.0.0.1:80@evil|[::1]|10.0.0.2%25x|10.0.0.3", {"10.0.0.2", "10.0.0.3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quorlin::addresses_to_ping(c.local_ips), c.pinged) << c.local_ips;
}

class OnlineDiscoveryTest : public engine_test::OnlineServiceTest {
 protected:
  // Puts all addresses of a device into one text separated by "|". The devices row is later
  // compared with the fixed alias and system texts.
  static Json listed(const std::string& id, const std::string& local_ips) {
    return Json{{"device_alias", "Listed alias"}, {"device_id", id}, {"local_ips", local_ips},
                {"sys_info", "Listed system"}};
  }
};

TEST_F(OnlineDiscoveryTest, EachListedDeviceIsRecordedAtItsFirstAddressThatAnswersWithItsId) {
  const std::string own = quorlin::settings::get_deviceid();
  // A device listed with no address at all: it can be neither pinged nor recorded.
  const std::string third = std::string(63, 'c') + "3";
  RequestLog log;
  std::vector<Json> requests;
  const bool ran = test_support::in_isolated_network([&] {
    auto service = start_service();
    FakePeer moved_on("127.0.0.2", kOtherPeer, log);  // the address now belongs to another device
    FakePeer right("127.0.0.3", kPeer, log);
    FakePeer later("::1", kPeer, log);
    // Three entries point at this address: the device's own, one with a malformed id and one whose
    // id is a number. A ping for any of them would add a line to the log.
    FakePeer itself("127.0.0.4", own, log);
    ASSERT_TRUE(moved_on.ok() && right.ok() && later.ok() && itself.ok());
    service->answer(StandInService::Answer::text,
                    json::dump(Json{{"network_devices",
                                     {listed(own, "127.0.0.4"),
                                      listed(kPeer, "::1|::FFFF:127.0.0.3|127.0.0.2|peer.example"),
                                      listed("not an id", "127.0.0.4"), listed(third, ""),
                                      Json{{"device_id", 7}, {"local_ips", "127.0.0.4"}}}},
                                    {"other", "ignored"}}));
    quorlin::find_devices_online_pass();
    // Copied out here because the service is destroyed when the lambda ends.
    requests = service->discovery_requests();
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";

  ASSERT_EQ(requests.size(), 1u);
  const Json& request = requests[0];
  EXPECT_EQ(json::get_string(request, "device_id"), own);
  EXPECT_EQ(json::get_string(request, "device_alias"), quorlin::settings::get_alias());
  EXPECT_TRUE(json::member(request, "local_ips").is_array());
  for (const char* text : {"bssid", "ssid", "sys_info"}) EXPECT_TRUE(json::member(request, text).is_string()) << text;
  // The six members are the ones checked above, so an additional field sent to the service fails
  // here.
  EXPECT_EQ(request.size(), 6u);

  const std::string ping = " /api/v1/ping " + json::dump(Json{{"device_id", own}});
  // Comparing the whole log also proves the order of the pings and that no other address was
  // tried.
  EXPECT_EQ(log.all(), (Strings{"127.0.0.2" + ping, "127.0.0.3" + ping}));
  // Recorded with what the service listed, not what the ping reply said.
  EXPECT_EQ(rows("select id, alias, sysinfo, last_ip from devices"),
            (std::vector<Strings>{{kPeer, "Listed alias", "Listed system", "127.0.0.3"}}));
  EXPECT_EQ(quorlin::sessions::connected_devices(), Strings{kPeer});
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "127.0.0.3");
  // The pass announces the change once, for the one device it connected.
  EXPECT_EQ(peer_test::events_with_action("peers_updated"), 1);
}

TEST_F(OnlineDiscoveryTest, AnswersWithoutAListOfOtherDevicesEndThePassWithoutAPing) {
  const struct {
    const char* name;
    StandInService::Answer how;
    std::string text;
  } cases[] = {
      {"only the asking device", StandInService::Answer::as_service, ""},
      {"no answer", StandInService::Answer::none, ""},
      {"empty", StandInService::Answer::text, ""},
      {"not JSON", StandInService::Answer::text, "<html>busy</html>"},
      {"no list", StandInService::Answer::text, "{}"},
      {"an object for the list", StandInService::Answer::text,
       json::dump(Json{{"network_devices", {{"0", listed(kPeer, "127.0.0.3")}}}})},
      {"a list in a text", StandInService::Answer::text,
       json::dump(Json{{"network_devices", json::dump(Json::array({listed(kPeer, "127.0.0.3")}))}})},
  };
  // A peer that would answer with the listed id is running throughout, so an answer wrongly taken
  // as a list would show up as a ping in this log.
  RequestLog log;
  const bool ran = test_support::in_isolated_network([&] {
    auto service = start_service();
    FakePeer peer("127.0.0.3", kPeer, log);
    ASSERT_TRUE(peer.ok());
    for (const auto& c : cases) {
      service->answer(c.how, c.text);
      quorlin::find_devices_online_pass();
      // The reference c points into cases, so its distance from the start is the case's index. One
      // more request per case proves the pass did ask the service, and that the missing ping is
      // due to the answer.
      EXPECT_EQ(service->discovery_requests().size(), static_cast<size_t>(&c - cases + 1)) << c.name;
      EXPECT_TRUE(log.all().empty()) << c.name;
    }
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";
  EXPECT_TRUE(quorlin::sessions::connected_devices().empty());
  EXPECT_TRUE(rows("select id from devices").empty());
}

}  // namespace
