#pragma once
// Networks of the test's own, entered by one thread and whatever it starts. The
// isolated kind is a fresh network namespace with nothing but its loopback interface.
// It has no name, so it goes away by itself once that thread and everything it
// started have ended: nothing to clean up, and nothing inside can reach the
// machine's networks. Every loopback address is free there, port 45001 included.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// Runs fn on a new thread inside a new network namespace with its loopback up;
// threads that fn starts share the namespace. False (fn not run) when the namespace
// cannot be made, as without root.
inline bool in_isolated_network(const std::function<void()>& fn) {
  bool entered = false;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    close(fd);
    if (!up) return;
    entered = true;
    fn();
  });
  worker.join();
  return entered;
}

// Runs fn on a new thread inside the named network namespace (one of "ip netns");
// threads that fn starts, and sockets it opens, belong to that namespace. False (fn
// not run) when it cannot be entered.
inline bool in_network_namespace(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  std::thread worker([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  worker.join();
  return entered;
}

}  // namespace test_support
