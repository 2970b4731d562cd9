// Three hosts on one link: two devices and a third that lies about who it is, or
// devices that trade addresses. What a device believes of its peers rests on the
// certificate each showed, never on what a datagram or a request says.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "foundation/json.h"
#include "net/connection_watch.h"
#include "support/isolated_network.h"
#include "transfer_files.h"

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

  // Starts A, B and the third host, and waits until A and B hold each other's sessions.
  static void start_met(e2e::Device& a, e2e::Device& b, e2e::Device& mallory) {
    ASSERT_FALSE(a.start().empty());
    ASSERT_FALSE(b.start().empty());
    ASSERT_FALSE(mallory.start().empty());
    ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && at(b, a, kAddressA); }));
  }

  // Gives the host in netns count more addresses of the link, prefix followed by
  // first, first + 1, ...; they are returned joined by spaces.
  static std::string more_addresses(const std::string& netns, const std::string& prefix, int first, int count,
                                    const std::string& mask) {
    std::string joined;
    for (int n = first; n < first + count; ++n) {
      const std::string address = prefix + std::to_string(n);
      const bool ipv6 = address.find(':') != std::string::npos;
      const int added =
          e2e::run_command("ip -n " + netns + " addr add " + address + mask + " dev veth0" + (ipv6 ? " nodad" : ""));
      EXPECT_EQ(added, 0) << address;
      joined += (joined.empty() ? "" : " ") + address;
    }
    return joined;
  }

  // Whether a ping from B to A's address (as it goes into a URL) is answered in a few
  // seconds: well short of what a blocked server made callers wait (until the slow
  // ones' deadlines or read timeouts), and still long for a ping on one link.
  bool ping_answered(const std::string& in_url) {
    return e2e::run_command("ip netns exec " + pair_->b() + " curl -sk --max-time 8 -X POST -d '{}' https://" +
                            in_url + ":45001/api/v1/ping | grep -q remote_id") == 0;
  }

  // Has mallory hold per_source slow callers of kind ("head", "body", "steady") from each of sources
  // against target, one of A's addresses; once A shows sign that they hold all it
  // lets them, pings from B to A's IPv4 address must be answered, every time, and
  // while_held runs. Returns what mallory's calm replies: the connections tried, and
  // those still held.
  std::string slow_callers_leave_pings_answered(e2e::Device& a, e2e::Device& mallory, const std::string& kind,
                                                const std::string& target, const std::string& sources,
                                                const std::string& sign,
                                                const std::function<void()>& while_held = [] {},
                                                const std::string& held_at_most = "", int per_source = 32) {
    EXPECT_EQ(mallory.command("slow " + kind + " " + target + " " + std::to_string(per_source) + " " + sources),
              "started");
    const bool holding = eventually([&] { return a.printed(sign); });
    int answered = 0;
    for (int n = 0; n < 3; ++n) answered += ping_answered(kAddressA);
    while_held();
    const std::string calmed = mallory.command(held_at_most.empty() ? "calm" : "calm " + held_at_most);
    EXPECT_TRUE(holding) << kind;
    EXPECT_EQ(answered, 3) << kind;
    return calmed;
  }

  // The two counts of mallory's reply to calm; 0 for a reply that has none.
  static std::size_t tried(const std::string& calmed) { return std::strtoul(calmed.c_str(), nullptr, 10); }
  static std::size_t held(const std::string& calmed) {
    const size_t space = calmed.find(' ');
    return space == std::string::npos ? 0 : std::strtoul(calmed.c_str() + space + 1, nullptr, 10);
  }

  // Slow callers of kind from 20 IPv4 addresses of mallory's, 32 from each.
  void slow_callers_from_many_addresses(const std::string& kind) {
    e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
    ASSERT_FALSE(a.start().empty());
    ASSERT_FALSE(mallory.start().empty());
    const std::string sources = more_addresses(pair_->c(), "10.200.0.", 100, 20, "/24");
    const std::string calmed =
        slow_callers_leave_pings_answered(a, mallory, kind, kAddressA, sources, "to make room for others");
    // Still holding, after the pings, far more than one address may.
    EXPECT_GT(held(calmed), quorlin::connection_watch::per_address_limit) << calmed;
    EXPECT_EQ(a.stop(), 0);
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

// Dates a stopped device's row of a peer three days back, as if it had been away
// over a weekend: longer than the store keeps the rows of devices not heard from.
void age_peer_record(const std::string& home, const std::string& peer_id) {
  const auto three_days_ago = std::chrono::system_clock::now() - std::chrono::hours(72);
  const auto stamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(three_days_ago.time_since_epoch()).count();
  SQLite::Database store(e2e::store_file(home), SQLite::OPEN_READWRITE);
  SQLite::Statement update(store, "update devices set date_updated = ? where id = ?");
  update.bind(1, static_cast<int64_t>(stamp));
  update.bind(2, peer_id);
  ASSERT_EQ(update.exec(), 1);
}

// Whether A's peer list names the peer.
bool listed(e2e::Device& a, const std::string& peer_id) { return !e2e::peer_record(a, peer_id).is_null(); }

// A device that was met once is known by its certificate in every later run: also
// when A stopped right after its first chat to B, B having started while A ran (B's
// first datagram comes before its server listens, so that A's check of it fails,
// and its session begins with its own ping, which names its id alone); and once
// the purge at start has removed the record of a device long away. A host that
// claims its id while it is away gets nothing meant for it.
struct HijackCase {
  const char* name;
  bool stopped_after_first_chat;  // else A stops once it lists B
  bool away_past_the_purge;
};

void PrintTo(const HijackCase& hijack, std::ostream* out) { *out << hijack.name; }

class RestartHijackEndToEnd : public HostilePeersEndToEnd, public ::testing::WithParamInterface<HijackCase> {};

TEST_P(RestartHijackEndToEnd, AHostClaimingAKnownDevicesIdGetsNothingAndTheDeviceEverythingOnce) {
  const bool away_past_the_purge = GetParam().away_past_the_purge;
  std::string b_id;
  {
    if (GetParam().stopped_after_first_chat && !e2e::start_as_newcomer(pair_->b())) {
      GTEST_SKIP() << "needs nft (scripts/setup installs it)";
    }
    e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
    ASSERT_FALSE(a.start().empty());
    b_id = b.start();
    ASSERT_FALSE(b_id.empty());
    if (GetParam().stopped_after_first_chat) {
      ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB); }, std::chrono::milliseconds(20)));
      EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(0), a.id(), b_id)), HasSubstr("success"));
      ASSERT_TRUE(eventually([&] { return a.printed({"event {\"action\": \"mark_chat_as_sent\"", chat_id(0)}); },
                             std::chrono::milliseconds(20)));
    } else {
      ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && at(b, a, kAddressA); }));
      // A has a record of B once it heard B describe itself.
      ASSERT_TRUE(eventually([&] { return listed(a, b_id); }));
    }
    ASSERT_EQ(a.stop(), 0);
    ASSERT_EQ(b.stop(), 0);
  }
  // From here on B is no newcomer.
  e2e::run_command("ip netns exec " + pair_->b() + " nft delete table inet newcomer 2>/dev/null");
  // A's row of B and the certificate pinned to B; the rest tells what a device
  // without them would suffer.
  const std::vector<std::string> met = e2e::stored_peer(home("a"), b_id);
  EXPECT_EQ(met.size(), 2u);
  if (met.size() == 2u) {
    EXPECT_EQ(met[0], kAddressB);
    EXPECT_EQ(met[1].size(), 64u);
  }
  if (away_past_the_purge) {
    ASSERT_NO_FATAL_FAILURE(age_peer_record(home("a"), b_id));
  }

  // While B is away, Mallory answers pings in its name and tells A that B is at her
  // address.
  e2e::Device mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_EQ(mallory.command("claim " + b_id), b_id);
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  std::atomic<bool> spoofed{false};
  std::thread spoofing([&] {
    mallory.command("spoof " + kAddressA + " 100 " + b_id + "|Linux|B's alias");
    spoofed = true;
  });
  EXPECT_THAT(local_post(a, "/create_chat", text_chat(chat_id(1), a.id(), b_id)), HasSubstr("success"));
  std::vector<e2e::offered_file> files = {{"for-b.txt", a.home() + "/for-b.txt", 3000, ""}};
  ASSERT_TRUE(e2e::make_file(files[0].path, files[0].size, 7));
  const std::string upload = e2e::upload_id("for B only");
  ASSERT_TRUE(e2e::store_upload(a, b_id, upload, files));
  bool ever_at_mallory = false;
  while (!spoofed) ever_at_mallory = ever_at_mallory || a.command("session " + b_id) == kAddressC;
  spoofing.join();
  EXPECT_TRUE(eventually([&] { return a.printed("device at " + kAddressC + " claims the id " + b_id); }));
  EXPECT_EQ(a.count("device at " + kAddressC + " claims the id"), 1);
  // A chat that Mallory writes as B is not taken as B's.
  const Json forged = text_chat("forged-chat", b_id, a.id());
  EXPECT_THAT(mallory.command("http https://" + kAddressA + ":45001/api/v1/create_chat " + json::dump(forged)),
              HasSubstr("\"error_code\": \"unknown_sender\""));
  ever_at_mallory = ever_at_mallory || a.command("session " + b_id) == kAddressC;
  // The peer list forgets a device long away all the same.
  EXPECT_EQ(listed(a, b_id), !away_past_the_purge);

  // B comes back: the chat and the offer reach it, the chat once.
  e2e::Device b(pair_->b(), home("b"));
  ASSERT_EQ(b.start(), b_id);
  EXPECT_TRUE(eventually([&] { return told_new_chat(b, chat_id(1)) && told_new_chat(b, upload); }));
  EXPECT_TRUE(eventually([&] {
    return a.printed({"event {\"action\": \"mark_chat_as_sent\"", chat_id(1)}) &&
           a.printed({"event {\"action\": \"mark_chat_as_sent\"", upload});
  }));
  int told = 0;
  for (const std::string& line : b.lines_starting_with("event {\"action\": \"new_chat\"")) {
    told += line.find("\"id\": \"" + chat_id(1) + "\"") != std::string::npos;
  }
  EXPECT_EQ(told, 1) << "new_chat events on B for the chat";
  EXPECT_EQ(a.command("session " + b_id), kAddressB);
  EXPECT_THAT(mallory.command("http https://" + kAddressA + ":45001/api/v1/create_chat " + json::dump(forged)),
              HasSubstr("\"error_code\": \"unknown_sender\""));
  ever_at_mallory = ever_at_mallory || a.command("session " + b_id) == kAddressC;
  EXPECT_FALSE(ever_at_mallory);

  // Mallory was asked who she is, and told nothing else; A believed nothing of her.
  EXPECT_FALSE(mallory.printed("got " + kAddressA + " /api/v1/create_chat"));
  EXPECT_FALSE(mallory.printed(upload));
  EXPECT_FALSE(told_new_chat(a, "forged-chat"));
  EXPECT_FALSE(a.printed(std::vector<std::string>{"event ", "B's alias"}));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(e2e::stored_peer(home("a"), b_id), met);
}

