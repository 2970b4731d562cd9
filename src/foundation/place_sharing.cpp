/*
 * Decides whether a host's job may join a bounded line. take() checks the host's holding against
 * its share and leaves room for what kept_from() counts for hosts known longer. It records the
 * place or the refusal, and forget() then prunes the records. give_back() releases one place.
 */
#include "foundation/place_sharing.h"

#include <algorithm>
#include <iterator>

namespace quorlin {

std::size_t PlaceSharing::kept_from(std::uint64_t known, clock::time_point now) const {
  std::size_t kept = 0;
  for (const auto& [host, other] : askers_) {
    // A refused host holding 1 of a share of 4 keeps 3 places; hosts with equal known keep nothing
    // from each other.
    if (other.known < known && other.wants(now)) kept += share_ - std::min(other.holding, share_);
  }
  return kept;
}

void PlaceSharing::forget(clock::time_point now) {
  for (auto it = askers_.begin(); it != askers_.end();) {
    const bool idle = it->second.holding == 0 && !it->second.wants(now);
    it = idle ? askers_.erase(it) : std::next(it);
  }
  while (askers_.size() > most_remembered) {
    auto last = askers_.end();
    for (auto it = askers_.begin(); it != askers_.end(); ++it) {
      if (it->second.holding == 0 && (last == askers_.end() || it->second.known >= last->second.known)) last = it;
    }
    // Every remaining host holds places, so the map may stay above its limit.
    if (last == askers_.end()) return;
    askers_.erase(last);
  }
}

bool PlaceSharing::take(const std::string& host, std::uint64_t known, std::size_t waiting, clock::time_point now) {
  asker& own = askers_[host];
  own.known = std::min(own.known, known);
  bool room = places_ == 0 || waiting < places_;
  if (room && share_ > 0) {
    room = own.holding < share_ && (places_ == 0 || waiting + kept_from(own.known, now) < places_);
  }
  if (room) {
    ++own.holding;
  } else {
    own.refused = true;
    own.refused_at = now;
  }
  // This may erase the record own refers to, so own must not be used afterwards.
  forget(now);
  return room;
}

void PlaceSharing::give_back(const std::string& host) {
  auto found = askers_.find(host);
  if (found != askers_.end() && found->second.holding > 0) --found->second.holding;
}

void PlaceSharing::forget_refusals() {
  for (auto it = askers_.begin(); it != askers_.end();) {
    it->second.refused = false;
    it = it->second.holding == 0 ? askers_.erase(it) : std::next(it);
  }
}

}  // namespace quorlin
