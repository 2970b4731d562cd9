#include "engine/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/fake_peers.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "store/chats.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/uploads.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using peer_test::events_with_action;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using store_test::exec_sql;
using store_test::single;

struct Post {
  std::string device_id, endpoint;
  Json body;
};

const std::string kAccepted = R"({"status": "success"})";
const std::string kRefused = R"({"error_code": "wrong_receiver", "status": "error"})";

// Stands in for the peer: notes every request and answers with answer(endpoint).
class FakePeer {
 public:
  std::function<std::string(const std::string& endpoint)> answer = [](const std::string&) { return kAccepted; };
  std::vector<Post> posts;

  quorlin::peer_request request() {
    return [this](const std::string& device_id, const std::string& endpoint, const std::string& body) {
      posts.push_back({device_id, endpoint, json::parse(body)});
      return answer(endpoint);
    };
  }
  std::vector<std::string> endpoints() const {
    std::vector<std::string> list;
    for (const Post& post : posts) list.push_back(post.endpoint);
    return list;
  }
};

class DeliveryTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    own = quorlin::settings::get_deviceid();
  }

  // Text chats to the peer, "chat-00" the oldest.
  void add_text_chats(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string id = chat_id(i);
      quorlin::database::create_chat("", id, own, kPeer, "text", "hello " + id);
      exec_sql("update chats set date_created = " + std::to_string(100 + i) + " where id = '" + id + "'");
    }
  }
  static std::string chat_id(int i) { return "chat-" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

  // An upload to the peer of `files` files, dated `date`.
  void add_upload(const std::string& id, int files, int date) {
    quorlin::database::create_chat("", id, own, kPeer, "upload", "");
    std::vector<Json> list;
    for (int i = 0; i < files; ++i) {
      const std::string name = id + "-file-" + std::to_string(i);
      list.push_back(Json{{"id", name}, {"filename", name + ".txt"}, {"fileurl", "/tmp/" + name}, {"filesize", "5"}});
    }
    quorlin::database::create_upload("", id, own, kPeer, list);
    exec_sql("update chats set date_created = " + std::to_string(date) + " where id = '" + id + "'");
  }

  // Files received whole from the peer, "got-0" the oldest.
  void add_completed_files(int count) {
    std::vector<Json> list;
    for (int i = 0; i < count; ++i) {
      list.push_back(Json{{"id", "got-" + std::to_string(i)}, {"filename", "f"}, {"filesize", "5"}, {"fileurl", "/x"}});
    }
    quorlin::database::create_download("", "download-1", kPeer, own, list);
    exec_sql("update files_to_receive set status = 'complete', bytes_transferred = 5, "
             "date_created = 1000 + cast(substr(id, 5) as integer)");
  }

  static std::string count(const std::string& sql) { return single("select count(*) from " + sql); }

  std::string own;
  FakePeer peer;
};

