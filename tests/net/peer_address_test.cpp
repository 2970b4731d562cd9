#include "net/peer_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PeerAddress, NormalisesSocketAddressTexts) {
  const struct {
    std::string raw, expected;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::FFFF:10.0.0.7", "10.0.0.7"},
      {"FE80::1%en0", "[fe80::1]"},
      {"fe80::1c2b:3aff:fe4d:5e6f%eth0", "[fe80::1c2b:3aff:fe4d:5e6f]"},
      {"::ffff:abcd", "[::ffff:abcd]"},
      {"::1", "[::1]"},
      {"2001:DB8::A", "[2001:db8::a]"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorlin::peer_address(c.raw), c.expected) << c.raw;
}

TEST(PeerAddress, AcceptsOnlyDottedIpv4AndBracketedIpv6) {
  for (const char* good : {"192.168.1.20", "127.0.0.1", "[::1]", "[fe80::1]", "[2001:db8::a]"})
    EXPECT_TRUE(quorlin::is_peer_address(good)) << good;
  for (const char* bad : {"", "test", "localhost", "example.com", "::1", "fe80::1", "[fe80::1%eth0]",
                          "[192.168.1.20]", "192.168.1", "192.168.1.256", "192.168.1.20:45001",
                          "[::1]:45001", "1.2.3.4/x", "[]", "[", " 10.0.0.1"})
    EXPECT_FALSE(quorlin::is_peer_address(bad)) << bad;
}

}  // namespace