INSTANTIATE_TEST_SUITE_P(Away, RestartHijackEndToEnd,
                         ::testing::Values(HijackCase{"Briefly", false, false},
                                           HijackCase{"PastThePurge", false, true},
                                           HijackCase{"RightAfterTheFirstChat", true, false}),
                         [](const ::testing::TestParamInfo<HijackCase>& hijack) { return hijack.param.name; });

// Notices of delivered files and notifications come from a device, not from
// whoever knows an id: only B's own notice completes A's upload to B, and a
// notification shows the name A keeps for its sender.
TEST_F(HostilePeersEndToEnd, OnlyTheReceiverCompletesAnUploadAndNotificationsShowTheSendersStoredName) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && listed(a, b.id()); }));
  // A file B cannot fetch (it is gone from A), so that no notice but the test's own comes.
  std::vector<e2e::offered_file> files = {{"gone.txt", a.home() + "/gone.txt", 3000, ""}};
  const std::string upload = e2e::upload_id("completed by B only");
  ASSERT_TRUE(e2e::store_upload(a, b.id(), upload, files));
  const Json notice{{"files", Json::array({Json{{"bytes_transferred", "3000"},
                                                {"chat_id", upload},
                                                {"filesize", "3000"},
                                                {"id", files[0].id}}})}};
  auto sent_bytes = [&] {
    const std::string body = json::dump(Json{{"id", files[0].id}, {"type", "upload"}});
    return json::get_string(json::parse(a.command("api /info_file " + body)), "bytes_transferred");
  };
  const std::string completed =
      "event {\"action\": \"download_completed\", \"chat_id\": \"" + upload + "\", \"device\": \"" + b.id() + "\"}";
  const struct {
    const char* who;
    e2e::Device& caller;
    std::string reply;
    std::string handled;  // what A prints once it has handled the notice
    std::string bytes;
    int events;
  } notices[] = {
      // Asked who she is, she is not B: refused, as B's own would be until B is
      // confirmed there, so that a receiver keeps its notice.
      {"Mallory", mallory, R"({"error_code": "unknown_sender", "status": "error"})",
       "notice of 1 delivered file(s) from " + kAddressC + " comes from no device confirmed there", "0", 0},
      {"B", b, R"({"status": "success"})", completed, "3000", 1},
  };
  for (const auto& n : notices) {
    SCOPED_TRACE(n.who);
    EXPECT_EQ(n.caller.command("http https://" + kAddressA + ":45001/api/v1/completed_downloads " + json::dump(notice)),
              n.reply);
    EXPECT_TRUE(eventually([&] { return a.printed(n.handled); }));
    EXPECT_EQ(sent_bytes(), n.bytes);
    EXPECT_EQ(a.count(completed), n.events);
  }

  // A notification that Mallory writes in B's name is never shown as B's: a
  // notification shows the name A keeps for the device at the caller's address
  // (Mallory's own, met when A asked her who she is). B's own shows the name A
  // keeps for B, not the one B writes.
  const std::string alias = json::get_string(json::parse(b.command("api /who_am_i {}")), "alias");
  for (e2e::Device* sender : {&mallory, &b}) {
    const Json item{{"description", "D"}, {"device_alias", "Not " + alias}, {"device_id", b.id()},
                    {"title", sender == &b ? "from B" : "from Mallory"}};
    EXPECT_EQ(sender->command("http https://" + kAddressA + ":45001/api/v1/mirror_notification " + json::dump(item)),
              R"({"status": "success"})");
  }
  const Json shown{{"action", "mirror_notification"}, {"alias", alias}, {"description", "D"}, {"title", "from B"}};
  EXPECT_TRUE(eventually([&] { return a.printed("event " + json::dump(shown)); }));
  EXPECT_FALSE(a.printed(std::vector<std::string>{"event ", "from Mallory", "\"alias\": \"" + alias + "\""}));
  EXPECT_FALSE(a.printed(std::vector<std::string>{"event ", "Not " + alias}));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A file goes only to the device it was offered to, at its own address: a third