TEST_F(DeliveryTest, APeerThatAcceptsGetsChatsOldestFirstThenOffersThenNoticesInOnePass) {
  add_text_chats(12);
  add_upload("upload-1", 3, 50);
  add_completed_files(2);

  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  ASSERT_EQ(peer.posts.size(), 14u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(peer.posts[i].endpoint, "/create_chat");
    EXPECT_EQ(peer.posts[i].body, (Json{{"data", "hello " + chat_id(i)},
                                        {"id", chat_id(i)},
                                        {"receiver", kPeer},
                                        {"sender", own},
                                        {"type", "text"}}));
  }
  const Post& offer = peer.posts[12];
  EXPECT_EQ(offer.endpoint, "/create_chat");
  EXPECT_EQ(json::get_string(offer.body, "type"), "download");
  EXPECT_EQ(json::get_string(offer.body, "id"), "upload-1");
  EXPECT_EQ(json::get_string(offer.body, "sender"), own);
  EXPECT_EQ(json::get_string(offer.body, "receiver"), kPeer);
  const Json& offered = json::member(json::member(offer.body, "data"), "files");
  ASSERT_EQ(json::array_items(offered).size(), 3u);
  EXPECT_EQ(offered[0], (Json{{"filename", "upload-1-file-0.txt"}, {"filesize", "5"}, {"id", "upload-1-file-0"}}));

  const Post& notice = peer.posts[13];
  EXPECT_EQ(notice.endpoint, "/completed_downloads");
  EXPECT_EQ(notice.body, (Json{{"files",
                                {Json{{"bytes_transferred", "5"}, {"chat_id", "download-1"}, {"filesize", "5"},
                                      {"id", "got-1"}},
                                 Json{{"bytes_transferred", "5"}, {"chat_id", "download-1"}, {"filesize", "5"},
                                      {"id", "got-0"}}}}}));

  // Everything is marked, and the page heard of each chat and of the upload.
  EXPECT_EQ(count("chats where sent != 1"), "0");
  EXPECT_EQ(count("files_to_send where sent != 1"), "0");
  EXPECT_EQ(count("files_to_receive where status != 'complete_sent'"), "0");
  EXPECT_EQ(events_with_action("mark_chat_as_sent"), 13);

  // A second pass finds nothing owed.
  peer.posts.clear();
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());
  EXPECT_TRUE(peer.posts.empty());
}

TEST_F(DeliveryTest, RefusedChatsStayUnsentAndEndThePhaseAfterTheirBatch) {
  add_text_chats(12);
  peer.answer = [](const std::string&) { return kRefused; };
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  EXPECT_EQ(peer.endpoints(), std::vector<std::string>(10, "/create_chat"));
  EXPECT_EQ(count("chats where sent = 1"), "0");
  EXPECT_EQ(events_with_action("mark_chat_as_sent"), 0);
  EXPECT_EQ(events_with_action("feedback_for_peer"), 0);
}

TEST_F(DeliveryTest, EachUnansweredChatIsFollowedByAPingThatDropsTheSilentPeer) {
  quorlin::sessions::register_session(kPeer, "10.0.0.7");
  add_text_chats(3);
  peer.answer = [](const std::string&) { return ""; };
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  EXPECT_EQ(peer.endpoints(),
            (std::vector<std::string>{"/create_chat", "/ping", "/create_chat", "/ping", "/create_chat", "/ping"}));
  EXPECT_EQ(peer.posts[1].body, (Json{{"device_id", own}}));
  EXPECT_EQ(quorlin::sessions::device_ip(kPeer), "");
  EXPECT_EQ(events_with_action("feedback_for_peer"), 3);
  EXPECT_EQ(count("chats where sent = 1"), "0");
}

// A peer busy with a large transfer, or a laptop waking its network, takes seconds
// over the handshake: it still gets its chat and keeps its session, while a
// discovery check of the same peer gives up on it at its own short limit.
TEST_F(DeliveryTest, APeerSlowToShakeHandsGetsItsChatThroughTheSessionTable) {
  const std::string address = "127.0.3.1";
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    engine_test::FakePeer slow(address, kPeer, log, std::chrono::seconds(3));
    ASSERT_TRUE(slow.ok());
    quorlin::database::create_device(kPeer, "Linux", "Slow", address);
    add_text_chats(1);

    EXPECT_FALSE(quorlin::sessions::confirm_session(kPeer, address));
    EXPECT_TRUE(log.all().empty());

    quorlin::send_unsent_chats_to_device(kPeer);
    EXPECT_EQ(count("chats where sent = 1"), "1");
    EXPECT_EQ(quorlin::sessions::device_ip(kPeer), address);
    EXPECT_EQ(events_with_action("feedback_for_peer"), 0);
    const auto requests = log.all();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& line) {
      return line.rfind(address + " /api/v1/create_chat ", 0) == 0 && line.find(chat_id(0)) != std::string::npos;
    }));
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

