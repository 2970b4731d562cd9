#pragma once
// The built-in self-test as the API starts it: its entry, the assertion functions
// through which every check reports to the page, and the fixtures of the checks.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace tests {

// Starts a self-test run: reports the harness's own two checks, starts the run on a
// thread of its own and returns at once. While a run is going on, a call starts
// nothing (and says so in the log). The results reach the page as "append_test"
// events; the last one of a run that completes is "tests finished". A run ends early,
// without its remaining checks, once the program quits.
void run_tests();

// True while a run is going on.
bool run_in_progress();

// Hands every floor's hooks over, the API's "/run_tests" to run_tests included:
// the one call with which a program wires the core before it starts it.
void hand_over_hooks();

// Tests only: a run's thread calls body in place of the checks and the restoring of
// the device; an empty function brings them back.
void replace_run_body_for_tests(std::function<void()> body);

// Each reports one check to the page as an "append_test" event whose "test" is
// {"actual", "category", "expected", "label", "passed", "type"}. Nothing else:
// a failed check never stops the run.
void assert_equals(std::string category, std::string label, std::string expected, std::string actual);
// The numbers in decimal, compared as those texts.
void assert_equals(std::string category, std::string label, int64_t expected, int64_t actual);
// expected "true", actual "true" or "false".
void assert_true(std::string category, std::string label, bool condition);
// expected "<" and the limit, actual the value; passes when value < limit.
void assert_less_than(std::string category, std::string label, uint64_t limit, uint64_t value);
// expected "not empty", actual "not empty" or "empty".
void assert_not_empty(std::string category, std::string label, std::string text);

// One device as a client of the API sees it.
struct mock_device {
  std::string alias;
  std::string device_id;
  std::string sys_info;
};

// A client of the device API that keeps the device records it pulled.
struct mock_client {
  mock_device device;
  // The last record pulled for each device id.
  std::unordered_map<std::string, Json> devices;
  // The largest "date_updated" pulled so far; never decreases.
  uint64_t last_pull_devices = 0;

  // Keeps each record under its "id" text ("" when it has none), a later one
  // replacing an earlier one, and raises last_pull_devices to the record's
  // "date_updated" text read as a decimal number (0 when it is not one, also for a
  // JSON number).
  void pull_devices(const std::vector<Json>& records);
};

}  // namespace tests
}  // namespace quorlin
