#include "platform/platform.h"

namespace quorlin::platform {

// This platform has no location service to follow, so tracking starts nothing
// and the position stays unknown: (0, 0), as before any first fix.
void init_location_tracking() {}

std::pair<double, double> gps_coordinates() {
  init_location_tracking();
  return {0.0, 0.0};
}

}  // namespace quorlin::platform
