#pragma once
// Discovery datagrams on UDP: a listener on every IPv4 address that records each
// other device it hears and answers it with this device's own datagram, and a sender
// that sends queued datagrams, broadcast or unicast, one fresh socket each.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/blocking_queue.h"
#include "foundation/quitting.h"
#include "net/udp_pair.h"

namespace quorlin {

constexpr std::uint16_t udp_port = 45001;

// Whole seconds of a monotonic clock, read by the listener to space its answers.
// Tests replace it to step over the spacing without waiting.
using seconds_clock = std::int64_t (*)();

class udp_answer_limiter;

// The listener and the sender, with all they share as members: the send queue, the
// ports, the clock and the two threads. The core makes one at start
// (start_udp_server); it is never destroyed while its threads run.
class udp_service {
 public:
  struct options {
    // The listener's port and the one datagrams go to: both 45001 but for tests,
    // where both ends share one host.
    std::uint16_t port = udp_port;
    std::uint16_t peer_port = udp_port;
    seconds_clock clock = nullptr;  // the real one when null
  };

  explicit udp_service(options given);
  udp_service(const udp_service&) = delete;
  udp_service& operator=(const udp_service&) = delete;

  // Binds the listener (before this returns) and starts it and the sender; once.
  void start();
  // Ends both threads once the program quits and waits for them: the listener sees
  // the flag within its poll, the sender is woken by one last item it does not send.
  // Does nothing before quit() or when never started; once.
  void stop();
  // Queues datagram for address; never blocks.
  void send(const std::string& address, const std::string& datagram);
  void set_clock(seconds_clock clock);

 private:
  std::int64_t now() const;
  void send_now(const std::string& address, const std::string& datagram) const;
  void run_sender();
  void run_listener(int fd);
  void take_datagram(const std::string& datagram, const std::string& address, udp_answer_limiter& limiter,
                     bool logged);

  const options options_;
  std::atomic<seconds_clock> clock_;
  BlockingQueue<udp_pair, quitting> queue_;
  std::thread listener_;
  std::thread sender_;
  std::once_flag started_;
  std::once_flag stopped_;
  std::atomic<bool> running_{false};
};

// Makes the core's UDP service and starts it, listening on port and sending to
// peer_port. Later calls do nothing. The threads run until the process quits.
void start_udp_server(std::uint16_t port = udp_port, std::uint16_t peer_port = udp_port);

// Stops the core's UDP service (udp_service::stop). Call after quit(); does nothing
// when the server was never started.
void stop_udp_server();

// Queues datagram for address (dotted IPv4, broadcast or not, or bracketed IPv6)
// with the core's UDP service; never blocks. Dropped while it has not been started.
void send_udp(const std::string& address, const std::string& datagram);

// Spaces the answers to one address: an answer is due when more than 2 whole seconds
// have passed since the last answer to it. Times older than 10 s are forgotten, so
// the table holds only the addresses answered lately.
class udp_answer_limiter {
 public:
  bool answer_due(const std::string& address, std::int64_t now_seconds);
  std::size_t size() const { return last_answer_.size(); }

 private:
  std::unordered_map<std::string, std::int64_t> last_answer_;
};

// Keeps the listener's per-datagram lines in bounds: the first datagram from an
// address is logged as it comes, the others from it in the next 10 s are only
// counted, and the count is written in one line once those 10 s are over. At most
// 1024 addresses are followed at a time; datagrams from further ones are counted
// together. A flood from one host costs a line every 10 s, not two a datagram.
class datagram_log {
 public:
  // True when the lines of this datagram are to be written.
  bool log_this(const std::string& address, std::int64_t now_seconds);
  // The summary lines of the addresses whose 10 s are over, to be written.
  std::vector<std::string> due(std::int64_t now_seconds);

 private:
  struct followed {
    std::int64_t since;
    std::uint64_t unlogged;
  };
  std::unordered_map<std::string, followed> followed_;
  std::uint64_t unfollowed_ = 0;
};

// Replaces the clock of the core's UDP service (null: the real one); dropped while
// it has not been started.
void set_udp_clock(seconds_clock clock);

}  // namespace quorlin
