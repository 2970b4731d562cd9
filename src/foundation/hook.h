#pragma once
// A call from a lower floor of the house up into a higher one. The lower floor
// declares the hook and calls it; the floor above hands its function over once at
// start-up, so that includes still point down. A hook called before anything was
// handed over logs the miss and answers the return type's empty value.

#include <atomic>
#include <iostream>
#include <utility>

namespace quorlin {

template <typename Signature>
class hook;

template <typename R, typename... Args>
class hook<R(Args...)> {
 public:
  using function = R (*)(Args...);

  // what: the work that the hook sets off, for the log line of a miss.
  explicit constexpr hook(const char* what) : what_(what) {}
  hook(const hook&) = delete;
  hook& operator=(const hook&) = delete;

  // Hands the function over; null takes it back. Safe while other threads call.
  void set(function fn) { fn_.store(fn); }

  bool handed_over() const { return fn_.load() != nullptr; }

  R operator()(Args... args) const {
    const function fn = fn_.load();
    if (!fn) {
      std::cout << "nothing was handed over for " << what_ << "; the call is dropped" << std::endl;
      return R();
    }
    return fn(std::forward<Args>(args)...);
  }

 private:
  const char* what_;
  std::atomic<function> fn_{nullptr};
};

}  // namespace quorlin