TEST_F(DeliveryTest, APingIsBelievedOnlyWhenThePingedDeviceAnswersInDueForm) {
  struct Case {
    const char* name;
    std::string reply;
    bool pinged_kept;           // the pinged device keeps its session
    std::string other_address;  // where kOtherPeer is registered afterwards
  };
  const Case cases[] = {
      {"the device itself", json::dump(Json{{"remote_id", kPeer}}), true, ""},
      // The request held the address to the pinged device's certificate: an answer
      // in its name with another id is nobody's.
      {"another id behind the pinged device's certificate", json::dump(Json{{"remote_id", kOtherPeer}}), false, ""},
      {"no answer", "", false, ""},
      {"not JSON", "<html></html>", false, ""},
      {"an id not in device form", json::dump(Json{{"remote_id", "ABC"}}), false, ""},
      {"this device's own id", json::dump(Json{{"remote_id", own}}), false, ""},
  };
  for (const Case& c : cases) {
    peer_test::clear_sessions();
    quorlin::platform::clear_recorded_native_events();
    quorlin::sessions::register_session(kPeer, "10.0.0.7");
    peer.answer = [&c](const std::string&) { return c.reply; };

    quorlin::ping_device(kPeer, peer.request());

    EXPECT_EQ(quorlin::sessions::device_ip(kPeer), c.pinged_kept ? "10.0.0.7" : "") << c.name;
    EXPECT_EQ(quorlin::sessions::device_ip(kOtherPeer), c.other_address) << c.name;
    EXPECT_EQ(events_with_action("feedback_for_peer"), c.pinged_kept ? 0 : 1) << c.name;
  }
}

TEST_F(DeliveryTest, AnUploadWithNothingLeftToOfferIsMarkedSentWithoutARequest) {
  add_upload("upload-empty", 0, 50);
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  EXPECT_TRUE(peer.posts.empty());
  EXPECT_EQ(single("select sent from chats where id = 'upload-empty'"), "1");
  const auto events = quorlin::platform::recorded_native_events();
  const std::string sent = json::dump(Json{{"action", "mark_chat_as_sent"}, {"id", "upload-empty"}});
  EXPECT_NE(std::find(events.begin(), events.end(), sent), events.end());
}

TEST_F(DeliveryTest, ALargeUploadIsOfferedInPartsOfAThousandUnderItsOwnId) {
  add_upload("upload-big", 2500, 50);
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  ASSERT_EQ(peer.posts.size(), 3u);
  std::vector<std::string> all;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json::get_string(peer.posts[i].body, "id"), "upload-big");
    const auto& files = json::array_items(json::member(json::member(peer.posts[i].body, "data"), "files"));
    EXPECT_EQ(files.size(), i < 2 ? 1000u : 500u);
    for (const Json& file : files) all.push_back(json::get_string(file, "id"));
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "a file was offered twice";
  EXPECT_EQ(single("select sent from chats where id = 'upload-big'"), "1");
  EXPECT_EQ(count("files_to_send where sent != 1"), "0");
}

TEST_F(DeliveryTest, AnUnansweredOfferStopsTheOffersButNotTheNotices) {
  add_upload("upload-a", 1, 50);
  add_upload("upload-b", 1, 60);
  add_completed_files(1);
  peer.answer = [](const std::string& endpoint) { return endpoint == "/create_chat" ? "" : kAccepted; };
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  EXPECT_EQ(peer.endpoints(), (std::vector<std::string>{"/create_chat", "/completed_downloads"}));
  EXPECT_EQ(json::get_string(peer.posts[0].body, "id"), "upload-a");
  EXPECT_EQ(count("files_to_send where sent = 1"), "0");
  EXPECT_EQ(single("select status from files_to_receive"), "complete_sent");
}

