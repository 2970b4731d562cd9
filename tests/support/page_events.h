#pragma once
// What the code under test told the page, as the recording sink kept it.
#include <string>
#include <vector>

#include "foundation/json.h"
#include "platform/platform.h"

namespace test_support {

// The events with this action since the last clear, parsed, in the order they came.
inline std::vector<quorlin::Json> page_events(const std::string& action) {
  std::vector<quorlin::Json> found;
  for (const std::string& text : quorlin::platform::recorded_native_events()) {
    quorlin::Json event = quorlin::json::parse(text);
    if (quorlin::json::get_string(event, "action") == action) found.push_back(std::move(event));
  }
  return found;
}

}  // namespace test_support
