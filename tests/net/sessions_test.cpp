#include "net/sessions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/fake_peers.h"
#include "foundation/json.h"
#include "net/certificate_pins.h"
#include "net/check_queue.h"
#include "net/record_bounds.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

namespace sessions = quorlin::sessions;
using peer_test::events_with_action;
using peer_test::kOtherPeer;
using peer_test::kPeer;
using peer_test::take_wake_ups;
using store_test::exec_sql;
using store_test::single;

class SessionsTest : public peer_test::PeerTest {
 protected:
  static void pin_date_updated() { exec_sql("update devices set date_updated = 5"); }
  static std::string date_updated() { return single("select date_updated from devices where id = '" + kPeer + "'"); }
};

// The store's wake-ups of the download engine, counted from the test's first call.
std::atomic<int> download_wake_ups{0};
void count_download_wake_up() { ++download_wake_ups; }

// Whether the download engine was woken since the last call.
bool take_download_turn() {
  quorlin::database::wake_download_engine.set(count_download_wake_up);
  return download_wake_ups.exchange(0) > 0;
}

TEST_F(SessionsTest, OnlyANewOrChangedAddressRefreshesNotifiesAndWakesDeliveryAndDownloads) {
  quorlin::database::create_device(kPeer, "Linux X", "Alice", "10.0.0.2");
  pin_date_updated();
  quorlin::platform::clear_recorded_native_events();
  take_download_turn();

  EXPECT_TRUE(sessions::register_session(kPeer, "10.0.0.2"));
  EXPECT_EQ(sessions::device_ip(kPeer), "10.0.0.2");
  EXPECT_NE(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 1);
  EXPECT_EQ(take_wake_ups(), 1);
  EXPECT_TRUE(take_download_turn()) << "files queued while the peer was away wait for the engine's next round";

  pin_date_updated();
  quorlin::platform::clear_recorded_native_events();
  EXPECT_TRUE(sessions::register_session(kPeer, "10.0.0.2"));
  EXPECT_EQ(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 0);
  EXPECT_EQ(take_wake_ups(), 0);
  EXPECT_FALSE(take_download_turn());

  EXPECT_TRUE(sessions::register_session(kPeer, "[fe80::1]"));
  EXPECT_EQ(sessions::device_ip(kPeer), "[fe80::1]");
  EXPECT_NE(date_updated(), "5");
  EXPECT_EQ(events_with_action("peers_updated"), 1);
  EXPECT_EQ(take_wake_ups(), 1);
  EXPECT_TRUE(take_download_turn());
}

TEST_F(SessionsTest, UnregisteringDropsTheSessionAndAlwaysTellsThePage) {
  sessions::register_session(kPeer, "10.0.0.2");
  quorlin::platform::clear_recorded_native_events();

  sessions::unregister_session(kPeer);
  EXPECT_EQ(sessions::device_ip(kPeer), "");
  EXPECT_TRUE(sessions::connected_devices().empty());
  sessions::unregister_session(kOtherPeer);
  EXPECT_EQ(events_with_action("peers_updated"), 2);
}

TEST_F(SessionsTest, ConnectedDevicesLeavesOutThisDeviceAndDevicesOnlyLookedUp) {
  const std::string own = quorlin::settings::get_deviceid();
  EXPECT_TRUE(sessions::register_session(own, "127.0.0.1"));
  EXPECT_TRUE(sessions::register_session(own, "127.0.0.1"));
  EXPECT_EQ(sessions::device_ip(own), "127.0.0.1");
  EXPECT_EQ(sessions::device_ip(kOtherPeer), "");
  EXPECT_TRUE(sessions::connected_devices().empty());

  sessions::register_session(kPeer, "10.0.0.2");
  EXPECT_EQ(sessions::connected_devices(), std::vector<std::string>{kPeer});
}

TEST_F(SessionsTest, OneAddressHoldsTheSessionOfOneDevice) {
  sessions::register_session(kPeer, "10.0.0.2");
  sessions::register_session(kOtherPeer, "10.0.0.3");
  // Another device answers where kPeer was: kPeer has left that address.
  sessions::register_session(kOtherPeer, "10.0.0.2");
  EXPECT_EQ(sessions::device_ip(kPeer), "");
  EXPECT_EQ(sessions::device_ip(kOtherPeer), "10.0.0.2");
  EXPECT_EQ(sessions::connected_devices(), std::vector<std::string>{kOtherPeer});
  // Many ids in turn at one address leave one session.
  for (int i = 0; i < 50; ++i) {
    std::string id = std::to_string(1000 + i);
    sessions::register_session(std::string(64 - id.size(), 'e') + id, "10.0.0.9");
  }
  EXPECT_EQ(sessions::connected_devices().size(), 2u);
}

