// Three hosts on one link: two devices and a third that lies about who it is, or
// devices that trade addresses. What a device believes of its peers rests on the
// certificate each showed, never on what a datagram or a request says.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "devices.h"
#include "foundation/json.h"
#include "net/connection_watch.h"

namespace {

namespace json = quorlin::json;
using e2e::eventually;
using e2e::local_post;
using e2e::told_new_chat;
using quorlin::Json;
using ::testing::HasSubstr;

const std::string kAddressA = "10.200.0.1";
const std::string kAddressB = "10.200.0.2";
const std::string kAddressC = "10.200.0.3";

Json text_chat(const std::string& id, const std::string& sender, const std::string& receiver) {
  return Json{{"data", "message " + id}, {"id", id}, {"receiver", receiver}, {"sender", sender}, {"type", "text"}};
}

// Ids in the form the page makes them, one per number.
std::string chat_id(int n) { return "7c1d3e5a-0b2f-4a6c-8d9e-00000000000" + std::to_string(n); }

class HostilePeersEndToEnd : public e2e::NamespaceTest {
 protected:
  int hosts() const override { return 3; }

  static bool at(e2e::Device& device, const e2e::Device& peer, const std::string& address) {
    return device.command("session " + peer.id()) == address;
  }

  // Moves the host in netns from one address of the link to another.
  static void readdress(const std::string& netns, const std::string& from, const std::string& to) {
    ASSERT_EQ(e2e::run_command("ip -n " + netns + " addr del " + from + "/24 dev veth0"), 0);
    ASSERT_EQ(e2e::run_command("ip -n " + netns + " addr add " + to + "/24 dev veth0"), 0);
  }
};

TEST_F(HostilePeersEndToEnd, AHostThatClaimsAnotherDevicesIdGetsNothingMeantForItAndSpeaksForNobody) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB); }));

  // Mallory answers pings in B's name and tells A, every 20 ms, that B is at her address.
  ASSERT_EQ(mallory.command("claim " + b.id()), b.id());
  std::thread spoofing([&] { mallory.command("spoof " + kAddressA + " 150 " + b.id() + "|Linux|B's alias"); });
  for (int n = 1; n <= 3; ++n) {
    EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(n), a.id(), b.id())), HasSubstr("success"));
  }
  spoofing.join();
  // And posts a chat to A as if it came from B.
  const Json forged = text_chat("forged-chat", b.id(), a.id());
  EXPECT_THAT(mallory.command("http https://" + kAddressA + ":45001/api/v1/create_chat " + json::dump(forged)),
              HasSubstr("\"error_code\": \"unknown_sender\""));

  EXPECT_TRUE(eventually([&] { return told_new_chat(b, chat_id(1)) && told_new_chat(b, chat_id(2)) &&
                                      told_new_chat(b, chat_id(3)); }));
  EXPECT_EQ(a.command("session " + b.id()), kAddressB);
  // A asked Mallory who she is, and told her nothing else.
  EXPECT_FALSE(mallory.printed({"got " + kAddressA + " /api/v1/create_chat"}));
  EXPECT_FALSE(told_new_chat(a, "forged-chat"));
  // A's record of B is B's own.
  const Json devices = json::parse(a.command("api /get_recently_changed_devices {}"));
  for (const Json& record : json::array_items(json::member(devices, "devices"))) {
    EXPECT_NE(json::get_string(record, "alias"), "B's alias");
    EXPECT_NE(json::get_string(record, "ip"), kAddressC);
  }
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(HostilePeersEndToEnd, TwoDevicesThatSwapAddressesKeepTalking) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), c(pair_->c(), home("c"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(c.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && at(a, c, kAddressC); }));

  // B and C trade addresses, as DHCP may have them do; every host forgets the
  // link-layer addresses it knew.
  readdress(pair_->b(), kAddressB, "10.200.0.9");
  readdress(pair_->c(), kAddressC, kAddressB);
  readdress(pair_->b(), "10.200.0.9", kAddressC);
  for (const std::string& netns : {pair_->a(), pair_->b(), pair_->c()}) {
    e2e::run_command("ip -n " + netns + " neigh flush all");
  }

  // Each writes to A from its new address, and A answers each where it now is.
  EXPECT_THAT(local_post(b, "/create_chat", text_chat(chat_id(1), b.id(), a.id())), HasSubstr("success"));
  EXPECT_THAT(local_post(c, "/create_chat", text_chat(chat_id(2), c.id(), a.id())), HasSubstr("success"));
  ASSERT_TRUE(eventually([&] { return told_new_chat(a, chat_id(1)) && told_new_chat(a, chat_id(2)); }));
  EXPECT_TRUE(eventually([&] { return at(a, b, kAddressC) && at(a, c, kAddressB); }));
  EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(3), a.id(), b.id())), HasSubstr("success"));
  EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(4), a.id(), c.id())), HasSubstr("success"));
  EXPECT_TRUE(eventually([&] { return told_new_chat(b, chat_id(3)) && told_new_chat(c, chat_id(4)); }));
  // Nothing went to the wrong one.
  EXPECT_FALSE(told_new_chat(c, chat_id(3)));
  EXPECT_FALSE(told_new_chat(b, chat_id(4)));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(c.stop(), 0);
}

