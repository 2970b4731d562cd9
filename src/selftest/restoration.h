#pragma once
// A self-test run changes the device it runs on (the alias, a configuration key, the
// session table, the store and a few files). What it changes is noted when the run
// starts and put back, or taken away, when it ends, so that the user finds the
// device as it was.

#include <string>

#include "selftest/checks.h"

namespace quorlin {
namespace tests {

// What a run changes that the device had before it.
struct device_state {
  std::string alias;
  std::string test_config;  // the value under the configuration key "test"; "" for none
  std::string own_session;  // this device's own session address; "" for none
};

device_state remember_device_state();

// Puts the alias, the key "test" and the own session back as they were, and removes
// the fake peer with its session and history, the records the run made and its files.
// Each step that fails is logged and the others still run.
void restore_device(const device_state& before, const run_records& records);

}  // namespace tests
}  // namespace quorlin
