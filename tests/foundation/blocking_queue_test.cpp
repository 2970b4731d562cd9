#include "foundation/blocking_queue.h"
#include "net/udp_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A quitting flag of the tests' own: the process-wide one can never be cleared.
std::atomic<bool> test_quit{false};
bool test_quitting() { return test_quit.load(); }

using UdpQueue = quorlin::BlockingQueue<quorlin::udp_pair, test_quitting>;
using MarkerQueue = quorlin::BlockingQueue<bool, test_quitting>;
using IntQueue = quorlin::BlockingQueue<int, test_quitting>;

class BlockingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { test_quit = false; }
  void TearDown() override { test_quit = false; }
};

TEST_F(BlockingQueueTest, EachMarkerIsTakenOnceAndCountedUntilTaken) {
  MarkerQueue markers(1);
  EXPECT_EQ(markers.size_approx(), 0u);
  EXPECT_TRUE(markers.enqueue(true));
  EXPECT_EQ(markers.size_approx(), 1u);
  EXPECT_TRUE(markers.enqueue(true));
  EXPECT_TRUE(markers.enqueue(true));  // past the reserved room of one
  EXPECT_EQ(markers.size_approx(), 3u);

  for (int pass = 0; pass < 3; ++pass) {
    bool marker = false;
    markers.wait_dequeue(marker);  // would block for ever if a marker had been merged away
    EXPECT_TRUE(marker);
  }
  EXPECT_EQ(markers.size_approx(), 0u);
}

TEST_F(BlockingQueueTest, TryDequeueTakesWhatIsStoredInOrderAndReportsAnEmptyQueue) {
  IntQueue queue(1);
  int item = -1;
  EXPECT_FALSE(queue.try_dequeue(item));
  EXPECT_EQ(item, -1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.enqueue(i));
  queue.wait_dequeue(item);
  EXPECT_EQ(item, 0);
  for (int expected : {1, 2}) {
    ASSERT_TRUE(queue.try_dequeue(item));
    EXPECT_EQ(item, expected);
  }
  EXPECT_FALSE(queue.try_dequeue(item));
  EXPECT_EQ(queue.size_approx(), 0u);
}

TEST_F(BlockingQueueTest, ItemsOfEachProducerReachTheBlockedConsumerInTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  UdpQueue queue;
  std::vector<std::vector<std::string>> received(kProducers);
  std::thread consumer([&] {
    quorlin::udp_pair pair;
    for (int n = 0; n < kProducers * kItems; ++n) {
      queue.wait_dequeue(pair);
      received[std::stoi(pair.address)].push_back(pair.datagram);
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        const quorlin::udp_pair pair{std::to_string(p), std::to_string(i)};
        EXPECT_TRUE(queue.enqueue(pair));
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();

  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(received[p].size(), static_cast<size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[p][i], std::to_string(i));
  }
  EXPECT_EQ(queue.size_approx(), 0u);
}

TEST_F(BlockingQueueTest, TakeAfterQuitLeavesTheVariableAndStopsCountingTheItem) {
  UdpQueue queue;
  const quorlin::udp_pair first{"10.0.0.1", "first"};
  queue.enqueue(first);
  quorlin::udp_pair pair;
  std::thread consumer([&] {
    queue.wait_dequeue(pair);  // takes "first"
    test_quit = true;
    queue.wait_dequeue(pair);  // returns on the next enqueue without taking it
  });
  // Enqueued only once the flag is set, so the second take must see it.
  while (!test_quit) std::this_thread::yield();
  queue.enqueue(quorlin::udp_pair{"10.0.0.2", "second"});
  consumer.join();

  EXPECT_EQ(pair.address, "10.0.0.1");
  EXPECT_EQ(pair.datagram, "first");
  EXPECT_EQ(queue.size_approx(), 0u);

  // Once quitting, no take hands out an item, however many are stored.
  queue.enqueue(quorlin::udp_pair{"10.0.0.3", "third"});
  queue.wait_dequeue(pair);
  EXPECT_EQ(pair.datagram, "first");
  EXPECT_EQ(queue.size_approx(), 0u);
}

}  // namespace
