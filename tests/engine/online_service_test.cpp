/*
 * Checks which service addresses are accepted and in what form, that the environment is consulted
 * only once, and that a service with a certificate for another host receives neither discovery
 * requests nor events.
 */
#include "engine/online_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "engine/online_discovery.h"
#include "engine/online_service_fixture.h"
#include "engine/usage_events.h"
#include "store/events.h"

namespace {

using store_test::single;

// An accepted address loses its trailing slashes but keeps its port and path; a refused one reads
// back as empty, just like one that was not set.
TEST(OnlineService, OnlyAnHttpsAddressWithAHostNameIsUsed) {
  const struct {
    const char* set;
    const char* used;
  } cases[] = {
      {"https://service.example", "https://service.example"},
      {"https://service.example:8443/", "https://service.example:8443"},
      {"https://service.example/base//", "https://service.example/base"},
      {"", ""},
      // The client would reach these without verifying a certificate for the name.
      {"http://service.example", ""},
      {"https://10.0.0.1:8443", ""},
      {"https://[fd00::1]:8443", ""},
      {"service.example", ""},
      {"https://", ""},
      {"https://:8443", ""},
  };
  for (const auto& c : cases) {
    quorlin::set_online_service_url(c.set);
    EXPECT_EQ(quorlin::online_service_url(), c.used) << c.set;
  }
  // This test has no fixture to clear the address, which would otherwise carry over to later tests
  // in the process.
  quorlin::set_online_service_url("");
}

// The address is read once, at the first use; a process of its own sees it first.
TEST(OnlineServiceDeathTest, TheAddressComesFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test binary anew for this statement, so no earlier test has used
  // the address. The second setenv must have no effect, since the first read already fixed the
  // value.
  EXPECT_EXIT(
      {
        setenv("ZELK_SERVICE_URL", "https://service.example:8443/", 1);
        const bool read = quorlin::online_service_url() == "https://service.example:8443";
        setenv("ZELK_SERVICE_URL", "https://changed.example", 1);
        std::exit(read && quorlin::online_service_url() == "https://service.example:8443" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

class OnlineServiceTest : public engine_test::OnlineServiceTest {};

// The matching host goes first to show that the same calls do reach a service. Its event is
// confirmed, and the second round drops it before offering the new one, which leaves one row at
// the end.
TEST_F(OnlineServiceTest, AServiceWhoseCertificateNamesAnotherHostReceivesNothing) {
  for (const bool other_host : {false, true}) {
    auto service = start_service(other_host);
    quorlin::events::log_chat_event();
    quorlin::find_devices_online_pass();
    const bool moved = quorlin::post_unsent_events();
    const std::size_t expected = other_host ? 0 : 1;
    EXPECT_EQ(service->discovery_requests().size(), expected) << other_host;
    EXPECT_EQ(service->event_batches().size(), expected) << other_host;
    EXPECT_EQ(moved, !other_host);
  }
  // The events the second service was offered stay in the store.
  EXPECT_EQ(single("select count(*) from events"), "1");
}

}  // namespace
