/*
 * Checks that coordinates read as the pair (0, 0) before tracking starts and after starting it
 * twice.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

TEST(Location, PositionUnknownWithoutLocationService) {
  const std::pair<double, double> unknown{0.0, 0.0};
  EXPECT_EQ(quorlin::platform::gps_coordinates(), unknown);
  quorlin::platform::init_location_tracking();
  quorlin::platform::init_location_tracking();
  EXPECT_EQ(quorlin::platform::gps_coordinates(), unknown);
}
