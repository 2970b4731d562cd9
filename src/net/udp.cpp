/*
 * Runs the UDP side of the program on two threads: a listener that takes datagrams from an IPv4
 * socket, and a sender that drains a queue. A datagram that names a peer goes to
 * sessions::heard_in_datagram, and its answer, when one is due, goes back through the same queue
 * that send_udp fills, so the listener does not wait for a send. The free functions work on the
 * service in the core's slot and do nothing while there is none. Both threads run until quitting()
 * is true, which must come before stop() can join them.
 */
#include "net/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/blocking_queue.h"
#include "foundation/core_slot.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "net/datagram.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "net/udp_pair.h"
#include "store/settings.h"

namespace quorlin {

namespace {

// A datagram longer than this reaches the reader cut to its first bytes.
constexpr std::size_t max_datagram = 1500;
// Compared with <= on whole seconds: after an answer at 100, datagrams at 101 and 102 get none and
// one at 103 does.
constexpr std::int64_t answer_spacing_seconds = 2;
// Must not be less than answer_spacing_seconds, or an address would be forgotten while its last
// answer still has to hold the next one back.
constexpr std::int64_t forget_after_seconds = 10;
constexpr std::int64_t log_summary_seconds = 10;
constexpr std::size_t log_followed_addresses = 1024;

// The core's UDP service. Never destroyed: any caller of send_udp may use it until
// the process ends.
core_slot<udp_service>& slot_of_core() {
  static auto* slot = new core_slot<udp_service>;
  return *slot;
}

std::shared_ptr<udp_service> service_of_core() { return slot_of_core().get(); }

}  // namespace

udp_service::udp_service(options given) : options_(given), clock_(given.clock ? given.clock : steady_seconds) {}

std::int64_t udp_service::now() const { return clock_.load()(); }

// May be called while the listener runs, since now() loads the clock afresh each time. It paces
// the answers in take_datagram; the listener's log keeps to steady_seconds whatever is set here.
void udp_service::set_clock(seconds_clock clock) { clock_.store(clock ? clock : steady_seconds); }

void udp_service::send_now(const std::string& address, const std::string& datagram) const {
  const std::uint16_t destination_port = options_.peer_port;
  const std::string url = "udp://" + address + ":" + std::to_string(destination_port);
  std::cout << "sending udp " << url << ";;;" << datagram << std::endl;

  sockaddr_storage to{};
  socklen_t to_length = 0;
  in_addr v4;
  in6_addr v6;
  // Plain IPv4 is tried first. Otherwise the address must be a bracketed IPv6 one, whose brackets
  // inet_pton would refuse: "[::1]" has 5 characters, so substr(1, 3) gives "::1".
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    sin->sin_port = htons(destination_port);
    to_length = sizeof(sockaddr_in);
  } else if (is_peer_address(address) &&
             inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    sin6->sin6_port = htons(destination_port);
    to_length = sizeof(sockaddr_in6);
  } else {
    std::cout << "udp send dropped, not an address: " << address << std::endl;
    return;
  }

  // A new socket for each datagram, in the destination's family. It is not bound, so the system
  // picks the source port.
  const int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::cout << "udp send dropped: " << std::strerror(errno) << std::endl;
    return;
  }
  const int on = 1;
  // Without this option a send to a broadcast address is refused. Its result can be ignored: other
  // sends do not need it, and a refused broadcast is logged below.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), to_length) < 0) {
    std::cout << "udp send to " << address << " failed: " << std::strerror(errno) << std::endl;
  } else {
    std::cout << "sent datagram " << std::endl;
  }
  close(fd);
}

void udp_service::run_sender() {
  udp_pair item;
  while (!quitting()) {
    queue_.wait_dequeue(item);
    // Asked again because the wait may have been ended by the empty pair from stop(), which must
    // not be sent. Pairs still queued at that time are dropped.
    if (quitting()) break;
    send_now(item.address, item.datagram);
  }
  std::cout << "udp send queue stopped" << std::endl;
}

// One datagram from address: record the device it names and answer it, at most once
// in every few seconds per address.
void udp_service::take_datagram(const std::string& datagram, const std::string& address,
                                udp_answer_limiter& limiter, bool logged) {
  if (logged) std::cout << "got datagram " << datagram << " from " << address << std::endl;
  std::string id, sys_info, alias;
  if (!datagram_utils::parse_device_datagram(datagram, id, sys_info, alias)) return;
  // Our own broadcasts come back to us; ids of any other form are not devices.
  if (!settings::is_peer_device_id(id)) return;
  if (quitting() || !is_peer_address(address)) return;
  // A datagram can carry any id, alias and source: the device is recorded where it
  // says it is only once that address has shown the certificate pinned to the id,
  // and as it describes itself there. One from a device in session at its address
  // that tells nothing new costs nothing more.
  sessions::heard_in_datagram(id, address, {sys_info, alias});
  // The limiter comes last because answer_due counts an answer as given when it says yes: a
  // datagram dropped above, or one whose recording threw, leaves the address its turn. The answer
  // goes to peer_port, whatever port the datagram came from.
  if (limiter.answer_due(address, now())) send(address, datagram_utils::get_device_datagram());
}

