#include "net/check_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using quorlin::check_queue;
using quorlin::check_standing;
using quorlin::waiting_check;

const std::function<bool()> never = [] { return false; };

// An id of due form for each number.
std::string id(int n) {
  const std::string tail = std::to_string(n);
  return std::string(64 - tail.size(), 'e') + tail;
}

// A made-up device on a made-up address: the flood.
std::string spoofed(int n) { return "10.9." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1); }

bool admit_and_push(check_queue& line, const std::string& device_id, const std::string& address,
                    check_standing standing = {}, bool connected = false, std::int64_t now = 1000) {
  if (!line.admit(device_id, address, connected, never, now)) return false;
  return line.push(waiting_check{device_id, address, standing, connected, false, {}}, now);
}

// The addresses of every waiting check, in the order the slots take them.
std::vector<std::string> drain(check_queue& line, std::int64_t now = 1000) {
  std::vector<std::string> order;
  waiting_check check;
  while (line.next(check, now)) {
    order.push_back(check.address);
    line.finished(check.device_id, check.address);
  }
  return order;
}

TEST(CheckQueue, KnownDevicesAndProvenAddressesGoFirstThenTheLongestWaiting) {
  check_queue line;
  admit_and_push(line, id(1), "10.0.0.1");
  admit_and_push(line, id(2), "10.0.0.2", {false, true});    // a known id
  admit_and_push(line, id(3), "10.0.0.3", {true, false});    // an address that answered before
  admit_and_push(line, id(4), "10.0.0.4");
  admit_and_push(line, id(5), "10.0.0.5", {true, true});
  admit_and_push(line, id(6), "10.0.0.6", {false, true});
  EXPECT_EQ(drain(line), (std::vector<std::string>{"10.0.0.5", "10.0.0.3", "10.0.0.2", "10.0.0.6", "10.0.0.1",
                                                   "10.0.0.4"}));
  EXPECT_EQ(line.pending(), 0u);
}

TEST(CheckQueue, OneEntryPerAddressWhereTheLatestWinsAndKeepsItsPlace) {
  check_queue line;
  admit_and_push(line, id(1), "10.0.0.1");
  admit_and_push(line, id(2), "10.0.0.2");
  // A caller that reached us from 10.0.0.1, then a datagram from there naming another id.
  admit_and_push(line, id(3), "10.0.0.1", {true, false}, true);
  admit_and_push(line, id(4), "10.0.0.1");
  EXPECT_EQ(line.waiting(), 2u);
  EXPECT_EQ(line.pending(), 2u);  // the replaced ids let go
  waiting_check first;
  ASSERT_TRUE(line.next(first, 1000));
  EXPECT_EQ(first.device_id, id(4));
  EXPECT_TRUE(first.standing.address_proven);  // what the address proved stays
  // The replaced id may be heard again and wait anew.
  EXPECT_TRUE(admit_and_push(line, id(3), "10.0.0.1"));
}

TEST(CheckQueue, AFullLineDropsTheWorstNewcomerAndMakesRoomForABetterOne) {
  check_queue line;
  for (int n = 0; n < static_cast<int>(check_queue::capacity); ++n) {
    ASSERT_TRUE(admit_and_push(line, id(n), spoofed(n)));
  }
  // Another one of the flood does not get in; pending lets it go.
  EXPECT_FALSE(admit_and_push(line, id(100), spoofed(100)));
  EXPECT_EQ(line.pending(), check_queue::capacity);

  const struct {
    const char* address;
    check_standing standing;
    bool connected;
  } better[] = {
      {"10.0.0.1", {false, true}, false},  // known id
      {"10.0.0.2", {true, false}, true},   // a caller over a connection
      {"10.0.0.3", {true, true}, false},
  };
  for (const auto& b : better) EXPECT_TRUE(admit_and_push(line, id(200), b.address, b.standing, b.connected));
  EXPECT_TRUE(admit_and_push(line, id(200), "10.0.0.4", {false, true}));
  EXPECT_EQ(line.waiting(), check_queue::capacity);

  const std::vector<std::string> order = drain(line);
  ASSERT_EQ(order.size(), check_queue::capacity);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.1", "10.0.0.4"}));
  // The four that made room were the last of the flood to come; the first still wait their turn.
  EXPECT_EQ(order[4], spoofed(0));
  EXPECT_EQ(order.back(), spoofed(check_queue::capacity - 5));

  // A known id named from an address that proved nothing gives way to proven
  // addresses, never the reverse (a minute on, when no address had a check lately).
  for (int n = 0; n < static_cast<int>(check_queue::capacity); ++n) {
    ASSERT_TRUE(admit_and_push(line, id(n), spoofed(n), {true, false}, true, 1100));
  }
  EXPECT_FALSE(admit_and_push(line, id(300), "10.0.0.5", {false, true}, false, 1100));
  EXPECT_EQ(line.pending(), check_queue::capacity);
}