// Stands where peers listen, on a loopback address of the test's own, and ends each
// connection at once: a check that calls there fails, and is counted.
class CountingListener {
 public:
  explicit CountingListener(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(45001);
    inet_pton(AF_INET, address, &at.sin_addr);
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, 50) != 1) continue;
        const int caller = accept(fd_, nullptr, nullptr);
        if (caller >= 0) {
          ++calls_;
          close(caller);
        }
      }
    });
  }
  ~CountingListener() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  bool listening() const { return listening_; }
  int calls() const { return calls_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> done_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

// A few checks a minute from one address keep a flood of made-up ids cheap; a
// device that comes back to the address it had, which nobody holds now (a restart),
// is checked however many checks that address had, until its server answers.
TEST_F(SessionsTest, ChecksFromOneAddressAreBudgetedButAReturningDeviceIsAlwaysChecked) {
  const std::string address = "127.45.0.1";
  CountingListener peer(address.c_str());
  ASSERT_TRUE(peer.listening());
  signal(SIGPIPE, SIG_IGN);  // as the program does: a check may write after the close
  auto check_and_wait = [&](const std::string& id) {
    sessions::confirm_session_later(id, address);
    ASSERT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
  };
  const std::string made_up = std::string(63, 'c') + "3";

  // kPeer was there; its session ended.
  sessions::register_session(kPeer, address);
  sessions::unregister_session(kPeer);
  for (int i = 0; i < 6; ++i) check_and_wait(made_up);
  EXPECT_EQ(peer.calls(), 4);
  for (int i = 0; i < 6; ++i) check_and_wait(kPeer);
  EXPECT_EQ(peer.calls(), 10);

  // Once another device holds the address, kPeer is one more id heard from it.
  sessions::register_session(kOtherPeer, address);
  for (int i = 0; i < 3; ++i) check_and_wait(kPeer);
  EXPECT_EQ(peer.calls(), 10);
  // Heard at another address, it is not returning.
  sessions::unregister_session(kOtherPeer);
  sessions::register_session(kPeer, "127.45.0.2");
  sessions::unregister_session(kPeer);
  for (int i = 0; i < 3; ++i) check_and_wait(kPeer);
  EXPECT_EQ(peer.calls(), 10);
}

// Datagrams with a forged source can spend an address's checks, but not those of
// callers that reached us from it over a connection.
TEST_F(SessionsTest, DatagramsCannotSpendTheChecksOfCallersOverAConnection) {
  const std::string address = "127.45.0.3";
  CountingListener peer(address.c_str());
  ASSERT_TRUE(peer.listening());
  signal(SIGPIPE, SIG_IGN);
  auto check_and_wait = [&](int n, bool connected) {
    sessions::confirm_session_later(std::string(63, 'c') + std::to_string(n), address, {}, connected);
    ASSERT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
  };
  for (int n = 0; n < 8; ++n) check_and_wait(n, false);
  EXPECT_EQ(peer.calls(), quorlin::check_queue::checks_per_address);
  for (int n = 0; n < 8; ++n) check_and_wait(n, true);
  EXPECT_EQ(peer.calls(), 2 * quorlin::check_queue::checks_per_address);
}

// A device's API that holds each ping until released, then answers with its id.
class HeldPeer {
 public:
  HeldPeer(const std::string& address, const std::string& remote_id)
      : server_((engine_test::fake_peer_folder() + "quorlin.pem").c_str(),
                (engine_test::fake_peer_folder() + "quorlin.pem").c_str()) {
    server_.Post("/api/v1/ping", [this, remote_id](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> guard(lock_);
      ++pings_;
      changed_.notify_all();
      changed_.wait(guard, [this] { return released_; });
      res.set_content(quorlin::json::dump(quorlin::Json{{"remote_id", remote_id}, {"status", "success"}}),
                      "application/json");
    });
    if (!server_.is_valid() || !server_.bind_to_port(address.c_str(), 45001)) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    ok_ = true;
  }
  ~HeldPeer() {
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int pings() {
    std::lock_guard<std::mutex> guard(lock_);
    return pings_;
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  int pings_ = 0;
  bool released_ = false;
  bool ok_ = false;
};

// A device coming back calls twice at once: to confirm this device, saying only its
// id, and to say who it is. What the second call said is not dropped because the
// first one's check is under way: it is recorded once that check confirms the
// device, before the device is registered, and the device is pinged once.
TEST_F(SessionsTest, WhatACallerSaysWhileItsDevicesCheckRunsIsRecordedBeforeTheSession) {
  const std::string id = std::string(63, '5') + "1";
  const std::string address = "127.0.2.1";
  const bool ran = test_support::in_isolated_network([&] {
    HeldPeer peer(address, id);
    ASSERT_TRUE(peer.ok());
    quorlin::database::create_device(id, "Linux", "Before", address);
    sessions::confirm_session_later(id, address, {}, true);
    ASSERT_TRUE(test_support::wait_until([&] { return peer.pings() == 1; }));
    std::atomic<bool> registered_first{false};
    sessions::confirm_session_later(
        id, address,
        [&] {
          quorlin::database::create_device(id, "Linux", "Back again", address);
          registered_first = sessions::device_ip(id) == address;
        },
        true);
    peer.release();
    EXPECT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
    EXPECT_EQ(sessions::device_ip(id), address);
    EXPECT_EQ(single("select alias from devices where id = '" + id + "'"), "Back again");
    EXPECT_FALSE(registered_first);
    EXPECT_EQ(peer.pings(), 1);
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// A check keeps the table it was set off on: a table that replaced it (a test's
// fresh one, a restart) is never touched by it, and two tables side by side hold
// their own sessions and pins.
TEST_F(SessionsTest, ACheckEndsInTheTableItWasSetOffOnNotInOneThatReplacedIt) {
  const std::string id = std::string(63, '5') + "3";
  const std::string address = "127.0.5.1";
  const bool ran = test_support::in_isolated_network([&] {
    HeldPeer peer(address, id);
    ASSERT_TRUE(peer.ok());
    const std::shared_ptr<quorlin::session_table> first = sessions::session_table_of_core();
    ASSERT_NE(first, nullptr);
    sessions::confirm_session_later(id, address, {}, true);
    ASSERT_TRUE(test_support::wait_until([&] { return peer.pings() == 1; }));

    const std::shared_ptr<quorlin::session_table> second = test_support::fresh_session_table();
    peer.release();
    EXPECT_TRUE(test_support::wait_until([&] { return first->running_checks() == 0; }));
    EXPECT_EQ(first->device_ip(id), address);
    EXPECT_EQ(first->pins().pinned(id).size(), 64u);
    EXPECT_EQ(second->device_ip(id), "");
    EXPECT_EQ(second->met_order(id), sessions::never_met);
    EXPECT_TRUE(second->connected_devices().empty());
    // The device described nothing and has no record: its pin is the first table's alone.
    EXPECT_EQ(second->pins().pinned(id), "");
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// A device met for the first time calls, naming its id alone, and is checked back:
// by the time its session tells the page, the store holds its row, as the device
// described itself when checked, and the certificate it showed is pinned there.
TEST_F(SessionsTest, ADeviceMetForTheFirstTimeIsRecordedAndPinnedBeforeItsSessionTellsThePage) {
  const std::string id = std::string(63, '5') + "2";
  const std::string address = "127.0.4.1";
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    engine_test::FakePeer peer(address, id, log);
    ASSERT_TRUE(peer.ok());
    // What the store pinned to the device each time the page was told of peers,
    // "no row" while it had no row.
    std::mutex told_lock;
    std::vector<std::string> pins_when_told;
    quorlin::platform::install_native_sink([&](const std::string& event) {
      if (quorlin::json::get_string(quorlin::json::parse(event), "action") != "peers_updated") return;
      const bool recorded = quorlin::database::acquaintance_of(id, "").device;
      const std::string pin = quorlin::database::get_device_certificate(id);
      std::lock_guard<std::mutex> guard(told_lock);
      pins_when_told.push_back(recorded ? pin : "no row");
    });
    sessions::confirm_session_later(id, address, {}, true);
    EXPECT_TRUE(test_support::wait_until([&] { return sessions::device_ip(id) == address; }));
    EXPECT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
    quorlin::platform::install_native_sink(nullptr);

    const std::string pinned = quorlin::database::get_device_certificate(id);
    EXPECT_EQ(pinned.size(), 64u);
    EXPECT_EQ(single("select alias || ' / ' || sysinfo || ' / ' || last_ip from devices where id = '" + id + "'"),
              "Alias from the ping / System from the ping / " + address);
    std::lock_guard<std::mutex> guard(told_lock);
    EXPECT_EQ(pins_when_told, std::vector<std::string>{pinned});
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// More devices heard at once than there are check slots: the others wait their
// turn instead of being dropped, and every one, each at an address of its own, is
// recorded and pinned as it is confirmed, however many came together.
TEST_F(SessionsTest, ChecksBeyondTheSlotsWaitTheirTurnAndEveryDeviceAtItsOwnHostIsRecorded) {
  constexpr int devices = 24;
  auto id = [](int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), '7') + tail;
  };
  auto address = [](int n) { return "127.0.1." + std::to_string(n + 1); };
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    std::vector<std::unique_ptr<engine_test::FakePeer>> peers;
    for (int n = 0; n < devices; ++n) {
      peers.push_back(std::make_unique<engine_test::FakePeer>(address(n), id(n), log));
      ASSERT_TRUE(peers.back()->ok());
    }
    for (int n = 0; n < devices; ++n) {
      sessions::confirm_session_later(id(n), address(n), [&, n] {
        quorlin::database::create_device(id(n), "Linux", "Peer " + std::to_string(n), address(n),
                                         quorlin::pinned_certificate(id(n)));
      });
    }
    EXPECT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
    for (int n = 0; n < devices; ++n) {
      EXPECT_EQ(sessions::device_ip(id(n)), address(n)) << n;
      EXPECT_EQ(quorlin::database::get_device_certificate(id(n)).size(), 64u) << n;
    }
    EXPECT_EQ(std::stoi(single("select count(*) from devices")), devices);
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// The clock of the check budgets and record bounds, stepped by the test.
std::atomic<std::int64_t> test_seconds{5000};
std::int64_t test_clock() { return test_seconds.load(); }

// A host that answers with a new id at every ping spends its own new records and
// memory: a few of its ids are recorded a minute, and of the rest only the latest
// few are remembered (their pins, sessions), the older forgotten. A device at another
// host meanwhile is recorded and pinned as it is confirmed. The host's ids still
// remembered are recorded by this device once the host's next minute begins.
TEST_F(SessionsTest, AHostMakingUpIdsSpendsOnlyItsOwnRecordsAndMemory) {
  constexpr int made_up = 30;
  auto flood_id = [](int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), '8') + tail;
  };
  const std::string flood = "127.0.6.1", newcomer = "127.0.6.2", newcomer_id = std::string(63, '9') + "1";
  auto rows_at = [](const std::string& address) {
    return std::stoi(single("select count(*) from devices where last_ip = '" + address + "'"));
  };
  auto options = quorlin::session_table::program_options();
  options.clock = test_clock;
  quorlin::sessions::use_session_table(std::make_shared<quorlin::session_table>(std::move(options)));
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    std::atomic<int> next{0};
    engine_test::FakePeer host(flood, [&] { return flood_id(next++); }, log);
    engine_test::FakePeer device(newcomer, newcomer_id, log);
    ASSERT_TRUE(host.ok());
    ASSERT_TRUE(device.ok());
    for (int n = 0; n < made_up; ++n) ASSERT_TRUE(sessions::confirm_session(flood_id(n), flood)) << n;
    ASSERT_TRUE(sessions::confirm_session(newcomer_id, newcomer));

    EXPECT_EQ(rows_at(newcomer), 1);
    EXPECT_EQ(quorlin::database::get_device_certificate(newcomer_id).size(), 64u);
    EXPECT_EQ(rows_at(flood), quorlin::record_bounds::new_records_per_host);
    // The first ones are recorded and pinned in the store; of the others the oldest
    // are forgotten, the latest remembered.
    const int recorded = quorlin::record_bounds::new_records_per_host;
    const int forgotten = made_up - recorded - static_cast<int>(quorlin::record_bounds::unrecorded_per_host);
    EXPECT_FALSE(quorlin::pinned_certificate(flood_id(0)).empty());
    EXPECT_TRUE(quorlin::pinned_certificate(flood_id(recorded)).empty());
    EXPECT_TRUE(quorlin::pinned_certificate(flood_id(recorded + forgotten - 1)).empty());
    EXPECT_EQ(sessions::met_order(flood_id(recorded)), sessions::never_met);
    EXPECT_FALSE(quorlin::pinned_certificate(flood_id(recorded + forgotten)).empty());
    EXPECT_EQ(sessions::device_ip(flood_id(made_up - 1)), flood);

    // The host's next minute: a few more of the remembered ones, as they described themselves.
    test_seconds += quorlin::record_bounds::window_seconds;
    EXPECT_TRUE(test_support::wait_until([&] { return rows_at(flood) == 2 * recorded; }));
    EXPECT_EQ(std::stoi(single("select count(*) from devices where alias = 'Alias from the ping'")), 2 * recorded + 1);
    for (int n = recorded; n < recorded + forgotten; ++n) {
      EXPECT_FALSE(quorlin::database::acquaintance_of(flood_id(n), "").device) << n;
    }
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// A table taken out of service writes nothing more: the records that waited there
// for their host's next minute are dropped with it, not written into the store
// once that minute comes, under the table that replaced it.
TEST_F(SessionsTest, ATableReplacedRecordsNothingMore) {
  const int made_up = quorlin::record_bounds::new_records_per_host + 2;
  auto flood_id = [](int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), '4') + tail;
  };
  const std::string flood = "127.0.7.1";
  auto rows_at_flood = [&] { return std::stoi(single("select count(*) from devices where last_ip = '" + flood + "'")); };
  auto options = quorlin::session_table::program_options();
  options.clock = test_clock;
  auto replaced = std::make_shared<quorlin::session_table>(std::move(options));
  quorlin::sessions::use_session_table(replaced);
  const bool ran = test_support::in_isolated_network([&] {
    engine_test::RequestLog log;
    std::atomic<int> next{0};
    engine_test::FakePeer host(flood, [&] { return flood_id(next++); }, log);
    ASSERT_TRUE(host.ok());
    for (int n = 0; n < made_up; ++n) ASSERT_TRUE(sessions::confirm_session(flood_id(n), flood)) << n;
    ASSERT_EQ(rows_at_flood(), quorlin::record_bounds::new_records_per_host);

    test_support::fresh_session_table();
    test_seconds += quorlin::record_bounds::window_seconds;
    // The replaced table's last thread, the one that recorded what waited, has ended.
    EXPECT_TRUE(test_support::wait_until([&] { return replaced.use_count() == 1; }));
    EXPECT_EQ(rows_at_flood(), quorlin::record_bounds::new_records_per_host);
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

// Checks of addresses that do not answer give their slots to the next within
// moments, and run on aside to their limit: with more of them than there are
// slots, a device heard meanwhile that answers at once is confirmed while every one
// of them still waits for its answer.
TEST_F(SessionsTest, ChecksNotAnsweredWithinMomentsGiveTheirSlotsToANewcomer) {
  constexpr int slow = 12;
  auto id = [](int n) {
    const std::string tail = std::to_string(n);
    return std::string(64 - tail.size(), '6') + tail;
  };
  auto address = [](int n) { return "127.0.3." + std::to_string(n + 1); };
  const bool ran = test_support::in_isolated_network([&] {
    std::vector<std::unique_ptr<HeldPeer>> held;
    for (int n = 0; n < slow; ++n) {
      held.push_back(std::make_unique<HeldPeer>(address(n), id(n)));
      ASSERT_TRUE(held.back()->ok());
      sessions::confirm_session_later(id(n), address(n), {}, true);
    }
    engine_test::RequestLog log;
    const std::string newcomer_id = id(100), newcomer_address = "127.0.3.200";
    engine_test::FakePeer newcomer(newcomer_address, newcomer_id, log);
    ASSERT_TRUE(newcomer.ok());
    sessions::confirm_session_later(newcomer_id, newcomer_address, {}, true);
    EXPECT_TRUE(test_support::wait_until([&] { return sessions::device_ip(newcomer_id) == newcomer_address; }));
    // None of the slow checks has ended: each was asked, none has answered.
    int asked = 0;
    for (const auto& peer : held) asked += peer->pings();
    EXPECT_EQ(asked, slow);
    // The newcomer's check ends just after its session is registered.
    EXPECT_TRUE(test_support::wait_until([&] { return sessions::running_checks() <= static_cast<std::size_t>(slow); }));
    EXPECT_EQ(sessions::running_checks(), static_cast<std::size_t>(slow));
    for (const auto& peer : held) peer->release();
    EXPECT_TRUE(test_support::wait_until([] { return sessions::running_checks() == 0; }));
  });
  if (!ran) GTEST_SKIP() << "needs a network of the test's own (root)";
}

}  // namespace
