#include "net/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace quorlin {

std::string peer_address(const std::string& ip_text) {
  std::string text = ip_text.substr(0, ip_text.find('%'));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text;
}

bool is_peer_address(const std::string& text) {
  unsigned char bytes[16];
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    // inet_pton refuses zones, so a bracketed text with "%" fails here as it should.
    return inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), bytes) == 1;
  }
  return inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

}  // namespace quorlin
