// Entry of every test program: each run gets a private HOME and XDG folders,
// so no test ever reads or writes the user's own data.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "support/clean_state.h"
#include "support/private_home.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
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
