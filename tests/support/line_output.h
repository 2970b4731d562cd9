#pragma once
// Output of the test programs that the end-to-end tests drive: what they report
// goes out as lines of the form "<kind> <text>" that the tests wait for.

#include <cstdio>
#include <mutex>
#include <string>

namespace test_support {

// One whole line in one write to the stream, after a line break that ends whatever
// piece of a line another thread has written so far: the core's threads log freely.
inline void print_line(const std::string& kind, const std::string& text) {
  static auto* lock = new std::mutex;  // never destroyed: other threads may print at exit
  const std::string line = "\n" + kind + " " + text + "\n";
  std::lock_guard<std::mutex> guard(*lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace test_support