// Runs the check that waits for address now; false when none waits there.
bool run_one(check_queue& line, const std::string& address, std::int64_t now = 1000) {
  std::vector<waiting_check> others;
  waiting_check check;
  bool ran = false;
  while (!ran && line.next(check, now)) {
    ran = check.address == address;
    line.finished(check.device_id, check.address);
    // The test asks for one address at a time: nothing else is meant to wait.
    EXPECT_TRUE(ran) << check.address;
  }
  return ran;
}

TEST(CheckQueue, AnAddressIsChargedForTheChecksThatRunNotForThoseThatGaveWayOrWereReplaced) {
  const std::string address = "10.0.0.7";
  const struct {
    const char* name;
    // What happens at the address before each check of it is admitted.
    std::function<void(check_queue&, int n)> before;
  } cases[] = {
      {"nothing", [](check_queue&, int) {}},
      {"a check of another id waits, and the next replaces it",
       [&](check_queue& line, int n) { admit_and_push(line, id(500 + n), address); }},
      {"two checks give way to a full line of better ones",
       [&](check_queue& line, int n) {
         for (int i = 0; i < static_cast<int>(check_queue::capacity); ++i) {
           ASSERT_TRUE(admit_and_push(line, id(1000 + i), "10." + std::to_string(n + 2) + ".0." + std::to_string(i + 1),
                                      {true, true}, true));
         }
         for (int turn = 0; turn < 2; ++turn) EXPECT_FALSE(admit_and_push(line, id(600 + turn), address));
         drain(line);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_queue line;
    int ran = 0;
    for (int n = 0; n < 10; ++n) {
      c.before(line, n);
      if (!admit_and_push(line, id(n), address)) continue;
      ran += run_one(line, address) ? 1 : 0;
    }
    EXPECT_EQ(ran, check_queue::checks_per_address);
    EXPECT_EQ(line.pending(), 0u);
  }
}

TEST(CheckQueue, AnAddressHasAFewChecksAMinuteCountedApartForCallersOverAConnection) {
  check_queue line;
  const std::string address = "10.0.0.7";
  for (int n = 0; n < check_queue::checks_per_address; ++n) {
    ASSERT_TRUE(admit_and_push(line, id(n), address));
    ASSERT_TRUE(run_one(line, address));
  }
  EXPECT_FALSE(line.admit(id(10), address, false, never, 1000));
  // The same id while its check is pending: not again.
  ASSERT_TRUE(line.admit(id(20), address, true, never, 1000));
  EXPECT_FALSE(line.admit(id(20), address, true, never, 1000));
  // Datagrams cannot spend what a connected caller has.
  ASSERT_TRUE(line.push(waiting_check{id(20), address, {true, false}, true, false, {}}, 1000));
  ASSERT_TRUE(run_one(line, address));
  // Past the budget only when exempt, and the exemption is asked only then.
  int asked = 0;
  EXPECT_TRUE(line.admit(id(21), address, false, [&] { return ++asked, true; }, 1000));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(line.admit(id(22), "10.0.0.8", false, [&] { return ++asked, true; }, 1000));
  EXPECT_EQ(asked, 1);
  // A minute after the address's first check it has its checks again.
  EXPECT_FALSE(line.admit(id(30), address, false, never, 1059));
  EXPECT_TRUE(line.admit(id(31), address, false, never, 1060));
}

// A host at many addresses whose checks all ran this minute (and that answered, so
// its addresses count as proven) fills the line; a device heard for the first time
// still gets in, and goes first.
TEST(CheckQueue, AnAddressNotYetCheckedThisMinuteTakesTheSeatOfOneThatWas) {
  const check_standing unproven{}, proven{true, false}, proven_known{true, true};
  const struct {
    const char* name;
    check_standing line_standing;
    bool line_checked;  // every address in line had a check run this minute
    check_standing newcomer;
    bool newcomer_checked;
    bool admitted;
  } cases[] = {
      {"a newcomer among addresses checked already", proven_known, true, unproven, false, true},
      {"a newcomer among addresses not yet checked, no better", unproven, false, unproven, false, false},
      {"a newcomer among addresses not yet checked, better", unproven, false, proven, false, true},
      {"an address checked already among others checked, no better", proven, true, proven, true, false},
      {"an address checked already among others checked, better", unproven, true, proven, true, true},
      {"an address checked already among addresses not yet checked", unproven, false, proven_known, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_queue line;
    const std::string newcomer = "10.0.0.1";
    if (c.newcomer_checked) {
      ASSERT_TRUE(admit_and_push(line, id(900), newcomer));
      ASSERT_TRUE(run_one(line, newcomer));
    }
    for (int n = 0; n < static_cast<int>(check_queue::capacity); ++n) {
      if (c.line_checked) {
        ASSERT_TRUE(admit_and_push(line, id(n), spoofed(n)));
        waiting_check check;
        ASSERT_TRUE(line.next(check, 1000));
        line.finished(check.device_id, check.address);
      }
      ASSERT_TRUE(admit_and_push(line, id(100 + n), spoofed(n), c.line_standing));
    }
    EXPECT_EQ(admit_and_push(line, id(999), newcomer, c.newcomer), c.admitted);
    EXPECT_EQ(line.waiting(), check_queue::capacity);
    const std::vector<std::string> order = drain(line);
    if (c.admitted) {
      // It took the seat of the last of the line to come, and goes first.
      const bool first = !c.newcomer_checked || c.line_checked;
      EXPECT_EQ(first ? order.front() : order.back(), newcomer);
      EXPECT_EQ(std::count(order.begin(), order.end(), spoofed(check_queue::capacity - 1)), 0);
    } else {
      EXPECT_EQ(std::count(order.begin(), order.end(), newcomer), 0);
    }
  }
}

// The budget of an address counts the minute from its first check; what puts it
// behind a newcomer is a check in the last minute, whenever that minute began: a
// host that spreads its checks out does not get its addresses back to the front as
// each budget's minute ends, ahead of a device heard for the first time.
TEST(CheckQueue, AnAddressCheckedInTheLastMinuteWaitsBehindANewcomerAfterItsBudgetsMinute) {
  const std::string host = "10.0.0.50", newcomer = "10.0.0.2";
  const check_standing proven_known{true, true};
  check_queue line;
  ASSERT_TRUE(admit_and_push(line, id(1), host, proven_known, true, 1000));
  ASSERT_TRUE(run_one(line, host, 1000));
  ASSERT_TRUE(admit_and_push(line, id(2), host, proven_known, true, 1050));
  ASSERT_TRUE(run_one(line, host, 1050));
  // The budget's minute (from 1000) is over, the last check (1050) is not a minute old.
  ASSERT_TRUE(admit_and_push(line, id(3), host, proven_known, true, 1065));
  ASSERT_TRUE(admit_and_push(line, id(4), newcomer, {}, false, 1065));
  EXPECT_EQ(drain(line, 1065), (std::vector<std::string>{newcomer, host}));
  // Still within a minute of its last check (1065), in a budget's minute of its own.
  ASSERT_TRUE(admit_and_push(line, id(5), host, proven_known, true, 1111));
  ASSERT_TRUE(admit_and_push(line, id(6), "10.0.0.3", {}, false, 1111));
  EXPECT_EQ(drain(line, 1111), (std::vector<std::string>{"10.0.0.3", host}));
  // A minute after its last check (1111) the host's standing counts again.
  ASSERT_TRUE(admit_and_push(line, id(7), host, proven_known, true, 1200));
  ASSERT_TRUE(admit_and_push(line, id(8), "10.0.0.4", {}, false, 1200));
  EXPECT_EQ(drain(line, 1200), (std::vector<std::string>{host, "10.0.0.4"}));
}

// A host at a few hundred addresses, each of which had its turn over a minute ago
// and waits again, standing as well as a newcomer's caller: the newcomer, never
// checked, still gets a seat and goes first, and the host's addresses take their
// turns oldest first.
TEST(CheckQueue, ANewcomerGetsItsTurnBeforeAHostAtHundredsOfAddressesThatHadTheirs) {
  const check_standing proven{true, false};
  const int flood = 250;
  static_assert(flood < static_cast<int>(check_queue::capacity), "the flood fits in line");
  check_queue line;
  for (int n = flood - 1; n >= 0; --n) {
    const std::int64_t turn = 1000 + (flood - n);  // the last address had its turn first
    ASSERT_TRUE(admit_and_push(line, id(n), spoofed(n), proven, true, turn));
    ASSERT_TRUE(run_one(line, spoofed(n), turn));
  }
  for (int n = 0; n < flood; ++n) ASSERT_TRUE(admit_and_push(line, id(1000 + n), spoofed(n), proven, true, 1400));
  const std::string newcomer = "10.0.0.1";
  ASSERT_TRUE(admit_and_push(line, id(5000), newcomer, proven, true, 1400));
  const std::vector<std::string> order = drain(line, 1400);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(flood + 1));
  EXPECT_EQ(order[0], newcomer);
  EXPECT_EQ(order[1], spoofed(flood - 1));
  EXPECT_EQ(order.back(), spoofed(0));
}

TEST(CheckQueue, ClearingForgetsWhatWaitsButNotWhatRuns) {
  check_queue line;
  admit_and_push(line, id(1), "10.0.0.1");
  admit_and_push(line, id(2), "10.0.0.2");
  waiting_check running;
  ASSERT_TRUE(line.next(running, 1000));
  line.clear();
  EXPECT_EQ(line.waiting(), 0u);
  EXPECT_EQ(line.pending(), 1u);
  line.finished(running.device_id, running.address);
  EXPECT_EQ(line.pending(), 0u);
}

// A second caller's record of a device goes with the check pending for that device
// at that address instead of being dropped: into the check while it waits (the
// latest heard wins), to it while it runs until it confirms the device, and back to
// the caller once it has. A check that ends without confirming drops what joined it.
TEST(CheckQueue, ARecordHeardWhileACheckIsPendingGoesWithIt) {
  using joined = check_queue::join_result;
  check_queue line;
  std::vector<std::string> ran;
  auto record = [&ran](const std::string& what) { return [&ran, what] { ran.push_back(what); }; };
  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("no check")), joined::none);

  ASSERT_TRUE(admit_and_push(line, id(1), "10.0.0.1"));
  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("first")), joined::joined);
  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("second")), joined::joined);
  EXPECT_EQ(line.join(id(2), "10.0.0.1", record("another id")), joined::none);
  waiting_check check;
  ASSERT_TRUE(line.next(check, 1000));
  ASSERT_TRUE(check.on_confirmed);
  check.on_confirmed();
  EXPECT_EQ(ran, std::vector<std::string>{"second"});

  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("while it runs")), joined::joined);
  const std::function<void()> taken = line.take_joined(id(1), "10.0.0.1");
  ASSERT_TRUE(taken);
  taken();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "while it runs"}));
  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("once confirmed")), joined::confirmed);
  line.finished(id(1), "10.0.0.1");
  EXPECT_EQ(line.join(id(1), "10.0.0.1", record("once finished")), joined::none);

  // Joined between admission and the line: heard after what the check carries.
  ASSERT_TRUE(line.admit(id(3), "10.0.0.3", false, never, 1000));
  EXPECT_EQ(line.join(id(3), "10.0.0.3", record("heard later")), joined::joined);
  ASSERT_TRUE(line.push(waiting_check{id(3), "10.0.0.3", {}, false, false, record("heard first")}, 1000));
  ASSERT_TRUE(line.next(check, 1000));
  check.on_confirmed();
  EXPECT_FALSE(line.take_joined(id(3), "10.0.0.3"));
  line.finished(id(3), "10.0.0.3");

  ASSERT_TRUE(admit_and_push(line, id(4), "10.0.0.4"));
  ASSERT_TRUE(line.next(check, 1000));
  EXPECT_EQ(line.join(id(4), "10.0.0.4", record("not confirmed")), joined::joined);
  line.finished(id(4), "10.0.0.4");
  EXPECT_FALSE(line.take_joined(id(4), "10.0.0.4"));
  EXPECT_EQ(line.join(id(4), "10.0.0.4", record("after the failure")), joined::none);
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "while it runs", "heard later"}));
  EXPECT_EQ(line.pending(), 0u);
}

}  // namespace
