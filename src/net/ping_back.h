#pragma once
// Asking a caller who it is while its request waits: a request that names a device
// which holds no session at the caller's address is taken as that device's only once
// a ping there is answered by it with its pinned certificate. The ping runs on a
// thread of its own, at most one at a time for each caller address, and the request
// waits for it only briefly: a caller that answers its ping slowly holds no server
// thread for long, and gets its request refused as unconfirmed, to be sent again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin {
namespace ping_back {

// How long a request waits for the ping to its caller.
constexpr std::chrono::milliseconds default_wait{2000};

// Requests from one address that may wait for the ping there at once; the others
// are refused at once.
constexpr std::size_t waiting_per_address = 4;

// The pings going, one per address; a member of the session table, whose
// confirm_session each ping runs. Its lock is a leaf lock.
class going_pings {
 public:
  // Waits up to wait for the ping of device_id at address: the one going there, or
  // one started now on a thread of its own that runs ping (which must keep what it
  // uses, and this, alive). False at once when the ping going there is for another
  // device or has waiting_per_address requests waiting.
  bool confirmed(const std::string& device_id, const std::string& address, std::chrono::milliseconds wait,
                 std::function<bool()> ping);

 private:
  struct ping;
  void run(const std::shared_ptr<ping>& going, const std::string& address, const std::function<bool()>& ping);

  std::mutex lock_;
  std::condition_variable ended_;                           // with lock_
  std::map<std::string, std::shared_ptr<ping>> going_;     // by address; guarded by lock_
};

// True when device_id holds its session at address, or when a ping there, started
// now or already going for the same device, is answered by it within wait (the
// answering device is registered at address either way, as sessions::confirm_session
// does). False at once for an address whose ping is going for another device, or
// that has waiting_per_address requests waiting already. Runs on the core's session table.
bool confirmed(const std::string& device_id, const std::string& address,
               std::chrono::milliseconds wait = default_wait);

}  // namespace ping_back
}  // namespace quorlin
