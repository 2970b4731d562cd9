#pragma once
// A lock-free queue that any number of threads feed without blocking and one
// consumer drains with a blocking take. The take gives up, without an item, when it
// wakes while the program is quitting; nothing wakes it for that, so a consumer
// waiting on an empty queue stays blocked until an item arrives or the process ends.
//
// This layer does not know where the quitting flag lives: the owner of a queue names
// the test, e.g. BlockingQueue<bool, quorlin::quitting>.

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <cstddef>
#include <utility>

namespace quorlin {

template <typename T, bool (*quitting)()>
class BlockingQueue {
  using Traits = moodycamel::ConcurrentQueueDefaultTraits;

 public:
  // capacity reserves room in advance; it does not bound the queue.
  explicit BlockingQueue(std::size_t capacity = 6 * Traits::BLOCK_SIZE)
      : items(capacity), sema(0, Traits::MAX_SEMA_SPINS) {}

  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Never blocks. False only when no memory could be had; then nothing is stored.
  bool enqueue(const T& item) { return counted(items.enqueue(item)); }
  bool enqueue(T&& item) { return counted(items.enqueue(std::move(item))); }

  // Waits for an item and moves it into item; once quitting, returns with item
  // untouched. The unit taken from the count then stays taken: the item it stood
  // for is left stored but no longer counted, and is never handed out.
  void wait_dequeue(T& item) {
    while (!sema.wait()) {
    }
    if (quitting()) return;
    // The unit stands for an item already stored; it becomes visible at once.
    while (!items.try_dequeue(item)) {
    }
  }

  // Moves a stored item into item without waiting; false when none is stored.
  bool try_dequeue(T& item) {
    if (!sema.tryWait()) return false;
    while (!items.try_dequeue(item)) {
    }
    return true;
  }

  // Stored items that no wait has claimed yet.
  std::size_t size_approx() const { return sema.availableApprox(); }

 private:
  bool counted(bool stored) {
    if (stored) sema.signal();
    return stored;
  }

  moodycamel::ConcurrentQueue<T, Traits> items;
  moodycamel::LightweightSemaphore sema;
};

}  // namespace quorlin