void udp_service::run_listener(int fd) {
  // The limiter and the log belong to this thread alone, so they need no lock.
  udp_answer_limiter limiter;
  datagram_log log;
  std::vector<char> buffer(max_datagram);
  std::int64_t log_checked = 0;
  while (!quitting()) {
    // Once a second at most: a flood must not pay a walk of the table per datagram.
    if (steady_seconds() != log_checked) {
      log_checked = steady_seconds();
      for (const std::string& line : log.due(log_checked)) std::cout << line << std::endl;
    }
    pollfd waiting{fd, POLLIN, 0};
    // The short timeout lets an idle listener notice quitting() within about 50 ms, as nothing
    // else wakes it, and lets log summaries come out when no datagrams arrive.
    if (poll(&waiting, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from)->sin_addr, text, sizeof text);
    const bool logged = log.log_this(text, steady_seconds());
    if (logged) std::cout << "received data packets of size " << n << std::endl;
    if (n == 0 || from.ss_family != AF_INET) continue;
    // An exception that left the thread's function would end the whole process.
    try {
      take_datagram(std::string(buffer.data(), static_cast<std::size_t>(n)), text, limiter, logged);
    } catch (const std::exception& error) {
      // A store that cannot be read now must not end the listener.
      std::cout << "datagram from " << text << " not recorded: " << error.what() << std::endl;
    }
  }
  close(fd);
  std::cout << "udp polling stopped" << std::endl;
}

namespace {

int bind_listener(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
    // close may overwrite errno, which start() prints as the reason for the failed bind.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

bool udp_answer_limiter::answer_due(const std::string& address, std::int64_t now_seconds) {
  for (auto it = last_answer_.begin(); it != last_answer_.end();) {
    // The sweep over the whole table keeps it to addresses answered in the last ten seconds.
    it = now_seconds - it->second > forget_after_seconds ? last_answer_.erase(it) : std::next(it);
  }
  auto it = last_answer_.find(address);
  // A refusal leaves the stored time alone, so an address heard every second is still answered
  // every third one: at 100, 103, 106.
  if (it != last_answer_.end() && now_seconds - it->second <= answer_spacing_seconds) return false;
  last_answer_[address] = now_seconds;
  return true;
}

bool datagram_log::log_this(const std::string& address, std::int64_t now_seconds) {
  auto it = followed_.find(address);
  if (it == followed_.end()) {
    if (followed_.size() >= log_followed_addresses) {
      // With the table full, a new address gets no entry and is only counted with the others, so
      // memory stays bounded however many addresses send.
      ++unfollowed_;
      return false;
    }
    followed_.emplace(address, followed{now_seconds, 0});
    return true;
  }
  ++it->second.unlogged;
  return false;
}

std::vector<std::string> datagram_log::due(std::int64_t now_seconds) {
  std::vector<std::string> lines;
  for (auto it = followed_.begin(); it != followed_.end();) {
    // An address first heard at 100 with seven datagrams has one logged and six counted. From 110
    // on its summary says 6 and the entry goes, so its next datagram is logged in full again.
    if (now_seconds - it->second.since < log_summary_seconds) {
      ++it;
      continue;
    }
    if (it->second.unlogged > 0) {
      lines.push_back(std::to_string(it->second.unlogged) + " more datagrams from " + it->first + " not logged");
    }
    it = followed_.erase(it);
  }
  // While the table stays full the count goes on growing, instead of giving a line at every check.
  if (unfollowed_ > 0 && followed_.size() < log_followed_addresses) {
    lines.push_back(std::to_string(unfollowed_) + " more datagrams from other addresses not logged");
    unfollowed_ = 0;
  }
  return lines;
}

void udp_service::start() {
  std::call_once(started_, [this] {
    // A device that cannot listen is deaf to datagrams but still sends its own.
    const int fd = bind_listener(options_.port);
    if (fd < 0) {
      std::cout << "udp listener could not bind port " << options_.port << ": " << std::strerror(errno) << std::endl;
    } else {
      listener_ = std::thread([this, fd] { run_listener(fd); });
    }
    sender_ = std::thread([this] { run_sender(); });
    // Set last, so that stop() does not touch the thread members while they are still being
    // assigned.
    running_ = true;
  });
}

void udp_service::stop() {
  // Before quitting() is true the threads would not leave their loops and the joins would never
  // return.
  if (!quitting() || !running_.load()) return;
  std::call_once(stopped_, [this] {
    // The sender waits on the queue without a timeout; this pair wakes it. The listener needs no
    // such help, and is not joinable when the bind failed.
    queue_.enqueue(udp_pair{});
    if (listener_.joinable()) listener_.join();
    if (sender_.joinable()) sender_.join();
  });
}

void udp_service::send(const std::string& address, const std::string& datagram) {
  queue_.enqueue(udp_pair{address, datagram});
}

void start_udp_server(std::uint16_t port, std::uint16_t peer_port) {
  const auto service = slot_of_core().fill_once([&] {
    udp_service::options options;
    options.port = port;
    options.peer_port = peer_port;
    return std::make_shared<udp_service>(options);
  });
  if (service) service->start();
}

void stop_udp_server() {
  if (const auto service = service_of_core()) service->stop();
}

// With no service in the slot the datagram is dropped silently. Otherwise this only queues it; a
// failed send shows in the log, not here.
void send_udp(const std::string& address, const std::string& datagram) {
  if (const auto service = service_of_core()) service->send(address, datagram);
}

void set_udp_clock(seconds_clock clock) {
  if (const auto service = service_of_core()) service->set_clock(clock);
}

}  // namespace quorlin
