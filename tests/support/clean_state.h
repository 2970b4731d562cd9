#pragma once
// Each test starts from the state the core has when the program starts, whatever
// ran before it in the same process and in whatever order: the hooks handed over as
// at start-up, and a session table of its own (no sessions, no check budgets spent,
// no certificates pinned in memory). Registered by the entry of every test program.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "net/sessions.h"
#include "selftest/harness.h"
#include "support/wait.h"

namespace test_support {

// Hands the network a new session table, made as the program makes its own, in
// place of the one it had: what a restart of the device starts from. Returns it.
inline std::shared_ptr<quorlin::session_table> fresh_session_table() {
  auto table = std::make_shared<quorlin::session_table>(quorlin::session_table::program_options());
  quorlin::sessions::use_session_table(table);
  return table;
}

class clean_state : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    // A check an earlier test set off keeps the table it belongs to, but it gives up
    // within seconds and may still write to the store of the next test.
    if (!wait_until([] { return quorlin::sessions::running_checks() == 0; }))
      std::cout << "checks of an earlier test still pending" << std::endl;
    quorlin::tests::hand_over_hooks();
    fresh_session_table();
  }
};

// Wires the hooks as the program does and gives every test a fresh session table.
inline void start_each_test_clean() {
  quorlin::tests::hand_over_hooks();
  fresh_session_table();
  ::testing::UnitTest::GetInstance()->listeners().Append(new clean_state);
}

}  // namespace test_support
