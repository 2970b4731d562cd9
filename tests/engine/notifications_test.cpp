#include "engine/notifications.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/fake_peers.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace json = quorlin::json;
using engine_test::FakePeer;
using engine_test::RequestLog;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using quorlin::Json;
using Strings = std::vector<std::string>;

Json notification(const std::string& title) {
  return Json{{"description", "about " + title},
              {"device_alias", "Sender"},
              {"device_id", std::string(64, 'e')},
              {"title", title}};
}

// What the peer at address received, as "<path> <body>".
Strings received_at(const RequestLog& log, const std::string& address) {
  Strings lines;
  for (const std::string& line : log.all())
    if (line.rfind(address + " ", 0) == 0) lines.push_back(line.substr(address.size() + 1));
  return lines;
}

std::string mirrored(const std::string& title) {
  return "/api/v1/mirror_notification " + json::dump(notification(title));
}

class NotificationsTest : public peer_test::PeerTest {};

TEST_F(NotificationsTest, EveryPeerConnectedAtThatMomentGetsEachNotificationOnceInOrder) {
  RequestLog log;
  const bool ran = test_support::in_isolated_network([&] {
    FakePeer first("127.0.0.2", kPeer, log);
    FakePeer second("127.0.0.3", kOtherPeer, log);
    ASSERT_TRUE(first.ok() && second.ok());
    // Nobody is connected yet: this one reaches nobody, not even later.
    quorlin::mirror_to_connected_devices(notification("before"));

    quorlin::sessions::register_session(kPeer, "127.0.0.2");
    quorlin::sessions::register_session(kOtherPeer, "127.0.0.3");
    // A peer that does not answer misses it without keeping it from the others.
    quorlin::sessions::register_session(std::string(63, 'c') + "3", "127.0.0.9");
    quorlin::mirror_to_connected_devices(notification("one"));
    quorlin::mirror_to_connected_devices(notification("two"));
  });
  if (!ran) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* address : {"127.0.0.2", "127.0.0.3"})
    EXPECT_EQ(received_at(log, address), (Strings{mirrored("one"), mirrored("two")})) << address;
  EXPECT_EQ(log.all().size(), 4u);
}

// The dispatcher stops only when the program quits, which no process survives.
int dispatch_two_then_quit() {
  int status = 2;
  test_support::in_isolated_network([&] {
    RequestLog log;
    FakePeer peer("127.0.0.2", kPeer, log);
    if (!peer.ok()) return;
    quorlin::sessions::register_session(kPeer, "127.0.0.2");
    std::thread dispatcher(quorlin::notifications_dispatcher);
    quorlin::dispatch_notification(notification("one"));
    quorlin::dispatch_notification(notification("two"));
    const bool both = test_support::wait_until([&] { return log.all().size() == 2; });
    // As the core's stop does: the flag, then one entry to wake the dispatcher.
    quorlin::quit();
    quorlin::queue_notifications.enqueue(notification("after quit"));
    dispatcher.join();
    status = both && received_at(log, "127.0.0.2") == Strings{mirrored("one"), mirrored("two")} ? 0 : 3;
  });
  return status;
}

TEST_F(NotificationsTest, TheDispatcherPostsQueuedNotificationsAndEndsAtQuitWithoutPostingTheWakeUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a dispatcher that does not end fails the test
        std::exit(dispatch_two_then_quit());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
