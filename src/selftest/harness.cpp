#include "selftest/harness.h"

#include "foundation/json.h"
#include "platform/platform.h"

namespace quorlin {
namespace tests {

namespace {

void report(const std::string& type, std::string category, std::string label, std::string expected,
            std::string actual, bool passed) {
  const Json result{{"actual", std::move(actual)}, {"category", std::move(category)},
                    {"expected", std::move(expected)}, {"label", std::move(label)},
                    {"passed", passed}, {"type", type}};
  platform::to_native(json::dump(Json{{"action", "append_test"}, {"test", result}}));
}

}  // namespace

void assert_equals(std::string category, std::string label, std::string expected, std::string actual) {
  const bool passed = expected == actual;
  report("assert_equals", std::move(category), std::move(label), std::move(expected), std::move(actual),
         passed);
}

void assert_true(std::string category, std::string label, bool condition) {
  report("assert_true", std::move(category), std::move(label), "true", condition ? "true" : "false",
         condition);
}

void run_tests() {
  assert_equals("info", "assert_equals works", "hello test", "hello test");
  assert_true("info", "assert_true works", true);
  // The checks of the device's subsystems join the run here, on a thread of their own.
}

}  // namespace tests
}  // namespace quorlin
