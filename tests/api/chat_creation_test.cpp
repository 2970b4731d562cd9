#include "api/chat_creation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "api/api.h"
#include "api/chat_history.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "store/db.h"
#include "platform/platform.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/events.h"
#include "store/transfer_progress.h"
#include "store/settings.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
namespace database = quorlin::database;
using quorlin::Json;
using quorlin::api::create_chat_impl;
using quorlin::api::request;
using peer_test::events_with_action;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using test_support::wait_until;
using Rows = std::vector<std::vector<std::string>>;

const std::string kPeerAddress = "192.168.1.20";

Json chat(const std::string& id, const std::string& sender, const std::string& receiver, const std::string& type,
          const Json& data) {
  return Json{{"data", data}, {"id", id}, {"receiver", receiver}, {"sender", sender}, {"type", type}};
}

Rows stored_chat(const std::string& id) {
  return rows("select sender, receiver, type, data, sent from chats where id = '" + id + "'");
}

int chat_count() { return std::stoi(single("select count(*) from chats")); }

// The ids of the chats the page was told about, in the order it was told.
std::vector<std::string> new_chat_ids() {
  std::vector<std::string> ids;
  for (const std::string& text : quorlin::platform::recorded_native_events()) {
    const Json event = json::parse(text);
    if (json::get_string(event, "action") == "new_chat") ids.push_back(json::get_string(json::member(event, "info"), "id"));
  }
  return ids;
}

std::vector<std::string> usage_events() {
  std::vector<std::string> names;
  for (const Json& event : database::get_unsent_events(0)) {
    const std::string& name = json::get_string(event, "event");
    if (name != "new_device") names.push_back(name);
  }
  return names;
}

class ChatCreationTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    self = quorlin::settings::get_deviceid();
    database::create_device(kPeer, "Linux X", "Alice", kPeerAddress);
    quorlin::platform::clear_recorded_native_events();
  }
  std::string self;
};

TEST_F(ChatCreationTest, ChatsWithoutIdSenderOrReceiverAreRefusedWithoutTrace) {
  struct Case {
    std::string id, sender, receiver, code;
  } cases[] = {
      {"", "", "", "empty_id"},
      {"  ", kPeer, self, "empty_id"},
      {"c1", "   ", self, "empty_sender"},
      {"c1", kPeer, "", "empty_receiver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(create_chat_impl(chat(c.id, c.sender, c.receiver, "text", "hi"), "from_ui"),
              json::dump(Json{{"error_code", c.code}, {"status", "error"}}));
  }
  EXPECT_EQ(chat_count(), 0);
  EXPECT_EQ(quorlin::platform::recorded_native_events().size(), 0u);
  EXPECT_EQ(take_wake_ups(), 0);
}

TEST_F(ChatCreationTest, AChatMadeHereIsStoredUnsentShownAndHandedToDelivery) {
  struct Case {
    std::string type;
    Json data;
    std::string stored_data;
  } cases[] = {
      {"text", "hi\nthere", "hi\nthere"},
      {"note", "hi", "n-note"},  // any other type keeps its id as data
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    quorlin::platform::clear_recorded_native_events();
    const std::string id = "n-" + c.type;
    EXPECT_EQ(create_chat_impl(chat(" " + id + " ", self, kPeer, c.type, c.data), "from_ui"),
              json::dump(Json{{"id", id}, {"status", "success"}}));
    EXPECT_EQ(stored_chat(id), (Rows{{self, kPeer, c.type, c.stored_data, ""}}));
    EXPECT_EQ(new_chat_ids(), std::vector<std::string>{id});
    EXPECT_EQ(take_wake_ups(), 1);
  }
  EXPECT_EQ(usage_events(), (std::vector<std::string>{"chat", "chat"}));
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "");
}

