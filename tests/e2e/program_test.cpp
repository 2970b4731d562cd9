// The desktop program itself, offscreen, in network namespaces with homes of its
// own: it serves, stops cleanly, stays a single copy, and its page's requests
// through the bridge reach a peer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "devices.h"
#include "foundation/json.h"

namespace {

namespace json = quorlin::json;
using e2e::eventually;
using quorlin::Json;
using namespace std::chrono_literals;

// Both servers' "/hello_world" as a program in the namespace sees it.
std::string hello(const std::string& netns, const std::string& url) {
  const std::string command = "ip netns exec " + netns + " curl -sk --max-time 10 " + url + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

const std::string kSuccess = "{\"status\": \"success\"}";

class ProgramEndToEnd : public e2e::NamespaceTest {};

TEST_F(ProgramEndToEnd, ServesBothServersAndTheSignalEndsItThroughTheWindowsClose) {
  e2e::Device zelk(pair_->a(), home("a"), e2e::Run::program);
  // The page loads and finds the bridge: its first request reaches the dispatcher.
  ASSERT_NE(zelk.start(), "");
  EXPECT_EQ(hello(pair_->a(), "http://127.0.0.1:45002/api/v1/hello_world"), kSuccess);
  EXPECT_EQ(hello(pair_->a(), "https://127.0.0.1:45001/api/v1/hello_world"), kSuccess);

  EXPECT_EQ(zelk.stop(), 0);
  // The way out of a closed window: its geometry kept, the page and bridge gone
  // before the core stops with every thread joined.
  EXPECT_TRUE(zelk.printed("closing Zelk"));
  EXPECT_TRUE(zelk.printed("closing bridge"));
  EXPECT_TRUE(zelk.printed("core stopped"));
  EXPECT_TRUE(std::filesystem::exists(home("a") + "/config/Dravinholt/Zelk.conf"));
}

TEST_F(ProgramEndToEnd, ASecondCopyWakesTheFirstAndEnds) {
  e2e::Device first(pair_->a(), home("a"), e2e::Run::program);
  ASSERT_NE(first.start(), "");
  e2e::Device second(pair_->a(), home("a"), e2e::Run::program);
  EXPECT_EQ(second.start(), "");  // no page, no core
  EXPECT_EQ(second.wait_for_exit(), 0);
  EXPECT_TRUE(second.printed("another Zelk is running "));
  EXPECT_TRUE(second.printed({"Success", kSuccess}));
  EXPECT_TRUE(eventually([&] { return first.printed("waking up app"); }));
  EXPECT_EQ(first.stop(), 0);
}

TEST_F(ProgramEndToEnd, OfTwoCopiesStartedTogetherOneRunsAndTheOtherEnds) {
  e2e::Device one(pair_->a(), home("a"), e2e::Run::program), two(pair_->a(), home("a"), e2e::Run::program);
  std::string started_one, started_two;
  std::thread starting([&] { started_one = one.start(); });
  started_two = two.start();
  starting.join();
  // Whichever lost the port ended as a second copy; the other runs with both servers.
  ASSERT_NE(started_one.empty(), started_two.empty());
  e2e::Device& runs = started_one.empty() ? two : one;
  e2e::Device& ended = started_one.empty() ? one : two;
  EXPECT_EQ(ended.wait_for_exit(), 0);
  EXPECT_TRUE(ended.printed("another Zelk is running "));
  EXPECT_EQ(hello(pair_->a(), "http://127.0.0.1:45002/api/v1/hello_world"), kSuccess);
  EXPECT_EQ(hello(pair_->a(), "https://127.0.0.1:45001/api/v1/hello_world"), kSuccess);
  EXPECT_EQ(runs.stop(), 0);
}

TEST_F(ProgramEndToEnd, AChatSentThroughThePagesBridgeArrivesAtThePeer) {
  e2e::Device b(pair_->b(), home("b"));
  const std::string id_b = b.start();
  ASSERT_FALSE(id_b.empty());
  const std::string chat_id = "3f2b8a51-7a0e-4c64-9d43-5c1d2e7f9a10";
  e2e::Device a(pair_->a(), home("a"), e2e::Run::program);
  a.set_env("ZELK_START_PAGE", "file://" FIXTURES_DIR "/shell/send_chat.html?to=" + id_b + "&id=" + chat_id +
                                   "&text=hello%20from%20the%20window");
  ASSERT_NE(a.start(), "");
  // A finds B by itself and delivers the chat that its page stored.
  EXPECT_TRUE(eventually([&] {
    return b.printed({"event {\"action\": \"new_chat\"", "\"id\": \"" + chat_id + "\"", "hello from the window"});
  }));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
