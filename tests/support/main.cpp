// Entry of every test program: each run gets a private HOME and XDG folders,
// so no test ever reads or writes the user's own data.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "support/clean_state.h"
#include "support/private_home.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Earlier tests leave threads running (servers, checks); a death test's child forked
  // from such a process may hang or crash on a lock one of them held, so every death
  // test's child starts the program afresh instead, whatever ran before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string base = test_support::make_private_home();
  if (base.empty()) return 2;
  QCoreApplication app(argc, argv);
  // Wired as the program is: a test of a lower floor sees the calls it sets off above.
  // Each test starts from that wiring and from empty process-wide tables.
  test_support::start_each_test_clean();
  int rc = RUN_ALL_TESTS();
  test_support::remove_private_home(base);
  return rc;
}
