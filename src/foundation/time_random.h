#pragma once
// The system's one clock and its one shared random generator.

#include <cstdint>
#include <random>
#include <string>

namespace quorlin {

// Wall-clock time in whole milliseconds since 1970-01-01 UTC (truncated). Not
// monotonic: it follows the system clock when that is set back or forth.
std::uint64_t milliseconds_since_epoch();

// Whole seconds of a monotonic clock, for spans and budgets that must not follow
// the system clock when it is set.
std::int64_t steady_seconds();

namespace int_utils {

// The process-wide generator, seeded once from /dev/urandom before main runs and
// never reseeded. Draw only through random_int, which holds the generator's lock.
extern std::mt19937& rng;

// A value from low to high, both included, every value equally likely. Equal
// bounds give low without advancing the generator; bounds given the wrong way
// round are swapped.
std::int32_t random_int(std::int32_t low, std::int32_t high);

}  // namespace int_utils

namespace string_utils {

// The local calendar day of a time value as "YYYYMMDD" (milliseconds dropped).
std::string milliseconds_to_day(std::uint64_t time);

}  // namespace string_utils
}  // namespace quorlin