TEST_F(DeliveryTest, NoticesGoNewestFirstInBatchesOfAThousandUntilOneIsRefused) {
  add_completed_files(1500);
  quorlin::send_unsent_chats_to_device(kPeer, peer.request());

  ASSERT_EQ(peer.endpoints(), (std::vector<std::string>(2, "/completed_downloads")));
  const auto& first = json::array_items(json::member(peer.posts[0].body, "files"));
  ASSERT_EQ(first.size(), 1000u);
  EXPECT_EQ(json::get_string(first.front(), "id"), "got-1499");
  EXPECT_EQ(json::get_string(first.back(), "id"), "got-500");
  EXPECT_EQ(json::array_items(json::member(peer.posts[1].body, "files")).size(), 500u);
  EXPECT_EQ(count("files_to_receive where status != 'complete_sent'"), "0");

  // A refused notice leaves its files to be told again, and ends the pass; a peer
  // that had no room for it has another pass asked for soon, once. One that did not
  // answer at all does not.
  quorlin::retry_refused_deliveries();
  const struct {
    const char* reply;
    bool retried;
  } refusals[] = {{R"({"error_code": "busy", "status": "error"})", true}, {kRefused.c_str(), true}, {"", false}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.reply);
    exec_sql("update files_to_receive set status = 'complete'");
    peer.posts.clear();
    peer.answer = [&](const std::string&) { return r.reply; };
    quorlin::send_unsent_chats_to_device(kPeer, peer.request());
    EXPECT_EQ(peer.endpoints(), std::vector<std::string>{"/completed_downloads"});
    EXPECT_EQ(count("files_to_receive where status = 'complete'"), "1500");
    quorlin::take_queued_wake_ups();
    EXPECT_EQ(quorlin::retry_refused_deliveries(), r.retried);
    EXPECT_EQ(quorlin::take_queued_wake_ups(), r.retried ? 1u : 0u);
    EXPECT_FALSE(quorlin::retry_refused_deliveries());
  }
}

