#pragma once
// A fresh store with an empty session table, and readers of what the code under test
// told the page and the unsent-chats delivery.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "engine/delivery.h"
#include "foundation/json.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "selftest/harness.h"
#include "store/store_fixture.h"
#include "support/clean_state.h"
#include "support/page_events.h"

namespace peer_test {

// Two ids of other devices, in the form every device id has.
const std::string kPeer = std::string(63, 'a') + "1";
const std::string kOtherPeer = std::string(63, 'b') + "2";

inline void clear_sessions() { test_support::fresh_session_table(); }

// Takes every wake-up marker queued so far and tells how many there were. Tests run
// no delivery thread, so the test is the queue's one consumer and never waits.
inline int take_wake_ups() {
  int count = 0;
  bool marker;
  while (quorlin::queue_unsent_chats.size_approx() > 0) {
    quorlin::queue_unsent_chats.wait_dequeue(marker);
    ++count;
  }
  return count;
}

// How many events with this action the page received since the last clear.
inline int events_with_action(const std::string& action) {
  return static_cast<int>(test_support::page_events(action).size());
}

class PeerTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    clear_sessions();
    take_wake_ups();
    // A real self-test run would change the store, the alias and the sessions under
    // the tests that follow: "/run_tests" here reports only the harness's own checks.
    quorlin::tests::replace_run_body_for_tests([] {});
  }
  void TearDown() override {
    clear_sessions();
    StoreTest::TearDown();
  }
};

}  // namespace peer_test
