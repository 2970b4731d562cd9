#pragma once
// The steps behind quorlin::platform::ssid and bssid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace quorlin {

// Uncached name and access-point id (as the network service writes it) of the
// Wi-Fi network this device is joined to; "" when there is no network service,
// no Wi-Fi device or no network joined. Each asks the network service afresh
// and gives up after a short time limit.
std::string current_ssid();
std::string current_bssid();

// The time limit of one reading of the network service, 800 ms unless set; tests
// on a loaded machine set a generous one, so that slowness never reads as no Wi-Fi.
void set_reading_limit(std::chrono::milliseconds limit);

// A value read again only when more than 2000 ms passed since it was last read.
// The difference is unsigned, so a clock set back makes the next call read again.
class RenewedValue {
 public:
  std::string get(std::uint64_t now, const std::function<std::string()>& read);

 private:
  std::mutex lock_;
  std::string value_;
  std::uint64_t last_read_ = 0;
};

}  // namespace quorlin