// A chat or an offer the peer was too busy for stays unsent, the rest of its kind
// waits too, and another pass is asked for soon, apart from refused notices, whose
// asks slow down while they keep being refused; a refusal for good (another
// receiver) asks for none.
TEST_F(DeliveryTest, AChatOrOfferThePeerIsTooBusyForIsSentAgainByAnotherPassSoon) {
  const std::string busy = R"({"error_code": "busy", "id": "x", "status": "error"})";
  const struct {
    const char* what;
    std::string chat_reply, offer_reply;
    std::vector<std::string> endpoints;
    bool retried;
  } cases[] = {
      {"busy for chats", busy, kAccepted, {"/create_chat", "/create_chat", "/create_chat"}, true},
      {"busy for offers", kAccepted, busy, {"/create_chat", "/create_chat", "/create_chat", "/create_chat"}, true},
      {"refused for good", kRefused, kRefused,
       {"/create_chat", "/create_chat", "/create_chat", "/create_chat", "/create_chat"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exec_sql("delete from chats");
    exec_sql("delete from uploads");
    exec_sql("delete from files_to_send");
    add_text_chats(3);
    add_upload("upload-a", 1, 50);
    add_upload("upload-b", 1, 60);
    peer.posts.clear();
    quorlin::take_queued_wake_ups();
    quorlin::retry_refused_deliveries();
    quorlin::retry_busy_deliveries();
    const quorlin::peer_request request = [&](const std::string& device_id, const std::string& endpoint,
                                              const std::string& body) {
      peer.posts.push_back({device_id, endpoint, json::parse(body)});
      return json::get_string(json::parse(body), "type") == "download" ? c.offer_reply : c.chat_reply;
    };
    quorlin::send_unsent_chats_to_device(kPeer, request);
    EXPECT_EQ(peer.endpoints(), c.endpoints);
    EXPECT_EQ(count("chats where type = 'text' and sent = 1"), c.chat_reply == kAccepted ? "3" : "0");
    EXPECT_EQ(count("files_to_send where sent = 1"), c.offer_reply == kAccepted ? "2" : "0");
    EXPECT_FALSE(quorlin::retry_refused_deliveries());
    EXPECT_EQ(quorlin::retry_busy_deliveries(), c.retried);
    EXPECT_EQ(quorlin::take_queued_wake_ups(), c.retried ? 1u : 0u);
  }
}

// A pass asked for because a peer was busy sends again only what it was busy for:
// not the chats or offers it refused for good, and no notice of received files, even
// one it refused: those wait for their own, slower pace. The retry is asked for again
// while the peer stays busy; a whole pass sends everything owed.
TEST_F(DeliveryTest, ABusyRetrySendsOnlyWhatThePeerWasBusyForAndNoNotice) {
  const std::string busy = R"({"error_code": "busy", "id": "x", "status": "error"})";
  quorlin::sessions::register_session(kPeer, "10.0.0.7");  // a whole pass goes to it
  const struct {
    const char* what;
    std::string chat_reply, offer_reply;
    std::vector<std::string> retried;  // the types of the chats sent again, in order
  } cases[] = {
      {"busy for chats", busy, kRefused, {"text"}},
      {"busy for offers", kRefused, busy, {"download"}},
      {"busy for both", busy, busy, {"text", "download"}},
      {"refused for good", kRefused, kRefused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* table : {"chats", "uploads", "files_to_send", "downloads", "files_to_receive"}) {
      exec_sql(std::string("delete from ") + table);
    }
    add_text_chats(2);
    add_upload("upload-a", 1, 50);
    add_completed_files(3);
    quorlin::take_queued_wake_ups();
    quorlin::retry_refused_deliveries();
    quorlin::retry_busy_deliveries();
    bool accept_all = false;
    const quorlin::peer_request request = [&](const std::string& device_id, const std::string& endpoint,
                                              const std::string& body) {
      peer.posts.push_back({device_id, endpoint, json::parse(body)});
      if (accept_all) return kAccepted;
      if (endpoint == "/completed_downloads") return kRefused;
      return json::get_string(json::parse(body), "type") == "download" ? c.offer_reply : c.chat_reply;
    };
    // The types of the chats posted, and whether a notice was.
    const auto sent = [&] {
      std::vector<std::string> types;
      for (const Post& post : peer.posts) {
        types.push_back(post.endpoint == "/create_chat" ? json::get_string(post.body, "type") : post.endpoint);
      }
      peer.posts.clear();
      return types;
    };
    // The pass that the wake-ups queued now ask for.
    const auto queued_pass = [&] {
      bool whole = false;
      const std::size_t wake_ups = quorlin::take_queued_wake_ups(&whole);
      if (wake_ups > 0) quorlin::run_delivery_pass(whole, request);
      return wake_ups;
    };

    peer.posts.clear();
    quorlin::trigger_send_unsent_chats();
    EXPECT_EQ(queued_pass(), 1u);
    EXPECT_EQ(sent().back(), "/completed_downloads");
    // The refused notice's own ask, which the monitor paces, is taken here.
    EXPECT_TRUE(quorlin::retry_refused_deliveries());
    EXPECT_EQ(quorlin::take_queued_wake_ups(), 1u);

    const bool any_busy = !c.retried.empty();
    for (int retry = 0; retry < 2; ++retry) {
      EXPECT_EQ(quorlin::retry_busy_deliveries(), any_busy) << "retry " << retry;
      EXPECT_EQ(queued_pass(), any_busy ? 1u : 0u) << "retry " << retry;
      EXPECT_EQ(sent(), c.retried) << "retry " << retry;
    }
    EXPECT_FALSE(quorlin::retry_refused_deliveries());  // no notice was refused since

    // Once the peer has room, the retry delivers what it was busy for, and still no notice.
    accept_all = true;
    EXPECT_EQ(quorlin::retry_busy_deliveries(), any_busy);
    queued_pass();
    std::vector<std::string> delivered = sent();
    delivered.erase(std::unique(delivered.begin(), delivered.end()), delivered.end());
    EXPECT_EQ(delivered, c.retried);
    EXPECT_EQ(count("chats where type = 'text' and sent = 1"), c.chat_reply == busy ? "2" : "0");
    EXPECT_EQ(count("files_to_send where sent = 1"), c.offer_reply == busy ? "1" : "0");
    EXPECT_EQ(count("files_to_receive where status = 'complete'"), "3");
    EXPECT_FALSE(quorlin::retry_busy_deliveries());
  }
}

}  // namespace
