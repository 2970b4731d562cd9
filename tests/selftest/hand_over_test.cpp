// The one start-up call wires every hook through which a lower floor sets off
// work of a higher one; a hook left out would only log its calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.h"
#include "engine/lifecycle.h"
#include "net/delivery_wake.h"
#include "net/http_server.h"
#include "selftest/harness.h"
#include "store/devices.h"
#include "store/downloads.h"

namespace {

struct named_hook {
  const char* name;
  bool (*handed_over)();
  void (*take_back)();
};

#define HOOK(h) \
  { #h, [] { return h.handed_over(); }, [] { h.set(nullptr); } }

const std::vector<named_hook>& every_hook() {
  static const std::vector<named_hook> hooks = {
      HOOK(quorlin::database::session_address), HOOK(quorlin::database::wake_download_engine),
      HOOK(quorlin::wake_delivery),             HOOK(quorlin::api_entry),
      HOOK(quorlin::finish_accepted_work),      HOOK(quorlin::api::run_self_test),
  };
  return hooks;
}

#undef HOOK

TEST(HandOver, TheSelfTestsHandOverWiresEveryFloor) {
  for (const named_hook& h : every_hook()) h.take_back();
  for (const named_hook& h : every_hook()) EXPECT_FALSE(h.handed_over()) << h.name;
  quorlin::tests::hand_over_hooks();
  for (const named_hook& h : every_hook()) EXPECT_TRUE(h.handed_over()) << h.name;
}

TEST(HandOver, TheServersReachTheDispatcher) {
  quorlin::tests::hand_over_hooks();
  EXPECT_EQ(quorlin::api_entry("/no_such_endpoint", "", "from_ui"),
            quorlin::api::request("/no_such_endpoint", "", "from_ui"));
}

}  // namespace
