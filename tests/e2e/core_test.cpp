// Two whole devices, each in a network namespace of its own with a home of its own:
// they find each other by themselves, deliver chats and files to each other, keep
// what the other could not take until it is back, and stop promptly.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devices.h"
#include "support/waiting_opener.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"

namespace {

namespace json = quorlin::json;
using e2e::eventually;
using e2e::local_post;
using e2e::peer_record;
using e2e::told_new_chat;
using quorlin::Json;
using namespace std::chrono_literals;

const std::string kAddressA = "10.200.0.1";
const std::string kAddressB = "10.200.0.2";
// A stop well within this is prompt; the bound only tells a stuck stop from a slow one.
constexpr auto kStopBound = 1s;

// Whether the device told its page exactly this event.
bool raised(e2e::Device& device, const Json& event) { return device.printed("event " + json::dump(event)); }

Json sent_event(const std::string& chat_id) { return Json{{"action", "mark_chat_as_sent"}, {"id", chat_id}}; }




std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return quorlin::string_utils::hash(std::string(std::istreambuf_iterator<char>(in), {}));
}

class CoreEndToEnd : public e2e::NamespaceTest {
 protected:
  // Each device has the other in its session table at the other's address.
  static bool connected(e2e::Device& a, e2e::Device& b) {
    return a.command("session " + b.id()) == kAddressB && b.command("session " + a.id()) == kAddressA;
  }

  // SIGTERM ends the device promptly, with every core thread joined.
  static void stop_promptly(e2e::Device& device) {
    EXPECT_EQ(device.stop(kStopBound), 0) << "device " << device.id();
    EXPECT_TRUE(device.printed("core stopped")) << "device " << device.id();
  }
};

