// Entry of the shell's tests: a widget application (offscreen where there is no
// display) with the program's settings names, in a private HOME.
#include <QApplication>
#include <gtest/gtest.h>

#include "selftest/harness.h"
#include "support/private_home.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string base = test_support::make_private_home();
  if (base.empty()) return 2;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Dravinholt"));
  QCoreApplication::setApplicationName(QStringLiteral("Zelk"));
  // Wired as the program is: a test of a lower floor sees the calls it sets off above.
  quorlin::tests::hand_over_hooks();
  int rc = RUN_ALL_TESTS();
  test_support::remove_private_home(base);
  return rc;
}
