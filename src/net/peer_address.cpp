/*
 * Brings a socket's address text into one form and tests or groups texts already in it. The two
 * parsers decide what counts as that form, and the functions after peer_address rest on them.
 */
#include "net/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorlin {

namespace {

bool parse_ipv4(const std::string& text, in_addr* out) {
  // inet_pton takes exactly four decimal numbers without leading zeros.
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool parse_bracketed_ipv6(const std::string& text, in6_addr* out) {
  // The shortest address is "[::]", four characters.
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  const std::string inner = text.substr(1, text.size() - 2);
  for (char c : inner) {
    const bool hex_lower = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Refuses capitals and zones, and also a null character, at which c_str() would end the text
    // early.
    if (!hex_lower && c != ':' && c != '.') return false;
  }
  return inet_pton(AF_INET6, inner.c_str(), out) == 1;
}

}  // namespace

std::string peer_address(const std::string& ip_text) {
  std::string text = ip_text.substr(0, ip_text.find('%'));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos) text.erase(0, 7);
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text;
}

bool is_peer_address(const std::string& text) {
  in_addr v4;
  in6_addr v6;
  return parse_ipv4(text, &v4) || parse_bracketed_ipv6(text, &v6);
}

bool is_loopback_address(const std::string& text) {
  in_addr v4;
  if (parse_ipv4(text, &v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  return parse_bracketed_ipv6(text, &v6) && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::string host_key(const std::string& address) {
  in6_addr v6;
  if (!parse_bracketed_ipv6(address, &v6)) return address;
  // Zeroes the low 64 bits, so "[fd00:200::1:2]" and "[fd00:200::9]" share the key
  // "[fd00:200::]/64".
  std::memset(v6.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = "";
  if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return address;
  return "[" + std::string(text) + "]/64";
}

}  // namespace quorlin