// host that knows the upload's and the file's ids gets nothing of it, and the
// receiver gets it whole.
TEST_F(HostilePeersEndToEnd, AThirdHostThatKnowsTheIdsCannotDownloadAFileOfferedToAnother) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_NO_FATAL_FAILURE(start_met(a, b, mallory));
  std::vector<e2e::offered_file> files = {{"for-b.txt", a.home() + "/for-b.txt", 0, ""}};
  std::string contents;
  for (int n = 0; n < 200; ++n) contents += "meant for B alone " + std::to_string(n) + ". ";
  std::ofstream(files[0].path) << contents;
  files[0].size = contents.size();
  const std::string upload = e2e::upload_id("for B alone");
  auto mallory_asks = [&] {
    const Json asked{{"chat_id", upload}, {"file_id", files[0].id}, {"offset", "0"}};
    return mallory.command("http https://" + kAddressA + ":45001/download/v1 " + json::dump(asked));
  };
  ASSERT_TRUE(e2e::store_upload(a, b.id(), upload, files));
  EXPECT_TRUE(mallory_asks().empty());
  const Json arrived = e2e::completion_of(b, a.id(), upload, files[0].id);
  ASSERT_FALSE(arrived.is_null());
  EXPECT_EQ(e2e::sha256_of_file(json::get_string(arrived, "filepath")), e2e::sha256_of_file(files[0].path));
  EXPECT_TRUE(mallory_asks().empty());
  EXPECT_TRUE(a.printed("file " + files[0].id + " not served to " + kAddressC));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A host with many addresses fills every connection of A's with requests whose
// answer waits on a ping back to it, which it answers only after 28 s: each such
// request waits a moment and is refused as unconfirmed, and B's pings are answered
// all the while.
TEST_F(HostilePeersEndToEnd, RequestsWaitingOnSlowPingBacksLeaveTheDeviceAnsweringOthers) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_EQ(mallory.command("claim nobody"), "nobody");
  ASSERT_EQ(mallory.command("delay-pings 28"), "28");
  std::string sources = more_addresses(pair_->c(), "10.200.0.", 100, 16, "/24");
  std::replace(sources.begin(), sources.end(), ' ', ',');
  // From a device that A has never met, so that A asks each address who is there.
  const Json chat = text_chat(chat_id(1), std::string(64, '5'), a.id());
  ASSERT_EQ(mallory.command("hold /api/v1/create_chat " + kAddressA + " 32 " + sources + " " + json::dump(chat),
                            e2e::long_patience),
            "started");
  // Once about as many of them were refused as unconfirmed as A has connections, the
  // next ones hold every connection as those did.
  EXPECT_TRUE(eventually([&] { return a.count("does not come from its sender " + std::string(64, '5')) >= 480; },
                         std::chrono::milliseconds(200), e2e::long_patience));
  int answered = 0;
  for (int n = 0; n < 3; ++n) answered += ping_answered(kAddressA);
  mallory.command("calm");
  EXPECT_EQ(answered, 3);
  EXPECT_FALSE(told_new_chat(a, chat_id(1)));
  EXPECT_EQ(a.stop(), 0);
}

// Notices of delivered files from a host that answers its ping back slowly wait
// no longer than a moment each, and hold up no other device's notice.
TEST_F(HostilePeersEndToEnd, NoticesFromAHostThatAnswersItsPingBackSlowlyDelayNoOtherDevicesNotice) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB); }));
  // Files B cannot fetch (they are gone from A), so that no notice but the test's own comes.
  std::vector<e2e::offered_file> files = {{"gone-1.txt", a.home() + "/gone-1.txt", 3000, ""},
                                          {"gone-2.txt", a.home() + "/gone-2.txt", 3000, ""}};
  const std::string upload = e2e::upload_id("noticed late");
  ASSERT_TRUE(e2e::store_upload(a, b.id(), upload, files));
  auto notice_of = [&](const e2e::offered_file& file) {
    return "http https://" + kAddressA + ":45001/api/v1/completed_downloads " +
           json::dump(Json{{"files", Json::array({Json{{"bytes_transferred", "3000"},
                                                       {"chat_id", upload},
                                                       {"filesize", "3000"},
                                                       {"id", file.id}}})}});
  };
  ASSERT_EQ(mallory.command("claim nobody"), "nobody");
  ASSERT_EQ(mallory.command("delay-pings 25"), "25");
  // Mallory's notices go one after another, each waiting its moment; B's goes while
  // they still come, and is recorded before the last of them is refused.
  constexpr int kSlowNotices = 5;
  std::atomic<int> refused{0};
  std::thread slow([&] {
    for (int n = 0; n < kSlowNotices; ++n) {
      EXPECT_THAT(mallory.command(notice_of(files[0])), HasSubstr("unknown_sender"));
      ++refused;
    }
  });
  const bool asked = eventually([&] { return mallory.printed("got " + kAddressA + " /api/v1/ping"); });
  const std::string b_reply = asked ? b.command(notice_of(files[1])) : "";
  const std::string completed =
      "event {\"action\": \"download_completed\", \"chat_id\": \"" + upload + "\", \"device\": \"" + b.id() + "\"}";
  const bool recorded = asked && eventually([&] { return a.printed(completed); });
  const int refused_by_then = refused;
  slow.join();
  EXPECT_TRUE(asked);
  EXPECT_EQ(b_reply, R"({"status": "success"})");
  EXPECT_TRUE(recorded);
  EXPECT_LT(refused_by_then, kSlowNotices);
  EXPECT_EQ(refused, kSlowNotices);
  EXPECT_EQ(a.count(completed), 1);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// The resident memory of the device running in netns, in kB; 0 when it cannot be read.
