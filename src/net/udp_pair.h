#pragma once
// One datagram waiting on the UDP send queue: where it goes and what it says.

#include <string>

namespace quorlin {

struct udp_pair {
  std::string address;   // destination address
  std::string datagram;  // text to send
};

}  // namespace quorlin