TEST_F(ChatCreationTest, APeersChatIsStoredAsDeliveredAndTellsWhereThePeerIs) {
  EXPECT_EQ(create_chat_impl(chat("p1", kPeer, self, "text", "hi"), kPeerAddress),
            json::dump(Json{{"id", "p1"}, {"status", "success"}}));
  EXPECT_EQ(stored_chat("p1"), (Rows{{kPeer, self, "text", "hi", "1"}}));
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), kPeerAddress);
  EXPECT_EQ(single("select unread from devices where id = '" + kPeer + "'"), "1");
  EXPECT_EQ(new_chat_ids(), std::vector<std::string>{"p1"});
  EXPECT_EQ(json::get_string(json::member(json::parse(quorlin::platform::recorded_native_events().back()), "info"),
                             "sent"),
            "1");
  // Only the new session woke the delivery; a peer's chat owes nothing back.
  EXPECT_EQ(take_wake_ups(), 1);
  create_chat_impl(chat("p1b", kPeer, self, "text", "hi"), kPeerAddress);
  EXPECT_EQ(stored_chat("p1b").size(), 1u);
  EXPECT_EQ(take_wake_ups(), 0);

  // A caller tag that is no address never becomes the peer's session address.
  quorlin::sessions::unregister_session(kPeer);
  create_chat_impl(chat("p2", kPeer, self, "text", "hi"), "test");
  EXPECT_EQ(stored_chat("p2").size(), 1u);
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "");
}

TEST_F(ChatCreationTest, APeerCannotPlantUploadsOrChatsUnderFalseIdsOrForOthers) {
  struct Case {
    const char* what;
    std::string sender, receiver, type;
  } cases[] = {
      {"upload", kPeer, self, "upload"},
      {"our own id as sender", self, self, "text"},
      {"upper-case id", std::string(64, 'A'), self, "text"},
      {"short id", "abc", self, "text"},
      {"another receiver", kPeer, kOtherPeer, "text"},
  };
  const Json files = Json{{"files", Json::array({Json{{"id", "f"}, {"filename", "a"}, {"fileurl", "/etc/passwd"}}})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(create_chat_impl(chat("x", c.sender, c.receiver, c.type, files), kPeerAddress),
              json::dump(Json{{"id", "x"}, {"status", "success"}}));
  }
  EXPECT_EQ(chat_count(), 0);
  EXPECT_EQ(single("select count(*) from files_to_send"), "0");
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "");
  EXPECT_EQ(quorlin::platform::recorded_native_events().size(), 0u);
}

TEST_F(ChatCreationTest, AnOfferQueuesItsFilesAtPathsInsideTheDownloadsFolder) {
  const std::string folder = std::string(getenv("QUORLIN_TEST_ROOT")) + "/offers";
  quorlin::settings::set_downloads_folder(folder);
  quorlin::platform::clear_recorded_native_events();
  Json::array_t files;
  const char* names[] = {"a.txt", "Holiday/img.png", "../x",     "a/../../x",           "/etc/x",
                         "x/..",  "",                "tab\tname", "invoice\u202Efdp.exe"};
  for (const char* name : names) {
    files.push_back(Json{{"filename", name}, {"filesize", "10"}, {"id", std::string("id-") + name}});
  }
  create_chat_impl(chat("offer", kPeer, self, "download", Json{{"files", files}}), kPeerAddress);

  EXPECT_EQ(stored_chat("offer"), (Rows{{kPeer, self, "download", "offer", "1"}}));
  EXPECT_EQ(rows("select filename, fileurl, status from files_to_receive where download_id = 'offer' order by id"),
            (Rows{{"", "", "queued"},
                  {"../x", "", "queued"},
                  {"/etc/x", "", "queued"},
                  {"Holiday/img.png", folder + "/Holiday/img.png", "queued"},
                  {"a.txt", folder + "/a.txt", "queued"},
                  {"a/../../x", "", "queued"},
                  {"invoice_fdp.exe", folder + "/invoice_fdp.exe", "queued"},
                  {"tab_name", folder + "/tab_name", "queued"},
                  {"x/..", "", "queued"}}));
  EXPECT_EQ(new_chat_ids(), std::vector<std::string>{"offer"});
  const std::vector<Json> logged = database::get_unsent_events(0);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(json::get_string(logged.back(), "event"), "file_download");
  EXPECT_EQ(json::get_string(logged.back(), "number_of_files"), "9");
  EXPECT_EQ(json::get_string(logged.back(), "size_of_files"), "90");

  // The same offer again queues the files that failed again, and leaves a complete one
  // that stands whole at its place as it is.
  quorlin::database::change_status_files_to_receive("offer", "error");
  quorlin::database::change_status_file_to_receive("id-a.txt", "offer", "complete");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/a.txt", std::ios::binary) << std::string(10, 'a');
  create_chat_impl(chat("offer", kPeer, self, "download", Json{{"files", files}}), kPeerAddress);
  EXPECT_EQ(single("select count(*) from files_to_receive where status = 'queued'"), "8");
  EXPECT_EQ(single("select status from files_to_receive where id = 'id-a.txt'"), "complete");
}

