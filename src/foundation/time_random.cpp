#include "foundation/time_random.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace quorlin {

std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t milliseconds_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace int_utils {
namespace {

// Background threads draw until the process ends, so the generator and its lock
// are made on first use and never destroyed.
std::mt19937& generator() {
  static std::mt19937& g = *[] {
    std::random_device rd("/dev/urandom");  // throws if the source cannot be read
    return new std::mt19937(static_cast<std::uint32_t>(rd()));
  }();
  return g;
}

std::mutex& generator_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}

}  // namespace

// Bound during static initialisation, so a missing random source stops the
// program before main runs.
std::mt19937& rng = generator();

std::int32_t random_int(std::int32_t low, std::int32_t high) {
  if (low == high) return low;
  if (low > high) std::swap(low, high);
  // The range size; the full 32-bit range wraps to 0 and then takes every output.
  const std::uint32_t n = static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low) + 1u;
  std::uint32_t mask = 0xFFFFFFFFu;
  if (n != 0) {
    // Fewest low bits that hold n - 1; redrawing values >= n keeps the draw unbiased.
    mask = n - 1;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
  }
  std::uint32_t value;
  {
    std::lock_guard<std::mutex> guard(generator_lock());
    std::mt19937& g = generator();
    do {
      value = static_cast<std::uint32_t>(g()) & mask;
    } while (n != 0 && value >= n);
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(low) + value);
}

}  // namespace int_utils

namespace string_utils {

std::string milliseconds_to_day(std::uint64_t time) {
  std::time_t seconds = static_cast<std::time_t>(time / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[80];
  std::size_t length = std::strftime(text, sizeof text, "%Y%m%d", &local);
  return std::string(text, length);
}

}  // namespace string_utils
}  // namespace quorlin
