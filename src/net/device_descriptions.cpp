// What devices said of themselves.
#include "net/device_descriptions.h"

#include <algorithm>

namespace quorlin {

void device_descriptions::confirmed(const std::string& device_id, const device_description& told) {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) {
    // Only a device not yet known can push another out, so the map never grows past devices_kept;
    // the search for the oldest passes over every entry.
    if (devices_.size() >= devices_kept) {
      devices_.erase(std::min_element(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) {
        return a.second.confirmed_at < b.second.confirmed_at;
      }));
    }
    it = devices_.emplace(device_id, known{told, {}, 0, false}).first;
  } else if (!(it->second.told == told)) {
    // Reached only when the answer changed: a repeated one keeps its recorded mark and the list of
    // false claims.
    it->second.told = told;
    it->second.proved_false.clear();
    it->second.recorded = false;
  }
  // A counter, not a clock, so no two entries tie: after confirming A, B, A the values are A 3 and
  // B 2, and B is forgotten first.
  it->second.confirmed_at = ++confirmations_;
}

bool device_descriptions::confirmed_of(const std::string& device_id, device_description& told) const {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  told = it->second.told;
  return true;
}

bool device_descriptions::is_news(const std::string& device_id, const device_description& claimed) const {
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return true;
  if (it->second.told == claimed) return false;
  const auto& proved_false = it->second.proved_false;
  return std::find(proved_false.begin(), proved_false.end(), claimed) == proved_false.end();
}

void device_descriptions::checked(const std::string& device_id, const device_description& claimed) {
  auto it = devices_.find(device_id);
  // Call confirmed first: it stores the answer compared here, and a changed answer clears the
  // list, which would drop a claim added just before.
  if (it == devices_.end() || it->second.told == claimed) return;
  auto& proved_false = it->second.proved_false;
  if (std::find(proved_false.begin(), proved_false.end(), claimed) != proved_false.end()) return;
  // The ninth false claim pushes out the first, which is_news then reports as news again.
  if (proved_false.size() >= false_kept) proved_false.erase(proved_false.begin());
  proved_false.push_back(claimed);
}

bool device_descriptions::unrecorded(const std::string& device_id, device_description& told) const {
  auto it = devices_.find(device_id);
  if (it == devices_.end() || it->second.recorded) return false;
  told = it->second.told;
  return true;
}

// Marks the description held now, so no different answer may be confirmed between unrecorded and
// this call.
void device_descriptions::recorded(const std::string& device_id) {
  auto it = devices_.find(device_id);
  if (it != devices_.end()) it->second.recorded = true;
}

}  // namespace quorlin
