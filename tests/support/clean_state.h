#pragma once
// Each test starts from the state the core has when the program starts, whatever
// ran before it in the same process and in whatever order: the hooks handed over as
// at start-up, no sessions, no check budgets spent, no certificates pinned in memory.
// Registered by the entry of every test program.
#include <gtest/gtest.h>

#include <iostream>

#include "net/certificate_pins.h"
#include "net/sessions.h"
#include "selftest/harness.h"
#include "support/wait.h"

namespace test_support {

class clean_state : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    // A check an earlier test set off gives up within seconds; it must not register
    // a session in the middle of the next test.
    if (!wait_until([] { return quorlin::sessions::running_checks() == 0; }))
      std::cout << "checks of an earlier test still pending" << std::endl;
    quorlin::sessions::reset_for_tests();
    quorlin::forget_pins_for_tests();
    quorlin::tests::hand_over_hooks();
  }
};

// Wires the hooks as the program does and resets the state before every test.
inline void start_each_test_clean() {
  quorlin::tests::hand_over_hooks();
  ::testing::UnitTest::GetInstance()->listeners().Append(new clean_state);
}

}  // namespace test_support