// An offer holds at most the 1000 files a sender puts in one post, and a text chat
// at most 64 KiB: anything larger is refused with an error reply, whoever sends it,
// and nothing of it is stored. A device record keeps a short preview of the last
// message only.
TEST_F(ChatCreationTest, OversizedOffersAndChatsAreRefusedAndOnlyAPreviewIsKept) {
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  auto offer_of = [](size_t count) {
    Json::array_t files;
    for (size_t i = 0; i < count; ++i) {
      files.push_back(Json{{"filename", "f" + std::to_string(i)}, {"filesize", "1"}, {"id", "f" + std::to_string(i)}});
    }
    return Json{{"files", files}};
  };
  struct Case {
    const char* what;
    std::string id, type;
    Json data;
    std::string refused;  // the error code; "" when it is stored
  };
  const std::vector<Case> cases = {
      {"1000 files", "offer-1000", "download", offer_of(1000), ""},
      {"1001 files", "offer-1001", "download", offer_of(1001), "too_many_files"},
      {"64 KiB of text", "text-64k", "text", std::string(64 * 1024, 'x'), ""},
      {"a byte more", "text-64k1", "text", std::string(64 * 1024 + 1, 'x'), "chat_too_long"},
      {"70 KiB of another type", "note-70k", "note", std::string(70 * 1024, 'x'), "chat_too_long"},
  };
  for (const std::string& caller : {kPeerAddress, std::string("from_ui")}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " from " + caller);
      const bool peer = caller == kPeerAddress;
      const std::string id = c.id + (peer ? "" : "-ui");
      const std::string reply = request(
          "/create_chat", json::dump(chat(id, peer ? kPeer : self, peer ? self : kPeer, c.type, c.data)), caller);
      quorlin::api::wait_for_handed_over_chats();
      if (c.refused.empty()) {
        EXPECT_EQ(reply, json::dump(Json{{"id", id}, {"status", "success"}}));
        EXPECT_EQ(stored_chat(id).size(), 1u);
      } else {
        EXPECT_EQ(reply, json::dump(Json{{"error_code", c.refused}, {"id", id}, {"status", "error"}}));
        EXPECT_TRUE(stored_chat(id).empty());
        EXPECT_EQ(single("select count(*) from files_to_receive where download_id = '" + id + "'"), "0");
        EXPECT_EQ(single("select count(*) from downloads where id = '" + id + "'"), "0");
      }
    }
  }

  // 300 characters of two bytes each: the chat keeps all, the device's record 200.
  std::string message;
  for (int i = 0; i < 300; ++i) message += "\u00e9";
  request("/create_chat", json::dump(chat("long-text", kPeer, self, "text", message)), kPeerAddress);
  quorlin::api::wait_for_handed_over_chats();
  EXPECT_EQ(single("select data from chats where id = 'long-text'"), message);
  EXPECT_EQ(single("select last_message from devices where id = '" + kPeer + "'"), message.substr(0, 400));
  // A record stored whole by an earlier version is listed cut as well.
  exec_sql("update devices set last_message = (select data from chats where id = 'long-text')");
  const Json listed = json::parse(request("/get_recently_changed_devices", "{}", "from_ui"));
  bool found = false;
  for (const Json& device : json::array_items(json::member(listed, "devices"))) {
    if (json::get_string(device, "id") != kPeer) continue;
    found = true;
    EXPECT_EQ(json::get_string(device, "last_message"), message.substr(0, 400));
  }
  EXPECT_TRUE(found);
}

