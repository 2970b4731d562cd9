#include "net/ping_back.h"

#include <condition_variable>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/quitting.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "store/settings.h"

namespace quorlin {
namespace ping_back {

namespace {

// The ping going to one address.
struct ping {
  std::string device_id;
  bool done = false;
  bool confirmed = false;
  std::size_t waiting = 0;
};

// Leaf lock over the pings going; never destroyed, as ping threads may end after main.
std::mutex& pings_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& ping_ended() {
  static auto* ended = new std::condition_variable;
  return *ended;
}
std::map<std::string, std::shared_ptr<ping>>& pings() {
  static auto* going = new std::map<std::string, std::shared_ptr<ping>>;
  return *going;
}

void run_ping(const std::shared_ptr<ping>& going, const std::string& address) {
  bool confirmed = false;
  try {
    confirmed = !quitting() && sessions::confirm_session(going->device_id, address);
  } catch (const std::exception& error) {
    std::cout << "ping back to " << address << " failed: " << error.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(pings_lock());
    going->done = true;
    going->confirmed = confirmed;
    pings().erase(address);
  }
  ping_ended().notify_all();
}

}  // namespace

bool confirmed(const std::string& device_id, const std::string& address, std::chrono::milliseconds wait) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return false;
  if (sessions::device_ip(device_id) == address) return true;
  std::unique_lock<std::mutex> guard(pings_lock());
  std::shared_ptr<ping> going;
  auto found = pings().find(address);
  if (found != pings().end()) {
    going = found->second;
    // One address is one device: a ping going there for another says nothing of this
    // one, and a crowd of requests from it waits for no one.
    if (going->device_id != device_id || going->waiting >= waiting_per_address) return false;
  } else {
    going = std::make_shared<ping>();
    going->device_id = device_id;
    try {
      std::thread(run_ping, going, address).detach();
    } catch (const std::system_error& error) {
      std::cout << "no thread to ping " << address << " back: " << error.what() << std::endl;
      return false;
    }
    pings()[address] = going;
  }
  ++going->waiting;
  ping_ended().wait_for(guard, wait, [&] { return going->done; });
  --going->waiting;
  return going->done && going->confirmed;
}

}  // namespace ping_back
}  // namespace quorlin
