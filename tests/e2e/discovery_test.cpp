// Discovery datagrams, the session table and the API's access rule between devices in
// network namespaces of their own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "devices.h"
#include "foundation/json.h"
#include "support/wait.h"

using ::testing::HasSubstr;

namespace {

namespace json = quorlin::json;
using quorlin::Json;

const std::string kPeer = std::string(63, 'a') + "1";
const std::string kOtherPeer = std::string(63, 'b') + "2";

// A UDP socket bound to address:port inside the network namespace netns; -1 on failure.
// It is made on a thread that enters the namespace, so the test's own thread stays
// in the machine's network.
int udp_socket_in(const std::string& netns, const std::string& address, std::uint16_t port) {
  int fd = -1;
  std::thread([&] {
    const int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    const bool entered = setns(ns, CLONE_NEWNET) == 0;
    close(ns);
    if (!entered) return;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

bool send_to(int fd, const std::string& address, const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(45001);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

// The next datagram on fd; "" when none came within the harness's patience.
std::string receive(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  const int ms = static_cast<int>(std::chrono::milliseconds(e2e::patience).count());
  if (poll(&waiting, 1, ms) != 1) return "";
  char buffer[2048];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

std::string datagram_of(const std::string& id, const std::string& alias) { return id + "|Linux E2E / Box|" + alias; }

// Each test plays its part of discovery itself: its devices run no discovery of their own.
class DiscoveryEndToEnd : public e2e::NamespaceTest {
 protected:
  static bool session_is(e2e::Device& device, const std::string& id, const std::string& address) {
    return test_support::wait_until([&] { return device.command("session " + id) == address; });
  }
};

TEST_F(DiscoveryEndToEnd, ADatagramIsAnsweredOnceAndNotAgainWithinTwoSeconds) {
  e2e::Device b(pair_->b(), home("b"), e2e::Run::services_only);
  ASSERT_FALSE(b.start().empty());
  ASSERT_EQ(b.command("api /new_settings {\"alias\": \"First\"}"), "{\"status\": \"success\"}");
  // The test plays a device in A on the discovery port, and a host there answers
  // B's pings back as that device.
  e2e::Device peer(pair_->a(), home("a"), e2e::Run::hostile);
  ASSERT_FALSE(peer.start().empty());
  ASSERT_EQ(peer.command("claim " + kPeer), kPeer);
  const int a = udp_socket_in(pair_->a(), "10.200.0.1", 45001);
  ASSERT_GE(a, 0);

  const auto first_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_to(a, "10.200.0.2", datagram_of(kPeer, "Alice")));
  const std::string answer = receive(a);
  EXPECT_EQ(answer.rfind(b.id() + "|", 0), 0u) << answer;
  EXPECT_THAT(answer, testing::EndsWith("|First"));
  EXPECT_TRUE(session_is(b, kPeer, "10.200.0.1"));

  // Heard again, and another id from the same address: neither answered, and the
  // other id, which the address does not answer to, not recorded. B handles
  // datagrams in order, so once it has asked the address about the second id, the
  // repeat has been handled too.
  ASSERT_TRUE(send_to(a, "10.200.0.2", datagram_of(kPeer, "Alice")));
  ASSERT_TRUE(send_to(a, "10.200.0.2", datagram_of(kOtherPeer, "Bob")));
  EXPECT_TRUE(test_support::wait_until([&] { return peer.count("got 10.200.0.2 /api/v1/ping") == 2; }));
  EXPECT_EQ(b.command("session " + kOtherPeer), "");
  const bool within_two_seconds = std::chrono::steady_clock::now() - first_sent < std::chrono::seconds(2);

  // Once the spacing has passed, B answers again, now under a new alias: an answer to
  // the two datagrams above would have reached A before this one.
  ASSERT_EQ(b.command("api /new_settings {\"alias\": \"Second\"}"), "{\"status\": \"success\"}");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(send_to(a, "10.200.0.2", datagram_of(kPeer, "Alice")));
  const std::string next = receive(a);
  if (within_two_seconds) {
    EXPECT_THAT(next, testing::EndsWith("|Second"));
  }
  close(a);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(DiscoveryEndToEnd, PeersGetUnknownEndpointForWhatOnlyTheDeviceItselfMayAsk) {
  e2e::Device a(pair_->a(), home("a"), e2e::Run::services_only);
  e2e::Device b(pair_->b(), home("b"), e2e::Run::services_only);
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_EQ(b.command("api /new_settings {\"alias\": \"Kept\"}"), "{\"status\": \"success\"}");

  for (const std::string path : {"/new_settings", "/create_device", "/who_am_i", "/run_tests"}) {
    const Json reply = json::parse(a.command("http https://10.200.0.2:45001/api/v1" + path +
                                             " {\"alias\": \"Taken\", \"id\": \"x\", \"sys_info\": \"y\"}"));
    EXPECT_EQ(reply, (Json{{"endpoint", path}, {"error_code", "unknown_endpoint"}, {"status", "error"}})) << path;
  }
  // Nothing of it happened on B.
  EXPECT_EQ(json::get_string(json::parse(b.command("api /who_am_i")), "alias"), "Kept");
  EXPECT_EQ(b.command("api /get_recently_changed_devices {}"),
            "{\"devices\": [], \"last_pull_devices\": \"0\", \"status\": \"success\"}");
  EXPECT_FALSE(b.printed("append_test"));
  // The same server answers the device itself, calling over loopback.
  EXPECT_EQ(b.command("http https://127.0.0.1:45001/api/v1/hello_world {}"), "{\"status\": \"success\"}");

  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(DiscoveryEndToEnd, RequestsThroughTheSessionTableFollowThePeer) {
  const std::string a_home = home("a");
  auto a = std::make_unique<e2e::Device>(pair_->a(), a_home, e2e::Run::services_only);
  e2e::Device b(pair_->b(), home("b"), e2e::Run::services_only);
  ASSERT_FALSE(a->start().empty());
  ASSERT_FALSE(b.start().empty());
  const std::string a_id = a->id();
  const std::string ping = "{\"device_id\": \"" + a_id + "\"}";

  // A knows nothing of B: nothing is sent.
  EXPECT_EQ(a->command("request " + b.id() + " /ping " + ping), "");
  // B makes itself known to A with a ping, which A stores with B's address.
  const std::string b_ping = "{\"alias\": \"Bob\", \"device_id\": \"" + b.id() + "\", \"sys_info\": \"Linux B\"}";
  ASSERT_THAT(b.command("http https://10.200.0.1:45001/api/v1/ping " + b_ping), HasSubstr(a_id));
  // once B's address has answered A's ping back as B.
  ASSERT_TRUE(session_is(*a, b.id(), "10.200.0.2"));

  // After a restart A has no session, but reaches B at the stored address; the answer
  // makes B connected again, and the page hears of it.
  ASSERT_EQ(a->stop(), 0);
  a = std::make_unique<e2e::Device>(pair_->a(), a_home, e2e::Run::services_only);
  ASSERT_EQ(a->start(), a_id);
  ASSERT_EQ(a->command("session " + b.id()), "");
  const Json reply = json::parse(a->command("request " + b.id() + " /ping " + ping));
  EXPECT_EQ(json::get_string(reply, "remote_id"), b.id());
  EXPECT_EQ(a->command("session " + b.id()), "10.200.0.2");
  EXPECT_TRUE(a->printed("event {\"action\": \"peers_updated\"}"));
  // B in turn registered A at the address A called from.
  EXPECT_TRUE(session_is(b, a_id, "10.200.0.1"));

  // A peer that does not answer keeps its session: dropping it is the caller's call.
  ASSERT_EQ(b.stop(), 0);
  EXPECT_EQ(a->command("request " + b.id() + " /ping " + ping), "");
  EXPECT_EQ(a->command("session " + b.id()), "10.200.0.2");
  EXPECT_EQ(a->stop(), 0);
}

}  // namespace