TEST_F(CoreEndToEnd, PeersFindEachOtherByBroadcastAndAfterARestartAtTheirOldAddresses) {
  const std::string home_a = home("a"), home_b = home("b");
  std::string id_a, id_b;
  {
    // First start: nothing is stored yet, so only the datagrams can bring them together.
    e2e::Device a(pair_->a(), home_a), b(pair_->b(), home_b);
    id_a = a.start();
    id_b = b.start();
    ASSERT_FALSE(id_a.empty());
    ASSERT_FALSE(id_b.empty());
    EXPECT_TRUE(eventually([&] { return connected(a, b); }));
    EXPECT_TRUE(a.printed("got datagram ") && b.printed("got datagram "));
    // The record follows the confirming ping that opened the session.
    EXPECT_TRUE(eventually([&] { return json::get_string(peer_record(a, id_b), "ip") == kAddressB; }));
    stop_promptly(a);
    stop_promptly(b);
  }

  if (e2e::run_command("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft (scripts/setup installs it)";
  for (const std::string& netns : {pair_->a(), pair_->b()}) {
    ASSERT_EQ(e2e::run_command("ip netns exec " + netns +
                               " nft 'add table inet discovery_test; "
                               "add chain inet discovery_test input { type filter hook input priority 0; }; "
                               "add rule inet discovery_test input udp dport 45001 drop'"),
              0);
  }

  // Second start: no datagram gets through; each pings where it last saw the other.
  e2e::Device a(pair_->a(), home_a), b(pair_->b(), home_b);
  ASSERT_EQ(a.start(), id_a);
  ASSERT_EQ(b.start(), id_b);
  EXPECT_TRUE(eventually([&] { return connected(a, b); }));
  EXPECT_FALSE(a.printed("got datagram ") || b.printed("got datagram "));
  stop_promptly(a);
  stop_promptly(b);
}

// B starts while A runs: B's first datagram reaches A before B's peer server
// listens, so that A's check of it fails, and B's session on A begins with B's own
// ping, which names its id alone, and A's check back. By the time the session is
// there, A's store holds B's row, as B described itself when checked, and the
// certificate pinned to B; A's page, which lists peers from the store when told
// to, lists B.
TEST_F(CoreEndToEnd, ANewcomerIsRecordedAndPinnedAsItsSessionBeginsAndThePageToldOnceItIs) {
  if (!e2e::start_as_newcomer(pair_->b())) GTEST_SKIP() << "needs nft (scripts/setup installs it)";
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_EQ(a.command("follow-peers"), "following");
  ASSERT_FALSE(b.start().empty());
  ASSERT_TRUE(eventually([&] { return a.command("session " + b.id()) == kAddressB; }, 10ms));
  const std::vector<std::string> stored = e2e::stored_peer(a.home(), b.id());
  EXPECT_EQ(stored.size(), 2u) << "no row of B as its session begins";
  if (stored.size() == 2u) {
    EXPECT_EQ(stored[0], kAddressB);
    EXPECT_EQ(stored[1].size(), 64u);
    const Json who = json::parse(b.command("api /who_am_i {}"));
    const Json record = peer_record(a, b.id());
    EXPECT_EQ(json::get_string(record, "alias"), json::get_string(who, "alias"));
    EXPECT_EQ(json::get_string(record, "sys_info"), json::get_string(who, "sys_info"));
  }
  EXPECT_NE(a.command("page-peers").find(b.id() + " "), std::string::npos) << "B is not in A's page's list";
  stop_promptly(a);
  stop_promptly(b);
}

// A new name does not wait for the next hourly pass: the rename starts one.
TEST_F(CoreEndToEnd, ARenameReachesThePeerWithTheBroadcastPassItStarts) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_TRUE(eventually([&] { return connected(a, b); }));

  // B's passes after start-up are over: the one that took the monitor's first raise
  // has sent its ten rounds, so from here on only a new trigger starts a pass.
  std::size_t at = 0;
  ASSERT_FALSE(b.wait_for_line("find devices true via new broadcast addresses", 0, e2e::patience, &at).empty());
  ASSERT_FALSE(b.wait_for_line("udp broadcast pass", at, e2e::patience, &at).empty());
  for (int round = 0; round < 10; ++round) {
    ASSERT_FALSE(b.wait_for_line("broadcasting to 10.200.0.255", at + 1, e2e::patience, &at).empty())
        << "round " << round;
  }

  const std::string sys_info = json::get_string(json::parse(b.command("api /get_device_info {}")), "sys_info");
  const std::size_t renamed_at = b.line_count();
  ASSERT_EQ(b.command("api /new_settings {\"alias\": \"Renamed Heron\"}"), "{\"status\": \"success\"}");
  // A pass starts, and its datagram carries the new name to the whole network.
  EXPECT_FALSE(b.wait_for_line("udp broadcast pass", renamed_at).empty());
  EXPECT_FALSE(b.wait_for_line("sending udp udp://10.200.0.255:45001;;;" + b.id() + "|" + sys_info + "|Renamed Heron",
                               renamed_at)
                   .empty());
  EXPECT_TRUE(eventually([&] { return json::get_string(peer_record(a, b.id()), "alias") == "Renamed Heron"; }));

  stop_promptly(a);
  stop_promptly(b);
}

TEST_F(CoreEndToEnd, AChatAndAFileReachThePeerOnceAndTheFileArrivesWhole) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_TRUE(eventually([&] { return connected(a, b); }));

  const std::string chat_id = "5f0c6a52-8d1e-4c47-9b2f-3e6a1d7c9b10";
  const Json chat{{"data", "hello from A"}, {"id", chat_id}, {"receiver", b.id()}, {"sender", a.id()}, {"type", "text"}};
  EXPECT_EQ(json::get_string(json::parse(local_post(a, "/create_chat", chat)), "status"), "success");

  // A file of a few chunks whose bytes are not all alike.
  const std::string path = home("a") + "/holiday notes.bin";
  {
    std::mt19937 random(7);
    std::string bytes(300000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const std::string upload_id = quorlin::string_utils::hash("upload to B");
  const Json upload{{"files", {Json{{"filename", "holiday notes.bin"}, {"filesize", "300000"}, {"fileurl", path}}}},
                    {"id", upload_id},
                    {"receiver", b.id()},
                    {"sender", a.id()}};
  EXPECT_EQ(json::get_string(json::parse(local_post(a, "/create_upload", upload)), "status"), "success");

  EXPECT_TRUE(eventually([&] { return told_new_chat(b, chat_id) && raised(a, sent_event(chat_id)); }));
  // A hears of the file as delivered only from B's notice, once B has it whole.
  EXPECT_TRUE(eventually([&] {
    return raised(a, Json{{"action", "download_completed"}, {"chat_id", upload_id}, {"device", b.id()}});
  }));
  EXPECT_TRUE(raised(a, sent_event(upload_id)));

  const Json downloads = json::parse(b.command("api /get_new_downloads " + json::dump(Json{{"peer", a.id()}, {"start", "0"}})));
  const Json& offered = json::member(json::array_items(json::member(downloads, "downloads")).at(0), "files");
  ASSERT_EQ(json::array_items(offered).size(), 1u);
  const Json received = json::parse(
      b.command("api /info_file " + json::dump(Json{{"id", json::get_string(offered[0], "id")}, {"type", "download"}})));
  EXPECT_EQ(file_digest(json::get_string(received, "filepath")), file_digest(path));

  // Each chat reached B once: every chat B takes in adds one to A's unread count.
  EXPECT_EQ(json::get_string(peer_record(b, a.id()), "unread"), "2");

  stop_promptly(a);
  stop_promptly(b);
}

// Lines of the device that hold text.
size_t count_printed(e2e::Device& device, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : device.lines_since(0)) count += line.find(text) != std::string::npos;
  return count;
}

// A file that B took whole and then deleted arrives again, whole, when A sends it
// again; sent again while it stands whole at B, B tells A it has it and fetches nothing.
TEST_F(CoreEndToEnd, AResentFileTheReceiverDeletedArrivesAgainAndOneStillThereIsToldWithoutAFetch) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_TRUE(eventually([&] { return connected(a, b); }));

  const std::string path = home("a") + "/resent.bin";
  {
    std::mt19937 random(9);
    std::string bytes(300000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  const std::string upload_id = quorlin::string_utils::hash("resent to B");
  const Json upload{{"files", {Json{{"filename", "resent.bin"}, {"filesize", "300000"}, {"fileurl", path}}}},
                    {"id", upload_id},
                    {"receiver", b.id()},
                    {"sender", a.id()}};
  EXPECT_EQ(json::get_string(json::parse(local_post(a, "/create_upload", upload)), "status"), "success");
  // A hears B's notice; B tells its page of each file it put in place.
  const std::string told_a = "event " + json::dump(Json{{"action", "download_completed"}, {"chat_id", upload_id},
                                                         {"device", b.id()}});
  const std::string fetched_by_b =
      "event {\"action\": \"download_completed\", \"chat_id\": \"" + upload_id + "\", \"device\": \"" + a.id() + "\"";
  ASSERT_TRUE(eventually([&] { return count_printed(a, told_a) == 1; }));
  EXPECT_EQ(count_printed(b, fetched_by_b), 1u);
  const Json downloads =
      json::parse(b.command("api /get_new_downloads " + json::dump(Json{{"peer", a.id()}, {"start", "0"}})));
  const Json& offered = json::member(json::array_items(json::member(downloads, "downloads")).at(0), "files");
  ASSERT_EQ(json::array_items(offered).size(), 1u);
  const std::string received = json::get_string(
      json::parse(b.command("api /info_file " +
                            json::dump(Json{{"id", json::get_string(offered[0], "id")}, {"type", "download"}}))),
      "filepath");
  ASSERT_EQ(file_digest(received), file_digest(path));

  // Deleted at B, then sent again: B fetches it again, to the same place, whole.
  ASSERT_TRUE(std::filesystem::remove(received));
  EXPECT_EQ(json::get_string(json::parse(local_post(a, "/resend", Json{{"id", upload_id}})), "status"), "success");
  ASSERT_TRUE(eventually([&] { return count_printed(a, told_a) == 2; }));
  EXPECT_EQ(count_printed(b, fetched_by_b), 2u) << "B told A of a file it did not have";
  EXPECT_EQ(file_digest(received), file_digest(path));

  // Sent again while it stands whole: B tells A again, and fetches nothing.
  EXPECT_EQ(json::get_string(json::parse(local_post(a, "/resend", Json{{"id", upload_id}})), "status"), "success");
  ASSERT_TRUE(eventually([&] { return count_printed(a, told_a) == 3; }));
  EXPECT_EQ(count_printed(b, fetched_by_b), 2u) << "B fetched a file it had whole";
  EXPECT_EQ(file_digest(received), file_digest(path));

  stop_promptly(a);
  stop_promptly(b);
}

TEST_F(CoreEndToEnd, ChatsForAStoppedPeerWaitUntilItIsBackAndArriveOnce) {
  const std::string home_b = home("b");
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  std::string id_b;
  {
    e2e::Device b(pair_->b(), home_b);
    id_b = b.start();
    ASSERT_FALSE(id_b.empty());
    ASSERT_TRUE(eventually([&] { return connected(a, b); }));
    stop_promptly(b);
  }

  auto text_chat = [&](const std::string& id) {
    return Json{{"data", "while you were away"}, {"id", id}, {"receiver", id_b}, {"sender", a.id()}, {"type", "text"}};
  };
  const std::string first = "0b8a1c3e-61f2-4d0a-8e5b-2c9d7f4a6e01";
  const std::string second = "0b8a1c3e-61f2-4d0a-8e5b-2c9d7f4a6e02";
  local_post(a, "/create_chat", text_chat(first));
  // The attempt finds nobody: A drops B's session and tells its page.
  EXPECT_TRUE(eventually([&] {
    return raised(a, Json{{"action", "feedback_for_peer"}, {"feedback", "Disconnected"}, {"peer_id", id_b}});
  }));
  EXPECT_EQ(a.command("session " + id_b), "");
  local_post(a, "/create_chat", text_chat(second));
  EXPECT_FALSE(raised(a, sent_event(first)));

  e2e::Device b(pair_->b(), home_b);
  ASSERT_EQ(b.start(), id_b);
  EXPECT_TRUE(eventually([&] {
    return raised(a, sent_event(first)) && raised(a, sent_event(second)) && told_new_chat(b, first) &&
           told_new_chat(b, second);
  }));
  EXPECT_TRUE(eventually([&] { return json::get_string(peer_record(b, a.id()), "unread") == "2"; }));

  stop_promptly(a);
  stop_promptly(b);
}

// An item opened from the device goes to the desktop's opener as the desktop would
// start it: with no signal blocked or ignored, so that the viewer it becomes ends
// when told to, and with nothing of the device's open but the standard three (the
// device's sockets, the request that asked for the opening). A viewer ended by a
// signal is no failure to open.
TEST_F(CoreEndToEnd, AFileOpenedFromTheDeviceGetsAnOpenerWithNothingOfTheDevicesAndItsViewerEndsWhenTold) {
  const std::string seen = home("opener") + "/viewer";
  const std::string bin = test_support::write_waiting_opener(home("opener"), seen);
  e2e::Device a(pair_->a(), home("a"));
  a.set_env("PATH", bin + ":" + std::getenv("PATH"));
  ASSERT_FALSE(a.start().empty());
  // The page asks through its bridge (on the device's main thread) or through the
  // local server (on a server thread, beside the request's own connection).
  const std::vector<std::pair<std::string, std::function<std::string(const Json&)>>> ways = {
      {"bridge", [&](const Json& body) { return a.command("api /open_file " + json::dump(body)); }},
      {"local server", [&](const Json& body) { return local_post(a, "/open_file", body); }},
  };
  for (const auto& [way, open] : ways) {
    SCOPED_TRACE(way);
    const std::string item = home("a") + "/opened through the " + way + ".txt";
    std::ofstream(item) << "opened";
    std::filesystem::remove(seen);
    EXPECT_EQ(open(Json{{"file", item}}), json::dump(Json{{"status", "success"}}));
    std::string pid;
    // Once the stand-in has become the viewer: its own descriptors then are gone.
    ASSERT_TRUE(eventually([&] { return !(pid = test_support::waiting_viewer(seen)).empty(); }, 20ms));
    const std::string proc = "/proc/" + pid;
    std::map<std::string, std::string> status = test_support::process_status(pid);
    EXPECT_EQ(status["SigBlk"], "0000000000000000");
    // Of the ignored, only the C library's own two past the standard signals (its
    // start in every program sets them anew).
    EXPECT_EQ(std::stoull(status["SigIgn"], nullptr, 16) & ~0x180000000ull, 0u) << status["SigIgn"];
    const std::map<std::string, std::string> descriptors = test_support::open_descriptors(pid);
    std::set<std::string> numbers;
    for (const auto& [number, target] : descriptors) numbers.insert(number);
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"})) << testing::PrintToString(descriptors);

    // Told to end, it ends, and the device, which waits for it, tells its page nothing.
    ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
    const bool ended = eventually([&] { return !std::filesystem::exists(proc); }, 20ms);
    if (!ended) kill(std::stoi(pid), SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(eventually([&] { return a.printed("xdg-open for " + item); }, 20ms));
  }
  EXPECT_FALSE(a.printed("\"open_failed\""));
  stop_promptly(a);
}

}  // namespace
