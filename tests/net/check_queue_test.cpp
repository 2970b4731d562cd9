#include "net/check_queue.h"

#include <gtest/gtest.h>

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
  return line.push(waiting_check{device_id, address, standing, {}});
}

// The addresses of every waiting check, in the order the slots take them.
std::vector<std::string> drain(check_queue& line) {
  std::vector<std::string> order;
  waiting_check check;
  while (line.next(check)) {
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
  ASSERT_TRUE(line.next(first));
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
  // addresses, never the reverse.
  for (int n = 0; n < static_cast<int>(check_queue::capacity); ++n) {
    ASSERT_TRUE(admit_and_push(line, id(n), spoofed(n), {true, false}, true));
  }
  EXPECT_FALSE(admit_and_push(line, id(300), "10.0.0.5", {false, true}));
  EXPECT_EQ(line.pending(), check_queue::capacity);
}

TEST(CheckQueue, AnAddressHasAFewChecksAMinuteCountedApartForCallersOverAConnection) {
  check_queue line;
  const std::string address = "10.0.0.7";
  int admitted = 0;
  for (int n = 0; n < 10; ++n) admitted += line.admit(id(n), address, false, never, 1000) ? 1 : 0;
  EXPECT_EQ(admitted, check_queue::checks_per_address);
  // The same id while its check is pending: not again.
  EXPECT_FALSE(line.admit(id(0), address, true, never, 1000));
  // Datagrams cannot spend what a connected caller has.
  EXPECT_TRUE(line.admit(id(20), address, true, never, 1000));
  // Past the budget only when exempt, and the exemption is asked only then.
  int asked = 0;
  EXPECT_TRUE(line.admit(id(21), address, false, [&] { return ++asked, true; }, 1000));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(line.admit(id(22), "10.0.0.8", false, [&] { return ++asked, true; }, 1000));
  EXPECT_EQ(asked, 1);
  // A minute later the address has its checks again.
  EXPECT_FALSE(line.admit(id(30), address, false, never, 1059));
  EXPECT_TRUE(line.admit(id(31), address, false, never, 1060));
}

TEST(CheckQueue, NewDeviceRecordsAreBoundedOverAllAddressesTogether) {
  check_queue line;
  int taken = 0;
  for (int n = 0; n < 100; ++n) taken += line.take_new_record(1000 + n % 60) ? 1 : 0;
  EXPECT_EQ(taken, check_queue::new_records_per_window);
  EXPECT_TRUE(line.take_new_record(1060));
}

TEST(CheckQueue, ClearingForgetsWhatWaitsButNotWhatRuns) {
  check_queue line;
  admit_and_push(line, id(1), "10.0.0.1");
  admit_and_push(line, id(2), "10.0.0.2");
  waiting_check running;
  ASSERT_TRUE(line.next(running));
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
  ASSERT_TRUE(line.next(check));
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
  ASSERT_TRUE(line.push(waiting_check{id(3), "10.0.0.3", {}, record("heard first")}));
  ASSERT_TRUE(line.next(check));
  check.on_confirmed();
  EXPECT_FALSE(line.take_joined(id(3), "10.0.0.3"));
  line.finished(id(3), "10.0.0.3");

  ASSERT_TRUE(admit_and_push(line, id(4), "10.0.0.4"));
  ASSERT_TRUE(line.next(check));
  EXPECT_EQ(line.join(id(4), "10.0.0.4", record("not confirmed")), joined::joined);
  line.finished(id(4), "10.0.0.4");
  EXPECT_FALSE(line.take_joined(id(4), "10.0.0.4"));
  EXPECT_EQ(line.join(id(4), "10.0.0.4", record("after the failure")), joined::none);
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "while it runs", "heard later"}));
  EXPECT_EQ(line.pending(), 0u);
}

}  // namespace