TEST_F(ChatCreationTest, TheReplyComesAtOnceAndRefusesAPeersChatForAnotherDevice) {
  struct Case {
    const char* what;
    std::string body, caller, reply;
  } cases[] = {
      {"not JSON", "{x", "from_ui", json::dump(Json{{"id", ""}, {"status", "success"}})},
      {"id with blanks", json::dump(chat(" s1 ", self, kPeer, "text", "hi")), "from_ui",
       json::dump(Json{{"id", " s1 "}, {"status", "success"}})},
      {"peer, for us", json::dump(chat("s2", kPeer, self, "text", "hi")), kPeerAddress,
       json::dump(Json{{"id", "s2"}, {"status", "success"}})},
      {"peer, for another", json::dump(chat("s3", kPeer, kOtherPeer, "text", "hi")), kPeerAddress,
       json::dump(Json{{"error_code", "wrong_receiver"}, {"id", "s3"}, {"status", "error"}})},
      {"peer, no receiver", json::dump(chat("s4", kPeer, "", "text", "hi")), "[fe80::1]",
       json::dump(Json{{"error_code", "wrong_receiver"}, {"id", "s4"}, {"status", "error"}})},
      {"peer, a sender not in device form", json::dump(chat("s6", "someone", self, "text", "hi")), kPeerAddress,
       json::dump(Json{{"error_code", "unknown_sender"}, {"id", "s6"}, {"status", "error"}})},
  };
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  take_wake_ups();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request("/create_chat", c.body, c.caller), c.reply);
  }
  ASSERT_TRUE(wait_until([] { return new_chat_ids().size() == 2; }));
  EXPECT_EQ(new_chat_ids(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(stored_chat("s1"), (Rows{{self, kPeer, "text", "hi", ""}}));
  EXPECT_TRUE(wait_until([] { return take_wake_ups() == 1; }));
  EXPECT_TRUE(stored_chat("s3").empty());
  EXPECT_TRUE(stored_chat("s4").empty());
  EXPECT_TRUE(stored_chat("s6").empty());
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), kPeerAddress);
}

TEST_F(ChatCreationTest, ShortChatsAreStoredBeforeTheReplyLongOnesLaterInArrivalOrder) {
  // 100 bytes or less: handled before the reply.
  const std::string small = json::dump(chat("tiny", "s", "r", "text", "hi"));
  ASSERT_LE(small.size(), 100u);
  request("/create_chat", small, "test");
  EXPECT_EQ(stored_chat("tiny"), (Rows{{"s", "r", "text", "hi", "1"}}));

  quorlin::platform::clear_recorded_native_events();
  std::vector<std::string> sent;
  for (int i = 0; i < 30; ++i) {
    sent.push_back("long-" + std::to_string(i));
    request("/create_chat", json::dump(chat(sent.back(), self, kPeer, "text", "message")), "from_ui");
  }
  ASSERT_TRUE(wait_until([] { return new_chat_ids().size() == 30; }));
  EXPECT_EQ(new_chat_ids(), sent);
  ASSERT_TRUE(wait_until([] { return chat_count() == 31; }));
  ASSERT_TRUE(wait_until([n = 0]() mutable { return (n += take_wake_ups()) == 30; }));
}

