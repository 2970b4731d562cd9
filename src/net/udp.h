#pragma once
// Discovery datagrams on UDP: a listener on every IPv4 address that records each
// other device it hears and answers it with this device's own datagram, and a sender
// that sends queued datagrams, broadcast or unicast, one fresh socket each.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorlin {

constexpr std::uint16_t udp_port = 45001;

// Starts the listener on port (bound before this returns) and the sender, which
// sends to peer_port. Both are 45001 but for tests, where both ends share one host.
// Later calls do nothing. The threads run until the process quits.
void start_udp_server(std::uint16_t port = udp_port, std::uint16_t peer_port = udp_port);

// Ends both threads once the program quits and waits for them: the listener sees
// the flag within its poll, the sender is woken by one last item it does not send.
// Call after quit(); does nothing when the server was never started.
void stop_udp_server();

// Queues datagram for address (dotted IPv4, broadcast or not, or bracketed IPv6);
// never blocks. Dropped while the server has not been started.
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

// Whole seconds of a monotonic clock, read by the listener to space its answers.
// Tests replace it to step over the spacing without waiting.
using seconds_clock = std::int64_t (*)();
void set_udp_clock(seconds_clock clock);

}  // namespace quorlin
