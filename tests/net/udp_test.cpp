#include "net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/datagram.h"
#include "net/sessions.h"
#include "store/devices.h"
#include "store/settings.h"
#include "engine/fake_peers.h"
#include "support/isolated_network.h"
#include "support/peer_fixture.h"
#include "support/wait.h"

namespace {

using peer_test::kOtherPeer;
using peer_test::kPeer;

TEST(UdpAnswerLimiter, AnswersAnAddressOnceInThreeSecondsAndForgetsAfterTen) {
  quorlin::udp_answer_limiter limiter;
  const struct {
    const char* address;
    std::int64_t now;
    bool due;
  } steps[] = {
      {"10.0.0.1", 100, true},   // never answered
      {"10.0.0.1", 101, false},
      {"10.0.0.1", 102, false},  // 2 whole seconds are not enough
      {"10.0.0.2", 102, true},   // each address on its own
      {"10.0.0.1", 103, true},
      {"10.0.0.1", 104, false},
  };
  for (const auto& s : steps) EXPECT_EQ(limiter.answer_due(s.address, s.now), s.due) << s.address << " " << s.now;
  EXPECT_EQ(limiter.size(), 2u);

  // 10.0.0.2 was answered at 102: kept at 112, forgotten after.
  EXPECT_TRUE(limiter.answer_due("10.0.0.3", 112));
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.answer_due("10.0.0.3", 116));
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(DatagramLog, LogsAnAddressOnceInTenSecondsAndCountsTheRest) {
  quorlin::datagram_log log;
  EXPECT_TRUE(log.log_this("10.0.0.1", 100));
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(log.log_this("10.0.0.1", 100 + i % 10));
  EXPECT_TRUE(log.log_this("10.0.0.2", 105));  // each address on its own
  EXPECT_TRUE(log.due(109).empty());
  EXPECT_EQ(log.due(110), std::vector<std::string>{"5000 more datagrams from 10.0.0.1 not logged"});
  EXPECT_TRUE(log.log_this("10.0.0.1", 110));  // a new period begins with a logged datagram
  EXPECT_TRUE(log.due(115).empty());           // 10.0.0.2 had nothing more: no line
  EXPECT_FALSE(log.log_this("10.0.0.1", 115));

  // Addresses beyond those followed are counted together.
  for (int i = 0; i < 1023; ++i) log.log_this("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 116);
  EXPECT_FALSE(log.log_this("10.9.9.9", 116));
  EXPECT_FALSE(log.log_this("10.9.9.8", 116));
  EXPECT_EQ(log.due(126), (std::vector<std::string>{"1 more datagrams from 10.0.0.1 not logged",
                                                    "2 more datagrams from other addresses not logged"}));
  EXPECT_TRUE(log.log_this("10.9.9.9", 126));
}

// The listener's clock, stepped by the test: each read returns now and adds step.
std::atomic<std::int64_t> fake_now{1000};
std::atomic<std::int64_t> fake_step{0};
std::int64_t fake_clock() { return fake_now.fetch_add(fake_step.load()); }

class UdpLoopbackTest : public peer_test::PeerTest {
 protected:
  // The test plays a peer on 127.0.0.1 at a port of its own; the device under test
  // listens on another free port and answers to the peer's. The server runs once
  // per process, so the suite shares it, and its peer and network last as long:
  // set up by the suite's first run, kept for any later one (--gtest_repeat).
  //
  // A datagram is believed once its sender's address answers a ping with the id it
  // named: the suite runs in a network of its own, where a fake peer answers as
  // kPeer at 127.0.0.1, port 45001. The namespace lasts as long as the threads and
  // sockets made in it.
  static void SetUpTestSuite() {
    if (set_up_) return;
    set_up_ = true;
    const bool ran = test_support::in_isolated_network([] {
      pings_ = new engine_test::RequestLog;
      fake_peer_ = new engine_test::FakePeer("127.0.0.1", kPeer, *pings_);
      if (fake_peer_->ok()) start();
    });
    if (!ran) peer_ = -1;
  }
  static void start() {
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = loopback(0);
    bind(peer_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const std::uint16_t peer_port = bound_port(peer_);

    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = loopback(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
    device_port_ = bound_port(probe);
    close(probe);

    quorlin::start_udp_server(device_port_, peer_port);
    quorlin::set_udp_clock(fake_clock);
  }
  void SetUp() override {
    if (peer_ < 0) GTEST_SKIP() << "needs a network of the test's own (root)";
    PeerTest::SetUp();
    ASSERT_GT(device_port_, 0);
    // Well past any answer of an earlier test.
    fake_now += 100;
    take_earlier_answers();
  }

  // Answers that an earlier test left unread would pass for answers of this one. The
  // sender sends one datagram after another: once a marker queued now reaches the
  // peer, every answer queued before it has been taken.
  static void take_earlier_answers() {
    const std::string marker = "marker of the test's start";
    quorlin::send_udp("127.0.0.1", marker);
    for (std::string got; (got = receive()) != marker;) ASSERT_FALSE(got.empty()) << "the marker did not come back";
  }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static std::uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  static void send(const std::string& datagram) {
    const sockaddr_in to = loopback(device_port_);
    ASSERT_EQ(sendto(peer_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram that reaches the peer; "" when none came within 10 s.
  static std::string receive() {
    pollfd waiting{peer_, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return "";
    char buffer[2048];
    const ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
  }

  // Datagrams are handled one after another: once this device's session shows, every
  // datagram sent before it has been handled and its answer, if any, queued.
  static void wait_until_registered(const std::string& id) {
    EXPECT_TRUE(test_support::wait_until([&] { return quorlin::sessions::device_ip(id) == "127.0.0.1"; })) << id;
  }

  // Waits until the fake peer has been pinged count times in all: the check of a
  // datagram's sender has been made.
  static void wait_for_pings(std::size_t count) {
    EXPECT_TRUE(test_support::wait_until([count] {
      std::size_t pings = 0;
      for (const std::string& line : pings_->all()) pings += line.find(" /api/v1/ping ") != std::string::npos;
      return pings >= count && quorlin::sessions::running_checks() == 0;
    })) << count;
  }
  static std::size_t pings_so_far() { return pings_->all().size(); }

  static bool set_up_;
  static int peer_;
  static std::uint16_t device_port_;
  // Live until the process ends, as the listener that pings it.
  static engine_test::RequestLog* pings_;
  static engine_test::FakePeer* fake_peer_;
};

bool UdpLoopbackTest::set_up_ = false;
int UdpLoopbackTest::peer_ = -1;
std::uint16_t UdpLoopbackTest::device_port_ = 0;
engine_test::RequestLog* UdpLoopbackTest::pings_ = nullptr;
engine_test::FakePeer* UdpLoopbackTest::fake_peer_ = nullptr;

std::string datagram_of(const std::string& id, const std::string& alias) { return id + "|Linux Test / Box|" + alias; }

TEST_F(UdpLoopbackTest, ADeviceHeardIsRecordedAndAnsweredOnlyOnceInTwoSeconds) {
  quorlin::settings::set_alias("First");
  fake_step = 0;
  const std::size_t pings = pings_so_far();
  send(datagram_of(kPeer, "Alice"));
  EXPECT_EQ(receive(), quorlin::datagram_utils::get_device_datagram());
  wait_until_registered(kPeer);
  EXPECT_EQ(quorlin::database::get_last_ip_for_device(kPeer), "127.0.0.1");

  // Heard again at the same second, and another id from the same address: neither
  // is answered, and the other id, which the address does not answer to, is not
  // recorded (its check is the one further ping).
  send(datagram_of(kPeer, "Alice"));
  send(datagram_of(kOtherPeer, "Bob"));
  wait_for_pings(pings + 2);
  EXPECT_EQ(quorlin::sessions::device_ip(kOtherPeer), "");
  EXPECT_EQ(quorlin::database::get_last_ip_for_device(kOtherPeer), "");

  // Three seconds on, the next datagram is answered; the answer shows the new alias,
  // so any answer to the two datagrams above would have reached the peer first.
  quorlin::settings::set_alias("Second");
  fake_now += 3;
  send(datagram_of(kPeer, "Alice"));
  const std::string answer = receive();
  EXPECT_EQ(answer, quorlin::datagram_utils::get_device_datagram());
  EXPECT_NE(answer.find("|Second"), std::string::npos) << answer;
}

// A datagram can come from anyone in anyone's name: a device is recorded as it
// described itself when its address answered the check, and a datagram of a device
// in session at its address is news only once; the rest cost no check, no store
// write and no line each.
TEST_F(UdpLoopbackTest, ADeviceIsRecordedAsItDescribesItselfAndItsDatagramsAreCheckedOnlyForNews) {
  fake_step = 0;
  const std::size_t pings = pings_so_far();
  send(datagram_of(kPeer, "Alice"));
  wait_for_pings(pings + 1);
  wait_until_registered(kPeer);
  const quorlin::Json recorded = quorlin::database::get_device(kPeer);
  EXPECT_EQ(quorlin::json::get_string(recorded, "alias"), "Alias from the ping");
  EXPECT_EQ(quorlin::json::get_string(recorded, "sys_info"), "System from the ping");
  const std::string stamp = store_test::single("select date_updated from devices where id = '" + kPeer + "'");

  testing::internal::CaptureStdout();
  // What the device says of itself, and what its answer proved false: old news.
  for (int i = 0; i < 100; ++i) {
    send(kPeer + "|System from the ping|Alias from the ping");
    send(datagram_of(kPeer, "Alice"));
  }
  // A made-up alias is news once, whatever number of times it comes.
  for (int i = 0; i < 50; ++i) send(datagram_of(kPeer, "Your Bank (official)"));
  wait_for_pings(pings + 2);
  // Datagrams are handled in turn: once the check of another id has been made,
  // every one before it was handled.
  send(datagram_of(kOtherPeer, "Bob"));
  wait_for_pings(pings + 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(pings_so_far(), pings + 3);
  EXPECT_EQ(quorlin::json::get_string(quorlin::database::get_device(kPeer), "alias"), "Alias from the ping");
  EXPECT_EQ(store_test::single("select date_updated from devices where id = '" + kPeer + "'"), stamp);
  // The one check of news writes the record; the 250 datagrams add a few lines at most.
  int lines = 0, store_writes = 0;
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    ++lines;
    store_writes += out.substr(at, end - at).find("create device") != std::string::npos;
  }
  EXPECT_LE(store_writes, 1) << out;
  EXPECT_LT(lines, 30) << out;
}

TEST_F(UdpLoopbackTest, OnlyValidDatagramsOfOtherDevicesAreRecordedOrAnswered) {
  // Every answer is due from now on, so only the datagram's own worth decides.
  fake_step = 3;
  quorlin::settings::set_alias("First");
  const std::string own = quorlin::settings::get_deviceid();
  const std::string invalid[] = {
      "",
      "fake datagram",
      kPeer + "|two fields",
      kPeer + "|four|fields|here",
      quorlin::datagram_utils::get_device_datagram(),  // our own, heard back
      std::string(64, 'A') + "|Linux|Upper",
      "fake_device|Linux|Short",
  };
  const std::size_t pings = pings_so_far();
  for (const std::string& datagram : invalid) send(datagram);
  send(datagram_of(kPeer, "Alice"));
  // The answer is written after the peer is recorded: wait for the answer itself
  // before the alias changes. Every invalid datagram was handled before it.
  EXPECT_NE(receive().find("|First"), std::string::npos);
  wait_until_registered(kPeer);
  // Only the valid datagram was checked.
  EXPECT_EQ(pings_so_far(), pings + 1);
  quorlin::settings::set_alias("Second");
  send(datagram_of(kOtherPeer, "Bob"));
  EXPECT_NE(receive().find("|Second"), std::string::npos);
  wait_for_pings(pings + 2);
  // kOtherPeer is not who answers at that address.
  std::vector<quorlin::Json> devices = quorlin::database::get_new_devices(0);
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(quorlin::sessions::device_ip(own), "");
}

}  // namespace