TEST_F(ChatCreationTest, WaitingForHandedOverChatsReturnsOnceEachOfThemIsStored) {
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("handed-over-" + std::to_string(i));
    request("/create_chat", json::dump(chat(sent.back(), self, kPeer, "text", std::string(200, 'x'))), "test");
  }
  quorlin::api::wait_for_handed_over_chats();
  // No polling: every one of them is in the store by now.
  for (const std::string& id : sent) EXPECT_EQ(stored_chat(id).size(), 1u) << id;
  quorlin::api::wait_for_handed_over_chats();  // nothing handed over: returns as well
  ASSERT_TRUE(wait_until([n = 0]() mutable { return (n += take_wake_ups()) == 20; }));
}

// One peer's long chats, posted faster than they are stored (the store is held, so
// the first of them cannot end), take only that peer's few places: the ones
// beyond are refused as busy at once, and its sender keeps them. Another peer's chat
// is taken all the same and stored in its turn, after at most one turn of the first
// peer's (its few short chats);
// the page's chat and upload, asked on the window's thread, are answered at once
// too. Every chat answered "success" is stored, none answered "busy" is.
TEST_F(ChatCreationTest, APeerFasterThanItsChatsAreStoredIsToldBusyAndTakesNoOtherPeersTurn) {
  const std::string other_address = "192.168.1.21";
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  quorlin::sessions::register_session(kOtherPeer, other_address);
  std::vector<std::string> accepted, refused;
  auto post = [&](const std::string& id, const std::string& sender, const std::string& caller) {
    const std::string reply =
        request("/create_chat", json::dump(chat(id, sender, self, "text", std::string(200, 'p'))), caller);
    if (reply == json::dump(Json{{"id", id}, {"status", "success"}})) {
      accepted.push_back(id);
    } else {
      EXPECT_EQ(reply, json::dump(Json{{"error_code", "busy"}, {"id", id}, {"status", "error"}}));
      refused.push_back(id);
    }
  };
  std::unique_lock<std::mutex> store(quorlin::mutex_db);
  auto peers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 7; ++i) post("from-peer-" + std::to_string(i), kPeer, kPeerAddress);
    post("from-other", kOtherPeer, other_address);
  });
  const bool peers_answered = peers.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const Json files = Json::array({Json{{"filename", "a.txt"}, {"filesize", "1"}, {"fileurl", "/a.txt"}}});
  auto page = std::async(std::launch::async, [this, &files] {
    return std::vector<std::string>{
        request("/create_chat", json::dump(chat("from-page", self, kPeer, "text", std::string(200, 'x'))), "from_ui"),
        request("/create_upload",
                json::dump(Json{{"files", files}, {"id", "page-upload"}, {"receiver", kPeer}, {"sender", self}}),
                "from_ui")};
  });
  const bool page_answered = page.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  store.unlock();
  ASSERT_TRUE(peers_answered) << "a peer waited for another peer's chats to be stored";
  EXPECT_TRUE(page_answered) << "the page waited for the peers' chats to be stored";
  EXPECT_EQ(page.get(), (std::vector<std::string>{json::dump(Json{{"id", "from-page"}, {"status", "success"}}),
                                                  json::dump(Json{{"id", "page-upload"}, {"status", "success"}})}));
  // The first of them taken and stuck, or still waiting with the next three.
  ASSERT_GE(accepted.size(), 5u);
  ASSERT_LE(accepted.size(), 6u);
  EXPECT_EQ(accepted.back(), "from-other");
  EXPECT_EQ(refused.size(), 8 - accepted.size());

  quorlin::api::wait_for_handed_over_chats();
  const std::vector<std::string> stored = new_chat_ids();
  for (const std::string& id : accepted) EXPECT_EQ(stored_chat(id).size(), 1u) << id;
  for (const std::string& id : refused) EXPECT_TRUE(stored_chat(id).empty()) << id;
  EXPECT_EQ(chat_count(), static_cast<int>(accepted.size()) + 2);
  // After the first peer's chat taken and at most its turn: the four waiting, not the
  // chats it sends again later.
  const auto other_at = std::find(stored.begin(), stored.end(), "from-other") - stored.begin();
  EXPECT_LE(other_at, 5) << ::testing::PrintToString(stored);
  EXPECT_EQ(single("select count(*) from files_to_send where upload_id = 'page-upload'"), "1");
}