long resident_kb(const std::string& netns) {
  std::string pids;
  if (FILE* listing = popen(("ip netns pids " + netns).c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, listing)) pids += line;
    pclose(listing);
  }
  std::ifstream status("/proc/" + std::to_string(std::atol(pids.c_str())) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A known peer that posts notices of delivered files far longer than any receiver
// writes, one after another, gets each refused, and leaves the device's memory
// about where it was.
TEST_F(HostilePeersEndToEnd, ABurstOfHugeNoticesIsRefusedAndLeavesMemoryWhereItWas) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  // Under the address sanitizer, freed blocks wait in its quarantine (up to 256 MB)
  // before they can go back: without it the resident size shows what the device
  // holds, not what the sanitizer keeps. Other builds ignore the variable.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  a.set_env("ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") +
                                " quarantine_size_mb=0 thread_local_quarantine_size_kb=0");
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  mallory.command("spoof " + kAddressA + " 5 " + mallory.id() + "|Linux|Mallory");
  ASSERT_TRUE(eventually([&] { return at(a, mallory, kAddressC); }));
  Json::array_t entries;
  for (int n = 0; n < 100000; ++n) {
    entries.push_back(Json{{"bytes_transferred", "1"}, {"chat_id", "c"}, {"filesize", "1"},
                           {"id", std::to_string(1000000000 + n) + std::string(54, 'e')}});
  }
  const std::string notice =
      "http https://" + kAddressA + ":45001/api/v1/completed_downloads " + json::dump(Json{{"files", entries}});
  entries.clear();
  const long before = resident_kb(pair_->a());
  ASSERT_GT(before, 0);
  ASSERT_LT(notice.size(), 16u * 1024 * 1024);  // the most a request may carry
  int refused = 0;
  std::string reply;
  for (int n = 0; n < 25; ++n) {
    reply = mallory.command(notice);
    refused += reply.find("too_many_files") != std::string::npos;
  }
  EXPECT_EQ(refused, 25) << reply;
  // Each notice was some 14 MB of text: the device holds none of them afterwards.
  const long after = resident_kb(pair_->a());
  EXPECT_LT(after, before + 64 * 1024) << before << " kB before, " << after << " kB after";
  EXPECT_EQ(a.stop(), 0);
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

// A peer that A knows and trusts still cannot make it store an offer larger than a
// sender's post or a chat of any length: both get error replies and leave nothing.
TEST_F(HostilePeersEndToEnd, AnOversizedOfferOrChatOfAPeerIsRefusedAndStoresNothing) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  // Mallory announces herself under her own id, so A pins her certificate and takes her chats.
  mallory.command("spoof " + kAddressA + " 5 " + mallory.id() + "|Linux|Mallory");
  ASSERT_TRUE(eventually([&] { return at(a, mallory, kAddressC); }));
  auto post = [&](const Json& chat) {
    return mallory.command("http https://" + kAddressA + ":45001/api/v1/create_chat " + json::dump(chat));
  };
  Json short_chat = text_chat(chat_id(1), mallory.id(), a.id());
  EXPECT_THAT(post(short_chat), HasSubstr("success"));
  ASSERT_TRUE(eventually([&] { return told_new_chat(a, chat_id(1)); }));

  Json::array_t entries;
  for (int i = 0; i < 1001; ++i) {
    entries.push_back(Json{{"filename", "unasked-" + std::to_string(i) + ".txt"}, {"filesize", "1"},
                           {"id", "unasked-" + std::to_string(i)}});
  }
  const Json offer{{"data", Json{{"files", entries}}}, {"id", chat_id(2)}, {"receiver", a.id()},
                   {"sender", mallory.id()}, {"type", "download"}};
  EXPECT_EQ(post(offer), json::dump(Json{{"error_code", "too_many_files"}, {"id", chat_id(2)}, {"status", "error"}}));
  Json long_chat = text_chat(chat_id(3), mallory.id(), a.id());
  long_chat["data"] = std::string(70 * 1024, 'x');
  EXPECT_EQ(post(long_chat), json::dump(Json{{"error_code", "chat_too_long"}, {"id", chat_id(3)}, {"status", "error"}}));

  // A third chat after them arrives, so anything of the two would have been stored by now.
  EXPECT_THAT(post(text_chat(chat_id(4), mallory.id(), a.id())), HasSubstr("success"));
  ASSERT_TRUE(eventually([&] { return told_new_chat(a, chat_id(4)); }));
  EXPECT_FALSE(told_new_chat(a, chat_id(2)));
  EXPECT_FALSE(told_new_chat(a, chat_id(3)));
  const Json downloads = json::parse(
      a.command("api /get_new_downloads " + json::dump(Json{{"peer", mallory.id()}, {"start", "0"}})));
  EXPECT_TRUE(json::array_items(json::member(downloads, "downloads")).empty()) << json::dump(downloads);
  EXPECT_FALSE(mallory.printed({"got " + kAddressA + " /download/v1"}));
  const Json chats = json::parse(a.command("api /get_chats_for_peer " +
                                           json::dump(Json{{"peer", mallory.id()}, {"start", "0"}})));
  const std::string listed = json::dump(chats);
  EXPECT_NE(listed.find(chat_id(4)), std::string::npos) << listed.substr(0, 2000);
  EXPECT_EQ(listed.find(chat_id(2)), std::string::npos);
  EXPECT_EQ(listed.find(chat_id(3)), std::string::npos);
  EXPECT_EQ(a.stop(), 0);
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

