#include "net/message_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "net/datagram.h"
#include "net/udp.h"
#include "platform/platform.h"
#include "store/settings.h"
#include "support/peer_fixture.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
namespace handler = quorlin::message_handler;

class MessageHandlerTest : public peer_test::PeerTest {};

TEST_F(MessageHandlerTest, JsonTextHasItsMembersInKeyOrder) {
  EXPECT_EQ(quorlin::json_to_string(Json{{"b", "1"}, {"a", Json{{"d", 2}, {"c", true}}}}),
            R"({"a": {"c": true, "d": 2}, "b": "1"})");
}

TEST_F(MessageHandlerTest, OnlyAnInitRequestIsAnswered) {
  for (const char* ignored : {R"({"action": "update_ssid"})", R"({"action": ""})", "{}", "not json", R"({"action": 5})",
                              R"(["request_init"])"}) {
    handler::process_message(ignored, "");
    EXPECT_TRUE(quorlin::platform::recorded_native_events().empty()) << ignored;
  }
  quorlin::settings::set_alias("Swift Crane");
  quorlin::platform::clear_recorded_native_events();
  handler::process_message(R"({"action": "request_init"})", "");
  EXPECT_EQ(
      quorlin::platform::recorded_native_events(),
      std::vector<std::string>{quorlin::json_to_string(Json{{"action", "response_init"},
                                                            {"alias", "Swift Crane"},
                                                            {"sys_info", quorlin::platform::human_readable_sysinfo()},
                                                            {"userid", quorlin::settings::get_deviceid()}})});

  quorlin::platform::clear_recorded_native_events();
  handler::process_update_ssid(Json());
  EXPECT_EQ(quorlin::platform::recorded_native_events(),
            std::vector<std::string>{R"({"action": "update_ssid", "ssid": ""})"});
}

// Datagrams that reach socket fd, up to at most `most` of them, until none comes
// within timeout_ms.
std::vector<std::string> receive(int fd, int timeout_ms, std::size_t most) {
  std::vector<std::string> received;
  pollfd waiting{fd, POLLIN, 0};
  while (received.size() < most && poll(&waiting, 1, timeout_ms) == 1) {
    char buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) break;
    received.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// In a network namespace of its own, with one broadcast-capable interface: the burst
// reaches no real network. Exits 0 when one burst of ten rounds went out and a second
// call made meanwhile returned at once.
void burst_in_own_namespace() {
  if (unshare(CLONE_NEWNET) != 0) std::exit(10);
  const auto ip = [](const QStringList& args) { return QProcess::execute("ip", args) == 0; };
  if (!ip({"link", "add", "burst0", "type", "veth", "peer", "name", "burst1"}) ||
      !ip({"addr", "add", "10.201.0.1/24", "brd", "+", "dev", "burst0"}) || !ip({"link", "set", "burst0", "up"}) ||
      !ip({"link", "set", "burst1", "up"}) || !ip({"link", "set", "lo", "up"}))
    std::exit(11);
  // The far end comes up a moment later; until then the interface is not running.
  for (int i = 0; i < 500 && quorlin::platform::get_broadcast_addresses().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (quorlin::platform::get_broadcast_addresses() != std::vector<std::string>{"10.201.0.255"}) std::exit(12);

  const std::uint16_t listen_port = 45611, peer_port = 45612;
  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer_port);
  if (bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(13);
  quorlin::start_udp_server(listen_port, peer_port);

  // Short rounds keep the test short; still long enough for the second call to
  // come while the first burst runs.
  handler::set_broadcast_pause(std::chrono::milliseconds(500));
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    handler::send_udp_broadcasts();
    first_done = true;
  });
  // The first datagram shows the burst running.
  std::vector<std::string> received = receive(peer, 10000, 1);
  if (received.empty()) std::exit(14);
  handler::send_udp_broadcasts();
  if (first_done) std::exit(15);  // the second call waited for, or ran, a burst
  first.join();
  for (const std::string& more : receive(peer, 1000, 100)) received.push_back(more);
  if (received.size() != 10) {
    std::cerr << "datagrams: " << received.size() << std::endl;
    std::exit(16);
  }
  for (const std::string& datagram : received) {
    if (datagram != quorlin::datagram_utils::get_device_datagram()) std::exit(17);
  }
  std::exit(0);
}

TEST_F(MessageHandlerTest, OneBurstAtATimeOfTenRoundsToEveryBroadcastAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(burst_in_own_namespace(), testing::ExitedWithCode(0), "");
}

}  // namespace
