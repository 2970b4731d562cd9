// The order in which connected senders take turns for the download lanes, played
// without lanes or store: each handout goes to the sender offered first that still
// has a queued file, as the engine's turn takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/peer_address.h"
#include "receive/next_file.h"

namespace {

using quorlin::connected_sender;

struct queued_sender {
  std::string id;
  std::string address;  // its session address
  int files;            // queued
};

// The ids that the next `handouts` lanes go to, one lane at a time, each file done
// before the next lane is free; "" ends the list when nobody has a file left.
std::vector<std::string> handouts(quorlin::sender_turns& turns, const std::vector<queued_sender>& queued,
                                  int count) {
  std::vector<connected_sender> senders;
  std::map<std::string, int> left;
  for (const queued_sender& s : queued) {
    senders.push_back({s.id, quorlin::host_key(s.address)});
    left[s.id] = s.files;
  }
  std::vector<std::string> served;
  for (int n = 0; n < count; ++n) {
    int offered = 0;
    const connected_sender* chosen = turns.next(senders, [&](const connected_sender& s) {
      ++offered;
      return left[s.id] > 0;
    });
    EXPECT_LE(offered, static_cast<int>(senders.size())) << "a sender was offered one lane twice";
    if (!chosen) break;
    --left[chosen->id];
    served.push_back(chosen->id);
  }
  return served;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : " ") + id;
  return text;
}

// Senders named by letter at an address each, or several ids at one IPv6 network.
TEST(SenderTurns, EachLaneGoesToTheNextSenderInTurnThatHasAFile) {
  const struct {
    const char* what;
    std::vector<queued_sender> queued;
    int count;
    std::string expected;
  } cases[] = {
      {"one sender with one file waits one turn of each other sender, however many files they have",
       {{"a", "10.0.0.1", 1000}, {"c", "10.0.0.3", 1000}, {"b", "10.0.0.2", 1}},
       6,
       "a b c a c a"},
      {"a sender that runs out leaves the turn to the others",
       {{"a", "10.0.0.1", 2}, {"b", "10.0.0.2", 5}, {"c", "10.0.0.3", 4}},
       12,
       "a b c a b c b c b c b"},
      {"a host's ids, at addresses of one IPv6 network, take one turn together, in turn among them",
       {{"m1", "[fd00:200::1:10]", 9}, {"m2", "[fd00:200::1:11]", 9}, {"m3", "[fd00:200::1:12]", 9},
        {"b", "10.0.0.2", 2}},
       8,
       "b m1 b m2 m3 m1 m2 m3"},
      {"IPv6 addresses of other networks are other hosts",
       {{"m1", "[fd00:200::1:10]", 9}, {"m2", "[fd00:200:0:1::10]", 9}, {"b", "10.0.0.2", 1}},
       5,
       "b m2 m1 m2 m1"},
      {"nobody with a file: no lane is handed", {{"a", "10.0.0.1", 0}, {"b", "10.0.0.2", 0}}, 3, ""},
  };
  for (const auto& c : cases) {
    quorlin::sender_turns turns;
    EXPECT_EQ(joined(handouts(turns, c.queued, c.count)), c.expected) << c.what;
  }
}

// The n-th of a host's 40 ids, at an address of its IPv6 network, with 1000 files queued.
queued_sender one_of_forty(int n) { return {"m" + std::to_string(n), "[fd00:200::1:" + std::to_string(n) + "]", 1000}; }

// The flood seen on a network: a host with 40 ids of 1000 files each and another
// host with 1000 files, and a sender with one file. Wherever the turn stands when
// that file comes, and wherever its host falls in the cycle, it goes within one
// turn of the other two hosts.
TEST(SenderTurns, ASendersOneFileGoesWithinATurnOfTheOthersWhereverTheTurnStands) {
  for (const std::string& b_address : {std::string("10.0.0.1"), std::string("10.0.0.5"), std::string("10.0.0.9")}) {
    for (int before = 0; before < 50; before += 7) {
      SCOPED_TRACE(b_address + ", after " + std::to_string(before) + " lanes");
      std::vector<queued_sender> flood = {{"other", "10.0.0.4", 1000}};
      for (int n = 0; n < 40; ++n) flood.push_back(one_of_forty(n));
      quorlin::sender_turns turns;
      handouts(turns, flood, before);
      flood.push_back({"b", b_address, 1});
      const std::vector<std::string> served = handouts(turns, flood, 3);
      ASSERT_EQ(served.size(), 3u);
      EXPECT_NE(std::find(served.begin(), served.end(), "b"), served.end()) << joined(served);
    }
  }
}

// The ids of one host are served in turn: 40 of its lanes go to its 40 ids once each.
TEST(SenderTurns, EveryIdOfAHostGetsItsTurnBeforeAnyGetsASecond) {
  std::vector<queued_sender> flood = {{"other", "10.0.0.4", 1000}};
  for (int n = 0; n < 40; ++n) flood.push_back(one_of_forty(n));
  quorlin::sender_turns turns;
  std::map<std::string, int> lanes_of;
  for (const std::string& id : handouts(turns, flood, 80)) ++lanes_of[id];
  EXPECT_EQ(lanes_of["other"], 40);
  for (int n = 0; n < 40; ++n) EXPECT_EQ(lanes_of["m" + std::to_string(n)], 1) << n;
}

}  // namespace
