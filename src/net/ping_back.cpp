#include "net/ping_back.h"

#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/quitting.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "store/settings.h"

namespace quorlin {
namespace ping_back {

// The ping going to one address.
struct going_pings::ping {
  std::string device_id;
  bool done = false;
  bool confirmed = false;
  std::size_t waiting = 0;
};

void going_pings::run(const std::shared_ptr<ping>& going, const std::string& address,
                      const std::function<bool()>& confirm) {
  bool confirmed = false;
  try {
    confirmed = !quitting() && confirm();
  } catch (const std::exception& error) {
    std::cout << "ping back to " << address << " failed: " << error.what() << std::endl;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    going->done = true;
    going->confirmed = confirmed;
    going_.erase(address);
  }
  ended_.notify_all();
}

bool going_pings::confirmed(const std::string& device_id, const std::string& address, std::chrono::milliseconds wait,
                            std::function<bool()> confirm) {
  std::unique_lock<std::mutex> guard(lock_);
  std::shared_ptr<ping> going;
  auto found = going_.find(address);
  if (found != going_.end()) {
    going = found->second;
    // One address is one device: a ping going there for another says nothing of this
    // one, and a crowd of requests from it waits for no one.
    if (going->device_id != device_id || going->waiting >= waiting_per_address) return false;
  } else {
    going = std::make_shared<ping>();
    going->device_id = device_id;
    try {
      std::thread([this, going, address, confirm = std::move(confirm)] { run(going, address, confirm); }).detach();
    } catch (const std::system_error& error) {
      std::cout << "no thread to ping " << address << " back: " << error.what() << std::endl;
      return false;
    }
    going_[address] = going;
  }
  ++going->waiting;
  ended_.wait_for(guard, wait, [&] { return going->done; });
  --going->waiting;
  return going->done && going->confirmed;
}

bool confirmed(const std::string& device_id, const std::string& address, std::chrono::milliseconds wait) {
  if (!settings::is_device_id(device_id) || !is_peer_address(address)) return false;
  const std::shared_ptr<session_table> table = sessions::session_table_of_core();
  if (!table) {
    std::cout << "no session table to ping " << address << " back" << std::endl;
    return false;
  }
  if (table->device_ip(device_id) == address) return true;
  // The ping's thread holds the table, and with it these pings, until it ends.
  return table->ping_backs().confirmed(device_id, address, wait,
                                       [table, device_id, address] { return table->confirm_session(device_id, address); });
}

}  // namespace ping_back
}  // namespace quorlin