// A made-up device id, one for each number.
std::string made_up_id(int n) {
  const std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), 'c') + digits;
}

// Long chats posted while the store is held, so that none of them is stored
// meanwhile. A host holding device ids at many addresses of its IPv6 /64 gets the
// share of one host; four hosts that post in bursts are turned away beyond their
// share, again and again; a crowd of eighty hosts takes a place each. B, whose device
// was met after all of them, still gets its whole share at once, and its chats are
// stored within the first round of turns. Once the line has drained and the burst
// hosts are turned away again, B's next chat is taken at once and stored within a
// round of theirs. What each was told "success"
// is stored, nothing told "busy" is.
TEST_F(ChatCreationTest, HostsTakeTurnsAndALateHostIsNeverKeptOutByOthersBacklogOrRefusals) {
  std::vector<std::string> accepted, refused;
  int posts = 0;
  // The id of the chat when it was taken, "" when it was refused as busy.
  auto post = [&](const std::string& sender, const std::string& caller) {
    const std::string id = "long-" + std::to_string(++posts);
    const std::string reply =
        request("/create_chat", json::dump(chat(id, sender, self, "text", std::string(200, 'p'))), caller);
    const bool taken = reply == json::dump(Json{{"id", id}, {"status", "success"}});
    if (!taken) {
      EXPECT_EQ(reply, json::dump(Json{{"error_code", "busy"}, {"id", id}, {"status", "error"}}));
    }
    (taken ? accepted : refused).push_back(id);
    return taken ? id : std::string();
  };
  const auto v6 = [](int n) { return "[fd00:200::1:" + std::to_string(n) + "]"; };
  const auto v4 = [](int n) { return "10.0.0." + std::to_string(n); };
  // Device ids 1-8 at addresses of one /64, 11-14 at the burst hosts, 101-180 at the
  // crowd's, and B last of all.
  for (int n = 1; n <= 8; ++n) quorlin::sessions::register_session(made_up_id(n), v6(n));
  for (int n = 11; n <= 14; ++n) quorlin::sessions::register_session(made_up_id(n), v4(n));
  for (int n = 101; n <= 180; ++n) quorlin::sessions::register_session(made_up_id(n), v4(n));
  const std::string b_address = "192.168.1.21";
  quorlin::sessions::register_session(kOtherPeer, b_address);
  // Each burst host posts six chats at once; how many were taken.
  auto bursts = [&] {
    int taken = 0;
    for (int n = 11; n <= 14; ++n) {
      for (int k = 0; k < 6; ++k) taken += !post(made_up_id(n), v4(n)).empty();
    }
    return taken;
  };
  auto position = [](const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) - ids.begin();
  };

  std::unique_lock<std::mutex> store(quorlin::mutex_db);
  // The worker takes the host's first chat and stays on it while the store is held,
  // so that what is counted below waits in the line, whenever the worker runs.
  const std::string running = post(made_up_id(1), v6(1));
  ASSERT_FALSE(running.empty());
  ASSERT_TRUE(wait_until([] { return quorlin::api::chats_waiting_for_tests() == 0; }));
  int from_network = 0;
  for (int n = 1; n <= 8; ++n) {
    from_network += !post(made_up_id(n), v6(n)).empty();
    from_network += !post(made_up_id(n), v6(n)).empty();
  }
  EXPECT_EQ(from_network, 4);  // its share, whichever of its ids posted
  EXPECT_EQ(bursts(), 16);
  for (int n = 101; n <= 180; ++n) EXPECT_FALSE(post(made_up_id(n), v4(n)).empty()) << n;
  EXPECT_EQ(bursts(), 0);  // each holds its share still
  std::vector<std::string> b_chats;
  for (int n = 0; n < 4; ++n) b_chats.push_back(post(kOtherPeer, b_address));
  for (const std::string& id : b_chats) EXPECT_FALSE(id.empty());
  EXPECT_TRUE(post(kOtherPeer, b_address).empty());  // its share is taken
  store.unlock();
  quorlin::api::wait_for_handed_over_chats();
  // The chat running, then one round of the 85 hosts ahead of B, each host's few
  // short chats in its turn (4 + 4 x 4 + 80), then all of B's in its turn.
  const std::vector<std::string> first_round = new_chat_ids();
  EXPECT_EQ(first_round.front(), running);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(position(first_round, b_chats[n]), 101 + n) << ::testing::PrintToString(first_round);
  }

  // The burst hosts are turned away beyond their share once more, while the store is
  // held again; B, holding nothing, is taken at once and waits one turn of theirs.
  quorlin::platform::clear_recorded_native_events();
  store.lock();
  const std::string held = post(made_up_id(11), v4(11));
  ASSERT_TRUE(wait_until([] { return quorlin::api::chats_waiting_for_tests() == 0; }));
  EXPECT_EQ(bursts(), 16);
  const std::string b_later = post(kOtherPeer, b_address);
  EXPECT_FALSE(b_later.empty());
  store.unlock();
  quorlin::api::wait_for_handed_over_chats();
  const std::vector<std::string> second_round = new_chat_ids();
  EXPECT_EQ(second_round.front(), held);
  EXPECT_EQ(position(second_round, b_later), 17) << ::testing::PrintToString(second_round);

  for (const std::string& id : accepted) EXPECT_EQ(stored_chat(id).size(), 1u) << id;
  for (const std::string& id : refused) EXPECT_TRUE(stored_chat(id).empty()) << id;
  EXPECT_EQ(chat_count(), static_cast<int>(accepted.size()));
}