// Slow callers from many addresses of one host, more of them than the device has
// connections for: a ping from another host is answered while they hold all they
// can, as A closes the oldest of them for newcomers.
TEST_F(HostilePeersEndToEnd, SlowBodiesFromManyAddressesLeaveTheDeviceAnsweringOthers) {
  slow_callers_from_many_addresses("body");
}

TEST_F(HostilePeersEndToEnd, SlowHandshakesFromManyAddressesLeaveTheDeviceAnsweringOthers) {
  slow_callers_from_many_addresses("head");
}

// One host with 20 IPv6 addresses of one network is one caller to count, and keeps
// none of the other hosts of that network out.
TEST_F(HostilePeersEndToEnd, SlowCallersFromManyIpv6AddressesOfOneNetworkCountAsOneAndLeaveItsOtherHostsIn) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  const std::string sources = more_addresses(pair_->c(), "fd00:200::1:", 10, 20, "/64");
  // B shares that network. Mallory's newcomers close her oldest connections there,
  // and B's own may go that way before its request is in when she makes them fast
  // enough: B gets in, if not always at the first try.
  bool b_over_ipv6 = false;
  const std::string calmed = slow_callers_leave_pings_answered(
      a, mallory, "body", "fd00:200::1", sources, "connection(s) from [fd00:200::]/64", [&] {
        for (int n = 0; n < 10 && !b_over_ipv6; ++n) b_over_ipv6 = ping_answered("[fd00:200::1]");
      },
      std::to_string(quorlin::connection_watch::per_address_limit));
  EXPECT_TRUE(b_over_ipv6);
  // Far more were tried than one address may hold.
  EXPECT_GT(tried(calmed), 2 * quorlin::connection_watch::per_address_limit) << calmed;
  EXPECT_LE(held(calmed), quorlin::connection_watch::per_address_limit) << calmed;
  EXPECT_EQ(a.stop(), 0);
}

