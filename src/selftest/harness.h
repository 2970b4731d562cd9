#pragma once
// The built-in self-test as the API starts it, and the checks it reports to the page.

#include <string>

namespace quorlin {
namespace tests {

// Starts a self-test run: reports the harness's own two checks and returns at once.
// The results reach the page as "append_test" events.
void run_tests();

// Report one check to the page as an "append_test" event.
void assert_equals(std::string category, std::string label, std::string expected, std::string actual);
void assert_true(std::string category, std::string label, bool condition);

}  // namespace tests
}  // namespace quorlin
