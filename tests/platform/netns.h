#pragma once
// A network namespace of the test's own, removed again when the object goes.
// Code runs inside it on a thread of its own (a thread's network namespace is
// its own), so the test process itself stays in the machine's namespace.

#include <functional>
#include <string>
#include <vector>

namespace quorlin::test {

class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // False when the namespace could not be made (not root, no "ip").
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs "ip -n <name> <args>"; true on exit status 0. Bounded in time.
  bool ip(const std::vector<std::string>& args) const;
  // Runs fn on a thread that has entered the namespace; false when it could not enter.
  bool inside(const std::function<void()>& fn) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs a program with arguments, no shell; true on exit status 0 within 20 s.
bool run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace quorlin::test
