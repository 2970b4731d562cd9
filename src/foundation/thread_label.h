#pragma once
// How diagnostic lines name the thread that writes them.

#include <sstream>
#include <string>
#include <thread>

namespace quorlin {

// The calling thread's identifier as text.
inline std::string thread_label() {
  std::ostringstream text;
  text << std::this_thread::get_id();
  return text.str();
}

}  // namespace quorlin
