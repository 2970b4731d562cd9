/*
 * Tables of inputs and expected results pin down how address texts are accepted, normalised and
 * grouped by host. The tests share no state, and a failing row prints its input. The accepted form
 * is the one the normaliser produces: bare dotted IPv4, or lowercase IPv6 in brackets without a
 * zone.
 */
#include "net/peer_address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AddressCase {
  std::string text;
  bool peer;
  bool loopback;
};

TEST(PeerAddress, OnlyNormalisedAddressesAreAccepted) {
  // Rows marked loopback are marked peer as well. The last row passes its length, 11, because a
  // plain literal would end at the zero byte and become the valid 127.0.0.1.
  const AddressCase cases[] = {
      {"192.168.1.20", true, false},
      {"10.0.0.7", true, false},
      {"127.0.0.1", true, true},
      {"127.0.0.2", true, true},
      {"[fe80::1c2b:3aff:fe4d:5e6f]", true, false},
      {"[::1]", true, true},
      {"[0:0:0:0:0:0:0:1]", true, true},
      {"[::ffff:10.0.0.7]", true, false},
      // Caller tags that are no addresses.
      {"from_ui", false, false},
      {"test", false, false},
      {"", false, false},
      // Forms that a URL would read differently, or that were never normalised.
      {"192.168.1.20:8080", false, false},
      {"192.168.1.020", false, false},
      {"192.168.1", false, false},
      {"256.1.1.1", false, false},
      {" 192.168.1.20", false, false},
      {"127.0.0.1.evil.example", false, false},
      {"127.0.0.1/x", false, false},
      {"evil.example", false, false},
      {"fe80::1", false, false},
      {"[FE80::1]", false, false},
      {"[fe80::1%eth0]", false, false},
      {"[fe80::1]:45001", false, false},
      {"[]", false, false},
      {"[::1", false, false},
      {std::string("127.0.0.1\0x", 11), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorlin::is_peer_address(c.text), c.peer) << c.text;
    EXPECT_EQ(quorlin::is_loopback_address(c.text), c.loopback) << c.text;
  }
}

TEST(PeerAddress, NormalisesSocketAddressTexts) {
  // A mapped IPv4 address with a dotted tail loses its prefix in either letter case, while
  // ::ffff:abcd, with a hex tail, stays IPv6 and gains brackets.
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
  for (const auto& c : cases) {
    EXPECT_EQ(quorlin::peer_address(c.raw), c.expected) << c.raw;
    // Ties the two functions together: a normalised text must pass the acceptance check.
    EXPECT_TRUE(quorlin::is_peer_address(quorlin::peer_address(c.raw))) << c.raw;
  }
}

}  // namespace

namespace {

// A host's addresses share one key: IPv4 each its own, IPv6 by its /64 network.
TEST(PeerAddress, HostKeysJoinTheAddressesOfOneIpv6NetworkOnly) {
  // The first four groups form the key: [fd00:200:0:1::3] has 1 as its fourth, whereas :: fills
  // that place with 0 in [fd00:200::3], so their keys differ. Text that is no address is its own
  // key.
  const struct {
    std::string address, key;
  } cases[] = {
      {"10.200.0.3", "10.200.0.3"},
      {"10.200.0.100", "10.200.0.100"},
      {"[fd00:200::3]", "[fd00:200::]/64"},
      {"[fd00:200::1:10]", "[fd00:200::]/64"},
      {"[fd00:200:0:0:ffff:ffff:ffff:ffff]", "[fd00:200::]/64"},
      {"[fd00:200:0:1::3]", "[fd00:200:0:1::]/64"},
      {"[2001:db8:aa:bb:1::]", "[2001:db8:aa:bb::]/64"},
      {"from_ui", "from_ui"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorlin::host_key(c.address), c.key) << c.address;
}

}  // namespace