TEST_F(HostilePeersEndToEnd, AFloodOfMadeUpDevicesLeavesAFewRecordsAndNoBacklog) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB); }));

  // Fresh ids from one address for a few seconds; Mallory answers each ping with
  // the id she sent last.
  const std::string sent = mallory.command("flood " + kAddressA + " 3");
  ASSERT_GT(std::stol(sent), 1000);

  // A chat to the real peer still arrives.
  EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(1), a.id(), b.id())), HasSubstr("success"));
  EXPECT_TRUE(eventually([&] { return told_new_chat(b, chat_id(1)); }));

  // A records a handful of the made-up devices at most, and B is still there.
  const Json devices = json::parse(a.command("api /get_recently_changed_devices {}"));
  const auto& records = json::array_items(json::member(devices, "devices"));
  EXPECT_LE(records.size(), 1u + 5u);
  EXPECT_EQ(a.command("session " + b.id()), kAddressB);
  // The wake-ups the flood caused were served by a few passes, not one each.
  EXPECT_LT(a.count("processing unsent chats"), 50);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// Slow callers from one host, hundreds of them, keep a device from answering
// nobody else.
TEST_F(HostilePeersEndToEnd, SlowCallersFromOneHostLeaveTheDeviceAnsweringOthers) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());

  std::string held;
  std::thread trickling([&] { held = mallory.command("trickle " + kAddressA + " 200 4"); });
  // Once A has closed the connections beyond the cap, the host between them asks it.
  const bool capped = eventually([&] { return a.printed("connection(s) from " + kAddressC); });
  const int answered = e2e::run_command("ip netns exec " + pair_->b() +
                                        " curl -sk --max-time 20 -X POST -d '{}' https://" + kAddressA +
                                        ":45001/api/v1/ping | grep -q remote_id");
  trickling.join();
  EXPECT_TRUE(capped);
  EXPECT_EQ(answered, 0);
  ASSERT_FALSE(held.empty());
  EXPECT_LE(std::stoul(held), quorlin::connection_watch::per_address_limit);
  EXPECT_EQ(a.stop(), 0);
}

// Datagrams of made-up devices from addresses that no host holds, thousands a second,
// sent to A alone or to the whole link (B's line too, then), take the check slots for
// as long as each address takes to prove silent; a device that starts meanwhile is
// still seen by A within moments, long before the flood ends.
struct SpoofedFloodCase {
  const char* name;
  std::string destination;
};

void PrintTo(const SpoofedFloodCase& flood, std::ostream* out) { *out << flood.name; }

class SpoofedFloodEndToEnd : public HostilePeersEndToEnd, public ::testing::WithParamInterface<SpoofedFloodCase> {};

TEST_P(SpoofedFloodEndToEnd, ADeviceThatStartsDuringTheFloodIsSeenWhileItLasts) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  // From 10.200.0.100 to .199, for far longer than the waits below.
  ASSERT_EQ(mallory.command("spoof-flood " + GetParam().destination + " 10.200.0.100 100 20000 400"), "flooding");
  // The flood has A checking addresses where nobody answers.
  ASSERT_TRUE(eventually([&] { return a.count("not confirmed at 10.200.0.1") >= 16; }));

  e2e::Device b(pair_->b(), home("b"));
  ASSERT_FALSE(b.start().empty());
  EXPECT_TRUE(eventually([&] {
    if (!at(a, b, kAddressB)) return false;
    const Json devices = json::parse(a.command("api /get_recently_changed_devices {}"));
    for (const Json& record : json::array_items(json::member(devices, "devices"))) {
      if (json::get_string(record, "id") == b.id()) return true;
    }
    return false;
  }));
  // All the while the flood went on.
  EXPECT_FALSE(mallory.printed("spoofed "));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Floods, SpoofedFloodEndToEnd,
                         ::testing::Values(SpoofedFloodCase{"ToTheDevice", kAddressA},
                                           SpoofedFloodCase{"ToTheLink", "10.200.0.255"}),
                         [](const ::testing::TestParamInfo<SpoofedFloodCase>& info) { return info.param.name; });

}  // namespace