// A third host that A offered a large file reads it slowly from 16 connections, and
// then sends slow bodies at a steady 1.3 kB/s, above the minimum rate, two from each
// of 260 addresses of its: more than A has places for, and no address holds a
// crowd. For each newcomer A closes the connection that has moved the least for the
// longest, whatever its address holds and whether its request is in hand, so B's
// pings and chats are answered all the while, and the host keeps most of what it holds.
TEST_F(HostilePeersEndToEnd, SteadySlowBodiesTwoFromEachOfManyAddressesLeaveTheDeviceAnsweringOthers) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_NO_FATAL_FAILURE(start_met(a, b, mallory));
  std::vector<e2e::offered_file> files = {{"large.bin", a.home() + "/large.bin", 256u << 20, ""}};
  std::ofstream(files[0].path).close();
  std::filesystem::resize_file(files[0].path, files[0].size);
  const std::string upload = e2e::upload_id("read slowly");
  ASSERT_TRUE(e2e::store_upload(a, mallory.id(), upload, files));
  const Json asked{{"chat_id", upload}, {"file_id", files[0].id}, {"offset", "0"}};
  ASSERT_EQ(mallory.command("read-slowly " + kAddressA + " 16 " + kAddressC + " " + json::dump(asked)), "started");
  ASSERT_TRUE(eventually([&] { return a.printed({"update_bytes_transferred", files[0].id}); }));
  // Addresses outside the link's own /24, which A reaches over the same cable.
  ASSERT_EQ(e2e::run_command("ip -n " + pair_->a() + " route add 10.200.0.0/16 dev veth0"), 0);
  const std::string sources =
      more_addresses(pair_->c(), "10.200.1.", 1, 254, "/16") + " " + more_addresses(pair_->c(), "10.200.2.", 1, 6, "/16");
  bool chat_arrived = false;
  const std::string calmed = slow_callers_leave_pings_answered(
      a, mallory, "steady", kAddressA, sources, "to make room for others",
      [&] {
        EXPECT_THAT(local_post(b, "/create_chat", text_chat(chat_id(7), b.id(), a.id())), HasSubstr("success"));
        chat_arrived = eventually([&] { return told_new_chat(a, chat_id(7)); });
      },
      "", 2);
  EXPECT_TRUE(chat_arrived);
  EXPECT_GT(held(calmed), 400u) << calmed;
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A third host, a device that A knows, posts offers of 1000 files each from 32
// connections, one after another as fast as A answers. Its offers take their turns
// with a few places, and the rest are refused as busy at once: each chat of
// B's is answered success and stored after at most a few of the host's offers,
// never behind the host's whole crowd.
TEST_F(HostilePeersEndToEnd, AThirdHostFloodingOffersKeepsNoOtherDevicesChatWaiting) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_NO_FATAL_FAILURE(start_met(a, b, mallory));
  Json files = Json::array();
  for (int n = 0; n < 1000; ++n) {
    files.push_back(
        Json{{"filename", "file-" + std::to_string(n) + ".txt"}, {"filesize", "1000"}, {"id", "#N#-" + std::to_string(n)}});
  }
  const Json offer{{"data", Json{{"files", files}}},
                   {"id", "offer-#N#"},
                   {"receiver", a.id()},
                   {"sender", mallory.id()},
                   {"type", "download"}};
  ASSERT_EQ(mallory.command("hold /api/v1/create_chat " + kAddressA + " 32 " + kAddressC + " " + json::dump(offer)),
            "started");
  const std::string stored_offer = R"("id": "offer-)";
  const std::string new_chat = R"(event {"action": "new_chat")";
  ASSERT_TRUE(eventually([&] { return a.printed({new_chat, stored_offer}); }));
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    const std::string id = chat_id(10 + n);
    const size_t from = a.line_count();
    const std::string reply = b.command("http https://" + kAddressA + ":45001/api/v1/create_chat " +
                                        json::dump(text_chat(id, b.id(), a.id())));
    EXPECT_EQ(json::get_string(json::parse(reply), "status"), "success") << reply;
    ASSERT_TRUE(eventually([&] { return told_new_chat(a, id); }));
    // Offers stored after B's chat was posted and before it was stored: the one
    // being stored then, the host's next in turn, and one that came in meanwhile.
    int offers_before = 0;
    for (const std::string& line : a.lines_since(from)) {
      if (line.find(new_chat) != 0) continue;
      if (line.find("\"id\": \"" + id + "\"") != std::string::npos) break;
      offers_before += line.find(stored_offer) != std::string::npos;
    }
    EXPECT_LE(offers_before, 3);
  }
  // The host was told busy for what found its places taken.
  EXPECT_TRUE(a.printed("chat(s) as busy"));
  mallory.command("calm");
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A third host confirms 8 ids, one at each of 8 IPv6 addresses of its network, and
// has 20 files of each queued at A, each holding one of A's lanes for a second
// before it is refused. B's one small file, offered then, arrives within seconds:
// the senders take turns for the lanes and the host's ids count as one sender, so
// B's file waits at most one of the host's files. The host's ids take their turns
// among themselves: its next 8 files come from its 8 ids.
TEST_F(HostilePeersEndToEnd, ASendersOneFileArrivesWithinATurnOfAHostWithManyIdsAndFilesQueued) {
  // Homes of an earlier run (--gtest_repeat) would hold B's file as received already.
  for (const char* name : {"a", "b", "c"}) std::filesystem::remove_all(home(name));
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_NO_FATAL_FAILURE(start_met(a, b, mallory));
  constexpr int kIds = 8, kFiles = 20;
  const std::string sources = more_addresses(pair_->c(), "fd00:200::1:", 10, kIds, "/64");
  ASSERT_EQ(mallory.command("slow-downloads 1000"), "1000");
  std::istringstream source_list(sources);
  for (int i = 0; i < kIds; ++i) {
    std::string source;
    source_list >> source;
    const std::string id = std::string(62, 'd') + "1" + std::to_string(i);
    ASSERT_EQ(mallory.command("claim-at " + source + " " + id), id);
    Json files = Json::array();
    for (int n = 0; n < kFiles; ++n) {
      const std::string file = "m" + std::to_string(i) + "-" + std::to_string(n);
      files.push_back(Json{{"filename", file + ".txt"}, {"filesize", "1000"}, {"id", file}});
    }
    const Json offer{{"data", Json{{"files", files}}}, {"id", "offer-" + std::to_string(i)}, {"receiver", a.id()},
                     {"sender", id}, {"type", "download"}};
    EXPECT_THAT(mallory.command("post-from " + source + " /api/v1/create_chat fd00:200::1 " + json::dump(offer)),
                HasSubstr("success"))
        << source;
  }
  for (int i = 0; i < kIds; ++i) {
    const std::string offer = "offer-" + std::to_string(i);
    ASSERT_TRUE(eventually([&] { return a.printed({R"(event {"action": "new_chat")", offer}); }));
  }
  // The file ids of the host's download requests from line from on, in the order they came.
  const auto asked_of_host = [&](size_t from) {
    std::vector<std::string> asked;
    for (const std::string& line : mallory.lines_since(from)) {
      if (line.find(" /download/v1 ") == std::string::npos) continue;
      asked.push_back(json::get_string(json::parse(line.substr(line.find('{'))), "file_id"));
    }
    return asked;
  };
  const size_t all_offered = mallory.line_count();
  ASSERT_TRUE(eventually([&] { return asked_of_host(all_offered).size() >= 2; }));

  std::vector<e2e::offered_file> files = {{"small.txt", b.home() + "/small.txt", 40, ""}};
  ASSERT_TRUE(e2e::make_file(files[0].path, files[0].size, 41));
  const std::string upload = e2e::upload_id("one small file");
  const auto offered = std::chrono::steady_clock::now();
  EXPECT_THAT(e2e::offer_files(b, a.id(), kAddressA, upload, files), HasSubstr("success"));
  const Json arrived = e2e::completion_of(a, b.id(), upload, files[0].id);
  const auto waited = std::chrono::steady_clock::now() - offered;
  ASSERT_FALSE(arrived.is_null()) << "B's file did not arrive in time";
  EXPECT_EQ(e2e::sha256_of_file(json::get_string(arrived, "filepath")), e2e::sha256_of_file(files[0].path));
  EXPECT_LE(waited, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";

  // The host's next files once all its offers were in: one from each of its ids (the
  // first may have been handed before the last offer came).
  ASSERT_TRUE(eventually([&] { return asked_of_host(all_offered).size() >= static_cast<size_t>(kIds); }));
  const std::vector<std::string> asked = asked_of_host(all_offered);
  std::set<std::string> ids_asked;
  for (auto file = asked.begin(); file != asked.begin() + kIds; ++file) {
    ids_asked.insert(file->substr(0, file->find('-')));
  }
  EXPECT_GE(ids_asked.size(), static_cast<size_t>(kIds - 1)) << ::testing::PrintToString(asked);
  ASSERT_EQ(mallory.command("slow-downloads 0"), "0");
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// Each address of sources (joined by spaces) with commas between them instead.
std::string with_commas(std::string sources) {
  std::replace(sources.begin(), sources.end(), ' ', ',');
  return sources;
}

// How many of the addresses (joined by spaces) hold the session of the device id
// that the third host holds there, as A sees it.
int in_session_at(e2e::Device& a, const std::vector<std::string>& ids, const std::string& sources) {
  std::istringstream addresses(sources);
  int held = 0;
  std::size_t n = 0;
  for (std::string address; addresses >> address && n < ids.size(); ++n) {
    held += a.command("session " + ids[n]) == address;
  }
  return held;
}

// The device ids the third host holds at the addresses (joined by spaces).
std::vector<std::string> ids_at(e2e::Device& mallory, const std::string& sources) {
  std::istringstream addresses(sources);
  std::vector<std::string> ids;
  for (std::string address; addresses >> address;) ids.push_back(mallory.command("id-of " + address));
  return ids;
}

// Waits until limit after start, longer than eventually's patience so that a slow
// run still shows what it measured, for condition to hold; how long after start it
// did, or limit when it never did.
std::chrono::milliseconds time_until(const std::function<bool()>& condition, std::chrono::steady_clock::time_point start,
                                     std::chrono::seconds limit) {
  const auto taken = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  while (!condition()) {
    if (taken() > limit) return limit;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return taken();
}

// An offer of 1000 files from the third host, each post of "hold" its own, in the
// name of the id it holds at the address it posts from.
Json flood_offer(const std::string& receiver) {
  Json files = Json::array();
  for (int n = 0; n < 1000; ++n) {
    files.push_back(
        Json{{"filename", "file-" + std::to_string(n) + ".txt"}, {"filesize", "1000"}, {"id", "#N#-" + std::to_string(n)}});
  }
  return Json{{"data", Json{{"files", files}}},
              {"id", "offer-#N#"},
              {"receiver", receiver},
              {"sender", "#ID#"},
              {"type", "download"}};
}

// A third host holds a device id at each of 40 addresses of its, each confirmed by
// A, and posts offers of 1000 files in their names from two connections at each,
// again as soon as A answers. B's long chats and its offer all arrive within
// seconds while the flood goes on, whether B was met before the host's ids or only
// once they flood: hosts take turns at A's chat worker whenever their devices were
// met, and B, holding nothing there, always finds a place.
struct ManyIdsFloodCase {
  const char* name;
  bool b_met_first;
};

void PrintTo(const ManyIdsFloodCase& flood, std::ostream* out) { *out << flood.name; }

class ManyIdsFloodEndToEnd : public HostilePeersEndToEnd, public ::testing::WithParamInterface<ManyIdsFloodCase> {};

TEST_P(ManyIdsFloodEndToEnd, AHostWithManyConfirmedIdsKeepsNoOtherDevicesChatsWaiting) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  if (GetParam().b_met_first) {
    ASSERT_NO_FATAL_FAILURE(start_met(a, b, mallory));
  } else {
    ASSERT_FALSE(a.start().empty());
    ASSERT_FALSE(mallory.start().empty());
  }
  ASSERT_EQ(mallory.command("by-address"), "by address");
  const std::string sources = more_addresses(pair_->c(), "10.200.0.", 100, 40, "/24");
  const std::vector<std::string> ids = ids_at(mallory, sources);
  ASSERT_EQ(mallory.command("hold /api/v1/create_chat " + kAddressA + " 2 " + with_commas(sources) + " " +
                            json::dump(flood_offer(a.id()))),
            "started");
  // The host's ids hold their sessions, and their offers fill their places at A.
  const bool flooding = eventually([&] {
    return in_session_at(a, ids, sources) == static_cast<int>(ids.size()) && a.printed("chat(s) as busy");
  }, std::chrono::milliseconds(1000));
  if (!GetParam().b_met_first) {
    ASSERT_FALSE(b.start().empty());
    ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && at(b, a, kAddressA); }));
  }

  const auto posted = std::chrono::steady_clock::now();
  for (int n = 1; n <= 2; ++n) {
    EXPECT_THAT(local_post(b, "/create_chat", text_chat(chat_id(20 + n), b.id(), a.id())), HasSubstr("success"));
  }
  std::vector<e2e::offered_file> offered = {{"small.txt", b.home() + "/small.txt", 100, ""}};
  ASSERT_TRUE(e2e::make_file(offered[0].path, offered[0].size, 3));
  const std::string upload = e2e::upload_id("offered during the flood");
  ASSERT_TRUE(e2e::store_upload(b, a.id(), upload, offered));
  const std::chrono::milliseconds took = time_until([&] {
    return told_new_chat(a, chat_id(21)) && told_new_chat(a, chat_id(22)) && told_new_chat(a, upload);
  }, posted, std::chrono::seconds(90));
  // Still flooding all the while.
  const int still_in_session = in_session_at(a, ids, sources);
  const int refused_before = a.count("chat(s) as busy");
  const bool still_busy = eventually([&] { return a.count("chat(s) as busy") > refused_before; });
  mallory.command("calm");
  EXPECT_TRUE(flooding);
  std::cout << "B's chats and offer arrived " << took.count() << " ms after they were written" << std::endl;
  // Each waits one offer of each of the host's 40 addresses at most, B's delivery a
  // moment: a few seconds; the margin is for slow runs.
  EXPECT_LE(took, std::chrono::seconds(20)) << took.count() << " ms";
  EXPECT_EQ(still_in_session, static_cast<int>(ids.size()));
  EXPECT_TRUE(still_busy);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Meetings, ManyIdsFloodEndToEnd,
                         ::testing::Values(ManyIdsFloodCase{"DeviceMetBefore", true},
                                           ManyIdsFloodCase{"DeviceMetDuring", false}),
                         [](const ::testing::TestParamInfo<ManyIdsFloodCase>& info) { return info.param.name; });

