#include "platform/platform.h"

#include "platform/netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QNetworkInterface>

#include <chrono>
#include <cstring>
#include <thread>

using quorlin::test::NetNamespace;
using Lists = std::pair<std::vector<std::string>, std::vector<std::string>>;

namespace {

Lists lists_inside(const NetNamespace& ns) {
  Lists lists;
  EXPECT_TRUE(ns.inside([&] {
    lists = {quorlin::platform::get_broadcast_addresses(), quorlin::platform::get_local_ips()};
  }));
  return lists;
}

// A tun device is a point-to-point link without broadcast, as a VPN tunnel is; it
// runs while a process holds it open. Returns the descriptor, or -1.
int open_tunnel(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &req) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

#define REQUIRE_NAMESPACE(ns) \
  if (!(ns).ok()) GTEST_SKIP() << "needs root and ip(8) to make a network namespace"

TEST(NetworkInterfaces, OnlyLoopbackGivesEmptyLists) {
  NetNamespace ns;
  REQUIRE_NAMESPACE(ns);
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  const Lists lists = lists_inside(ns);
  EXPECT_TRUE(lists.first.empty());
  EXPECT_TRUE(lists.second.empty());
}

TEST(NetworkInterfaces, ListsFollowInterfaceStateAndOrder) {
  NetNamespace ns;
  REQUIRE_NAMESPACE(ns);
  Lists first, second;
  ASSERT_TRUE(ns.inside([&] {
    // Made first, so it comes first in interface order.
    const int tunnel = open_tunnel("tn0");
    ASSERT_GE(tunnel, 0);
    const std::vector<std::vector<std::string>> setup = {
        {"link", "set", "lo", "up"},
        {"link", "set", "tn0", "addrgenmode", "none"},
        {"addr", "add", "10.203.0.1", "peer", "10.203.0.2", "dev", "tn0"},
        {"link", "set", "tn0", "up"},
        // Two running interfaces on one network; the second also on a /16.
        {"link", "add", "a0", "index", "10", "type", "veth", "peer", "name", "a1", "index", "11"},
        {"link", "set", "a0", "addrgenmode", "none"},
        {"link", "set", "a1", "addrgenmode", "none"},
        {"addr", "add", "10.200.0.1/24", "brd", "+", "dev", "a0"},
        {"-6", "addr", "add", "fe80::1/64", "dev", "a0", "nodad"},
        {"addr", "add", "10.200.0.2/24", "brd", "+", "dev", "a1"},
        {"addr", "add", "10.1.2.3/16", "brd", "10.1.255.255", "dev", "a1"},
        {"link", "set", "a0", "up"},
        {"link", "set", "a1", "up"},
        // Up without a carrier (its peer is down), and down: neither runs.
        {"link", "add", "b0", "index", "20", "type", "veth", "peer", "name", "b1", "index", "21"},
        {"addr", "add", "10.202.0.1/24", "brd", "+", "dev", "b0"},
        {"addr", "add", "10.202.0.2/24", "brd", "+", "dev", "b1"},
        {"link", "set", "b0", "up"},
    };
    for (const auto& args : setup) ASSERT_TRUE(ns.ip(args)) << args[0] << " " << args[1];
    // The kernel may mark an interface running a moment after it came up (later under
    // load): wait for each one that should run.
    const auto running = [](const char* name) {
      return QNetworkInterface::interfaceFromName(name).flags().testFlag(QNetworkInterface::IsRunning);
    };
    for (int i = 0; i < 200 && !(running("tn0") && running("a0") && running("a1")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first = {quorlin::platform::get_broadcast_addresses(), quorlin::platform::get_local_ips()};
    second = {quorlin::platform::get_broadcast_addresses(), quorlin::platform::get_local_ips()};
    close(tunnel);
  }));
  EXPECT_EQ(first.first, (std::vector<std::string>{"10.200.0.255", "10.200.0.255", "10.1.255.255"}));
  EXPECT_EQ(first.second,
            (std::vector<std::string>{"10.203.0.1", "10.200.0.1", "fe80::1%a0", "10.200.0.2", "10.1.2.3"}));
  EXPECT_EQ(second, first);
}
