#pragma once
// Where the core keeps the one object of a kind it runs (its session table, its UDP
// service, its download engine) for callers that reach it from any thread. The
// object is shared: a caller that took it keeps it alive while it works, also once
// the slot holds another. The slot's lock is a leaf lock.

#include <memory>
#include <mutex>
#include <utility>

namespace quorlin {

template <class T>
class core_slot {
 public:
  // What the slot holds now; null when nothing.
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_;
  }

  // Puts next in the slot and hands back what it held, for the caller to stop or
  // let go outside the slot's lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::lock_guard<std::mutex> guard(lock_);
    held_.swap(next);
    return next;
  }

  // Puts what make() gives in the slot when it is empty, and hands that back; null
  // when the slot held one already (make is not called).
  template <class Make>
  std::shared_ptr<T> fill_once(Make make) {
    std::lock_guard<std::mutex> guard(lock_);
    if (held_) return nullptr;
    held_ = make();
    return held_;
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<T> held_;
};

}  // namespace quorlin