// Four hosts whose devices A met before B post offers in bursts of a second, eight
// at a time from each, every 21 s: each is refused beyond its few places. B's chat,
// written just after a burst was refused, is stored within moments: nothing is kept
// for hosts that were refused and have nothing waiting, and B, holding nothing,
// finds a place at once.
TEST_F(HostilePeersEndToEnd, HostsMetEarlierRefusedInBurstsKeepNoLaterDevicesChatBusy) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_EQ(mallory.command("by-address"), "by address");
  const std::string sources = more_addresses(pair_->c(), "10.200.0.", 100, 4, "/24");
  const std::vector<std::string> ids = ids_at(mallory, sources);
  // A long chat in each id's name from its address: A asks each address who it is.
  ASSERT_EQ(mallory.command("hold /api/v1/create_chat " + kAddressA + " 1 " + with_commas(sources) + " " +
                            json::dump(text_chat("chat-#N#", "#ID#", a.id()))),
            "started");
  const bool in_session = eventually([&] { return in_session_at(a, ids, sources) == static_cast<int>(ids.size()); });
  mallory.command("calm");
  ASSERT_TRUE(in_session) << in_session_at(a, ids, sources) << " of " << ids.size();
  e2e::Device b(pair_->b(), home("b"));
  ASSERT_FALSE(b.start().empty());
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && at(b, a, kAddressA); }));

  const std::string refused = "chat(s) as busy";
  const std::string burst = "hold /api/v1/create_chat " + kAddressA + " 8 " + with_commas(sources) + " " +
                            json::dump(flood_offer(a.id()));
  std::atomic<bool> done{false};
  std::atomic<int> bursts_refused{0};
  std::thread bursting([&] {
    while (!done) {
      const auto began = std::chrono::steady_clock::now();
      const auto since = [&] { return std::chrono::steady_clock::now() - began; };
      const int refused_before = a.count(refused);
      EXPECT_EQ(mallory.command(burst), "started");
      // A second at least, and until A has refused some of it (a line at most every 10 s).
      while (!done && (since() < std::chrono::seconds(1) || a.count(refused) == refused_before) &&
             since() < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      mallory.command("calm");
      bursts_refused += a.count(refused) > refused_before;
      while (!done && since() < std::chrono::seconds(21)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const bool burst_refused = eventually([&] { return bursts_refused > 0; });

  const std::string id = chat_id(31);
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_THAT(local_post(b, "/create_chat", text_chat(id, b.id(), a.id())), HasSubstr("success"));
  const std::chrono::milliseconds took = time_until([&] { return told_new_chat(a, id); }, posted, std::chrono::seconds(90));
  done = true;
  bursting.join();
  EXPECT_TRUE(burst_refused);
  std::cout << "B's chat arrived " << took.count() << " ms after it was written, beside "
            << bursts_refused.load() << " refused burst(s)" << std::endl;
  // One offer of each burst host at most ahead of it: well within a second; the
  // margin is for slow runs, and far short of the bursts' 21 s.
  EXPECT_LE(took, std::chrono::seconds(10)) << took.count() << " ms";
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// A third host holds a device id at each of 200 addresses of its, each in session
// with A, then holds three steady slow bodies from each: more than A has places
// for, every one from an address in session. What A keeps for devices in session is
// bounded in all, so a new device's pings are answered all the while.
TEST_F(HostilePeersEndToEnd, AHostInSessionAtManyAddressesLeavesTheDeviceAnsweringNewcomers) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_EQ(mallory.command("by-address"), "by address");
  // Addresses outside the link's own /24, which A reaches over the same cable.
  ASSERT_EQ(e2e::run_command("ip -n " + pair_->a() + " route add 10.200.0.0/16 dev veth0"), 0);
  const std::string sources = more_addresses(pair_->c(), "10.200.1.", 1, 200, "/16");
  const std::vector<std::string> ids = ids_at(mallory, sources);
  // A short chat in each id's name from its address: A asks each address who it is.
  const Json chat = text_chat("chat-#N#", "#ID#", a.id());
  ASSERT_EQ(mallory.command("hold /api/v1/create_chat " + kAddressA + " 1 " + with_commas(sources) + " " +
                            json::dump(chat)),
            "started");
  const bool in_session = eventually([&] { return in_session_at(a, ids, sources) == static_cast<int>(ids.size()); },
                                     std::chrono::milliseconds(1000));
  mallory.command("calm");
  ASSERT_TRUE(in_session) << in_session_at(a, ids, sources) << " of " << ids.size();
  const std::string calmed = slow_callers_leave_pings_answered(
      a, mallory, "steady", kAddressA, sources, "to make room for others",
      [&] {
        int answered = 0;
        for (int n = 0; n < 5; ++n) answered += ping_answered(kAddressA);
        EXPECT_EQ(answered, 5);
      },
      "", 3);
  EXPECT_EQ(in_session_at(a, ids, sources), static_cast<int>(ids.size()));
  EXPECT_GT(held(calmed), 400u) << calmed;
  EXPECT_EQ(a.stop(), 0);
}

// A host at 40 addresses of the link pings and announces made-up devices from each,
// every address a caller over a connection, and answers every check ping only after
// 8 s: the check slots and the line fill with its addresses. A device that starts
// meanwhile, and answers at once, still has its session within 2 s of A hearing it,
// as the host's checks give their slots away within moments and its addresses,
// checked in the last minute, give way to one heard for the first time.
TEST_F(HostilePeersEndToEnd, AHostAnsweringChecksSlowlyAtManyAddressesKeepsNoNewDeviceFromItsSession) {
  e2e::Device a(pair_->a(), home("a")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  const std::string sources = more_addresses(pair_->c(), "10.200.0.", 100, 40, "/24");
  ASSERT_EQ(mallory.command("slow-pings 8"), "slow");
  ASSERT_EQ(mallory.command("announce " + kAddressA + " 300 " + sources), "announcing");
  // Every slot has held a check of one of the host's addresses, twice over.
  ASSERT_TRUE(eventually([&] { return a.count("not confirmed at 10.200.0.1") >= 16; }));

  e2e::Device b(pair_->b(), home("b"));
  ASSERT_FALSE(b.start().empty());
  // From the moment A has heard B's first datagram.
  ASSERT_FALSE(a.wait_for_line("got datagram " + b.id()).empty());
  const auto heard = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB); }, std::chrono::milliseconds(20)));
  const auto seen_after = std::chrono::steady_clock::now() - heard;
  EXPECT_LE(seen_after, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(seen_after).count() << " ms";
  EXPECT_TRUE(eventually([&] { return at(b, a, kAddressA); }));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// One datagram in B's name from B's own address, with a made-up alias, is news that
// A checks with B itself, and B's answer leaves A's record of it as it was; B's own
// rename, seen in its next datagram, is recorded as soon as B confirms it.
TEST_F(HostilePeersEndToEnd, AForgedDatagramRenamesNobodyAndADevicesOwnRenameIsSeenAfterItsCheck) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b")), mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_FALSE(mallory.start().empty());
  const Json who = json::parse(b.command("api /who_am_i {}"));
  const std::string alias = json::get_string(who, "alias"), sys_info = json::get_string(who, "sys_info");
  // The alias that A's record of B shows; "" without a record.
  auto recorded_alias = [&] { return std::string(json::get_string(e2e::peer_record(a, b.id()), "alias")); };
  ASSERT_TRUE(eventually([&] { return at(a, b, kAddressB) && recorded_alias() == alias; }))
      << a.command("session " + b.id()) << " " << recorded_alias();

  // A's list of devices is read all along: a rename that lasts a moment counts.
  bool ever_forged_alias = false;
  auto alias_now = [&] {
    const std::string now = recorded_alias();
    ever_forged_alias = ever_forged_alias || now.find("Your Bank") != std::string::npos;
    return now;
  };
  const std::string checks_of_b = kAddressA + " /ping ";
  const int checked_before = b.count(checks_of_b);
  std::atomic<bool> forged{false};
  std::thread forging([&] {
    EXPECT_EQ(mallory.command("forge " + kAddressB + " " + kAddressA + " 50 " + b.id() + "|" + sys_info +
                              "|Your Bank (official)"),
              "sent");
    forged = true;
  });
  while (!forged) alias_now();
  forging.join();
  // A asked B about it, and B's answer holds.
  EXPECT_TRUE(eventually([&] { return alias_now() == alias && b.count(checks_of_b) > checked_before; }));
  EXPECT_FALSE(ever_forged_alias);
  EXPECT_EQ(a.command("session " + b.id()), kAddressB);

  // B is renamed and says so in a datagram of its own, as its next announcement would.
  EXPECT_THAT(local_post(b, "/new_settings", Json{{"alias", "B renamed"}}), HasSubstr("success"));
  int own_socket = -1;
  ASSERT_TRUE(test_support::in_network_namespace(pair_->b(), [&] {
    own_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }));
  ASSERT_GE(own_socket, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(45001);
  inet_pton(AF_INET, kAddressA.c_str(), &to.sin_addr);
  const std::string own_datagram = b.id() + "|" + sys_info + "|B renamed";
  // Sent again on each poll, as B's announcements come again: one that comes while
  // A still checks the last news of B waits for the next.
  EXPECT_TRUE(eventually(
      [&] {
        sendto(own_socket, own_datagram.data(), own_datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return alias_now() == "B renamed";
      },
      std::chrono::milliseconds(1000)));
  close(own_socket);
  EXPECT_FALSE(ever_forged_alias);
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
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
