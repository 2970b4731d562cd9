// Two devices, each in a network namespace of its own, talking over the virtual
// cable between them: HTTPS between peers, the local server of each device, and
// the certificate pins.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "devices.h"
#include "foundation/json.h"

using ::testing::HasSubstr;

namespace {

class TransportEndToEnd : public e2e::NamespaceTest {
 protected:
  static std::string ping_body(const std::string& own_id) { return "{\"device_id\": \"" + own_id + "\"}"; }
};

TEST_F(TransportEndToEnd, PeersAnswerEachOtherOverHttpsAndAPingRegistersTheCaller) {
  e2e::Device a(pair_->a(), home("a")), b(pair_->b(), home("b"));
  ASSERT_FALSE(a.start().empty());
  ASSERT_FALSE(b.start().empty());
  ASSERT_NE(a.id(), b.id());

  // A asks B; B records A at the address it came from, in plain IPv4 form although
  // B's listener takes IPv4 callers on an IPv6 socket.
  const quorlin::Json reply =
      quorlin::json::parse(a.command("http https://10.200.0.2:45001/api/v1/ping " + ping_body(a.id())));
  EXPECT_EQ(quorlin::json::get_string(reply, "remote_id"), b.id());
  EXPECT_EQ(quorlin::json::get_string(reply, "status"), "success");
  // once A's address has answered B's ping back with A's id.
  EXPECT_TRUE(e2e::eventually([&] { return b.command("session " + a.id()) == "10.200.0.1"; }));
  EXPECT_FALSE(b.wait_for_line("event {\"action\": \"peers_updated\"}").empty());

  // B asks A over IPv6; A records B in bracketed form. First A has met B where B's
  // start made itself heard: a check of B at its IPv4 address that ended after the
  // move would take B's session back there.
  ASSERT_TRUE(e2e::eventually([&] { return a.command("session " + b.id()) == "10.200.0.2"; }));
  const quorlin::Json back =
      quorlin::json::parse(b.command("http https://[fd00:200::1]:45001/api/v1/ping " + ping_body(b.id())));
  EXPECT_EQ(quorlin::json::get_string(back, "remote_id"), a.id());
  EXPECT_TRUE(e2e::eventually([&] { return a.command("session " + b.id()) == "[fd00:200::2]"; }));

  // A peer reaches only what devices ask of each other.
  EXPECT_THAT(a.command("http https://10.200.0.2:45001/api/v1/get_device_info {}"),
              HasSubstr("\"error_code\": \"unknown_endpoint\""));

  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

TEST_F(TransportEndToEnd, LocalServerRefusesBrowserRequestsFromOtherOrigins) {
  if (e2e::run_command("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs curl (scripts/setup installs it)";
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  const std::string curl = "ip netns exec " + pair_->a() +
                           " curl -s -o /dev/null -w '%{http_code}' -X POST --data '{}' "
                           "http://127.0.0.1:45002/api/v1/get_device_info";
  auto status = [](const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[64];
      while (fgets(buffer, sizeof buffer, p)) out += buffer;
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(status(curl + " -H 'Origin: http://attacker.example'"), "403");
  EXPECT_EQ(status(curl + " -H 'Origin: qrc://'"), "200");
  EXPECT_EQ(status(curl), "200");
  // Nor can a name that a web page might bind to this address drive it.
  EXPECT_EQ(status(curl + " -H 'Host: attacker.example:45002'"), "403");
  EXPECT_EQ(a.stop(), 0);
}

TEST_F(TransportEndToEnd, PeerWhoseCertificateChangesGetsNoFurtherRequest) {
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  const std::string b_home = home("b");
  std::string b_id;
  {
    e2e::Device b(pair_->b(), b_home);
    b_id = b.start();
    ASSERT_FALSE(b_id.empty());
    // A has met B: its certificate is pinned to its id.
    ASSERT_TRUE(e2e::eventually([&] { return a.command("session " + b_id) == "10.200.0.2"; }));
    EXPECT_THAT(a.command("request " + b_id + " /ping " + ping_body(a.id())), HasSubstr(b_id));
    ASSERT_EQ(b.stop(), 0);
  }
  // The same id comes back at the same address with a new certificate.
  const std::filesystem::path identity = b_home + "/data";
  bool removed = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(identity)) {
    if (entry.path().filename() == "quorlin.pem") removed = std::filesystem::remove(entry.path());
  }
  ASSERT_TRUE(removed);
  e2e::Device b(pair_->b(), b_home);
  ASSERT_EQ(b.start(), b_id);

  EXPECT_EQ(a.command("request " + b_id + " /ping " + ping_body(a.id())), "");
  EXPECT_EQ(a.command("request " + b_id + " /hello_world {}"), "");
  // B is up and serving with its new certificate: it answers itself.
  EXPECT_THAT(b.command("http https://10.200.0.2:45001/api/v1/ping " + ping_body(a.id())), HasSubstr(b_id));
  // No request of A's in B's name reached B's API: the handshake failed before
  // anything was sent. (A may still ask who is there, with a ping.)
  EXPECT_FALSE(b.printed("10.200.0.1 /hello_world"));
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
