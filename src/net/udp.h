#pragma once
// Discovery datagrams on UDP: a listener on every IPv4 address that records each
// other device it hears and answers it with this device's own datagram, and a sender
// that sends queued datagrams, broadcast or unicast, one fresh socket each.

#include <cstdint>
#include <string>
#include <unordered_map>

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

// Whole seconds of a monotonic clock, read by the listener to space its answers.
// Tests replace it to step over the spacing without waiting.
using seconds_clock = std::int64_t (*)();
void set_udp_clock(seconds_clock clock);

}  // namespace quorlin