// A peer's delivery counts "success" as delivered: a chat that is not going to be
// stored is answered as an error, so the peer keeps it.
TEST_F(ChatCreationTest, APeerIsToldOfEveryChatThatIsNotStored) {
  const Json files = Json{{"files", Json::array({Json{{"id", "f"}, {"filename", "a"}, {"filesize", "1"}}})}};
  struct Case {
    const char* what;
    Json chat;
  } cases[] = {
      {"upload", chat("u1", kPeer, self, "upload", files)},
      {"our own id as sender", chat("u2", self, self, "text", "a message long enough for the worker")},
      {"malformed sender", chat("u3", std::string(64, 'A'), self, "text", "a message long enough for the worker")},
      {"no sender", chat("u4", "", self, "text", "a message long enough for the worker")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json reply = json::parse(request("/create_chat", json::dump(c.chat), kPeerAddress));
    EXPECT_EQ(json::get_string(reply, "status"), "error");
    EXPECT_EQ(json::get_string(reply, "id"), json::get_string(c.chat, "id"));
  }
  quorlin::api::finish_accepted_chats();
  EXPECT_EQ(chat_count(), 0);
  EXPECT_EQ(quorlin::platform::recorded_native_events().size(), 0u);
}

// Sizes travel as text: anything but decimal digits within 0 .. 2^63-1 would be a
// file of a wrong size reported complete, or a number the store's sums overflow on.
TEST_F(ChatCreationTest, AnOfferWithASizeThatIsNoSizeIsRefusedWhole) {
  const char* bad_sizes[] = {"-1", "-5", "abc", "", " 5", "5 ", "1.5", "1e3", "+7", "0x10",
                             "9223372036854775808", "99999999999999999999999", "18446744073709551611"};
  for (const char* size : bad_sizes) {
    SCOPED_TRACE(std::string("size \"") + size + "\"");
    const Json offered = Json{{"files", Json::array({Json{{"filename", "fine.txt"}, {"filesize", "10"}, {"id", "ok"}},
                                                     Json{{"filename", "bad.txt"}, {"filesize", size}, {"id", "bad"}}})}};
    const Json reply = json::parse(request("/create_chat", json::dump(chat("bad-offer", kPeer, self, "download", offered)),
                                           kPeerAddress));
    EXPECT_EQ(json::get_string(reply, "status"), "error");
    EXPECT_EQ(json::get_string(reply, "error_code"), "invalid_filesize");
    EXPECT_EQ(json::get_string(reply, "id"), "bad-offer");
    // From this device's own page too: nothing of it is stored.
    create_chat_impl(chat("bad-offer", self, kPeer, "download", offered), "from_ui");
  }
  // An entry without a size at all.
  for (const Json& entry : {Json("not an object"), Json{{"filename", "no size"}, {"id", "n"}},
                            Json{{"filename", "number"}, {"filesize", 10}, {"id", "n"}}}) {
    SCOPED_TRACE(json::dump(entry));
    const Json offered = Json{{"files", Json::array({entry})}};
    EXPECT_EQ(request("/create_chat", json::dump(chat("bad-offer", kPeer, self, "download", offered)), kPeerAddress),
              json::dump(Json{{"error_code", "invalid_filesize"}, {"id", "bad-offer"}, {"status", "error"}}));
  }
  quorlin::api::finish_accepted_chats();
  EXPECT_EQ(chat_count(), 0);
  EXPECT_EQ(single("select count(*) from files_to_receive"), "0");

  // The largest sizes are sizes, and two of them together still read back. The
  // peer has shown its certificate at its address, so its offer is taken.
  quorlin::sessions::register_session(kPeer, kPeerAddress);
  const Json largest = Json{{"files", Json::array({Json{{"filename", "a"}, {"filesize", "9223372036854775807"}, {"id", "a"}},
                                                   Json{{"filename", "b"}, {"filesize", "1"}, {"id", "b"}},
                                                   Json{{"filename", "c"}, {"filesize", "0"}, {"id", "c"}}})}};
  EXPECT_EQ(request("/create_chat", json::dump(chat("big-offer", kPeer, self, "download", largest)), kPeerAddress),
            json::dump(Json{{"id", "big-offer"}, {"status", "success"}}));
  quorlin::api::finish_accepted_chats();
  EXPECT_EQ(single("select count(*) from files_to_receive where download_id = 'big-offer'"), "3");
}

// What an older version stored from such offers, or any two large sizes, never
// stops the peer's history from reading.
TEST_F(ChatCreationTest, ThePeersHistoryReadsWhateverSizesAreStored) {
  create_chat_impl(chat("stored", kPeer, self, "download", Json{{"files", Json::array()}}), kPeerAddress);
  const char* stored_sizes[] = {"9223372036854775807", "1", "-5", "99999999999999999999999", "'abc'", "''"};
  int n = 0;
  for (const char* size : stored_sizes) {
    exec_sql("insert into files_to_receive (id, filename, filesize, download_id, bytes_transferred) values ('f" +
             std::to_string(n++) + "', 'x', " + size + ", 'stored', " + size + ")");
  }
  const Json history = json::parse(quorlin::api::get_chats_for_peer(Json{{"peer", kPeer}, {"start", "0"}}, "from_ui"));
  ASSERT_EQ(json::get_string(history, "status"), "success");
  const Json::array_t& chats = json::array_items(json::member(history, "chats"));
  ASSERT_EQ(chats.size(), 1u);
  const Json& info = json::member(chats[0], "info");
  EXPECT_EQ(json::get_string(info, "number_of_files"), "6");
  EXPECT_EQ(json::get_string(info, "size_of_files"), "9223372036854775807");
  const Json record = json::parse(quorlin::api::chat_info(Json{{"id", "stored"}}, "from_ui"));
  EXPECT_EQ(json::get_string(record, "id"), "stored");
  EXPECT_EQ(json::get_string(json::member(record, "info"), "number_of_files"), "6");

  const Json others = database::info_of_other_files_in_download("stored", "f1");
  EXPECT_EQ(json::get_string(others, "size_of_files"), "9223372036854775807");
  EXPECT_EQ(json::get_string(others, "bytes_transferred"), "9223372036854775807");
}

}  // namespace
