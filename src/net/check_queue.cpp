// The line of checks waiting for a slot.
#include "net/check_queue.h"

#include <iostream>
#include <limits>

namespace quorlin {

int check_queue::rank(const check_standing& standing) {
  // A proven address outranks a known id: anyone can name a known id.
  return (standing.address_proven ? 2 : 0) + (standing.id_known ? 1 : 0);
}

void check_queue::prune(std::int64_t now_seconds) {
  if (now_seconds == pruned_at_) return;
  pruned_at_ = now_seconds;
  for (auto it = per_address_.begin(); it != per_address_.end();) {
    it = now_seconds - it->second.start >= window_seconds ? per_address_.erase(it) : std::next(it);
  }
  for (auto it = last_checked_.begin(); it != last_checked_.end();) {
    it = now_seconds - it->second >= turns_kept_seconds ? last_checked_.erase(it) : std::next(it);
  }
}

std::tuple<bool, int, std::int64_t> check_queue::worth(const waiting_check& check) const {
  // An address that had its turn in the last minute waits behind one that had none,
  // also once the minute of its budget is over: a host at many addresses that
  // answers slowly must not keep a newcomer out. Between equals, turns go round.
  auto turn = last_checked_.find(check.address);
  if (turn == last_checked_.end()) return {true, rank(check.standing), std::numeric_limits<std::int64_t>::max()};
  return {pruned_at_ - turn->second >= window_seconds, rank(check.standing), -turn->second};
}

bool check_queue::admit(const std::string& device_id, const std::string& address, bool connected,
                        const std::function<bool()>& exempt, std::int64_t now_seconds) {
  // What a minute has passed is forgotten, so that the table stays as small as the
  // number of addresses checked lately.
  prune(now_seconds);
  const std::string id_at = key(device_id, address);
  if (pending_.count(id_at)) return false;
  auto budget = per_address_.find({address, connected});
  if (budget != per_address_.end() && budget->second.used >= checks_per_address && (!exempt || !exempt())) {
    if (!budget->second.warned) {
      budget->second.warned = true;
      std::cout << "too many devices heard from " << address << ", not checked for a minute" << std::endl;
    }
    return false;
  }
  pending_.insert(id_at);
  return true;
}

check_queue::join_result check_queue::join(const std::string& device_id, const std::string& address,
                                            std::function<void()> record) {
  const std::string id_at = key(device_id, address);
  if (!pending_.count(id_at)) return join_result::none;
  if (confirmed_.count(id_at)) return join_result::confirmed;
  auto waiting = waiting_.find(address);
  if (waiting != waiting_.end() && waiting->second.check.device_id == device_id) {
    waiting->second.check.on_confirmed = std::move(record);
  } else {
    // Running, or admitted and about to be put in line.
    joined_[id_at] = std::move(record);
  }
  return join_result::joined;
}

std::function<void()> check_queue::take_joined(const std::string& device_id, const std::string& address) {
  const std::string id_at = key(device_id, address);
  std::function<void()> record;
  auto joined = joined_.find(id_at);
  if (joined != joined_.end()) {
    record = std::move(joined->second);
    joined_.erase(joined);
  }
  if (pending_.count(id_at)) confirmed_.insert(id_at);
  return record;
}

void check_queue::forget(const std::string& id_at) {
  pending_.erase(id_at);
  joined_.erase(id_at);
  confirmed_.erase(id_at);
}

bool check_queue::push(waiting_check check, std::int64_t now_seconds) {
  prune(now_seconds);
  const std::string id_at = key(check.device_id, check.address);
  auto joined = joined_.find(id_at);
  if (joined != joined_.end()) {
    check.on_confirmed = std::move(joined->second);
    joined_.erase(joined);
  }
  auto same = waiting_.find(check.address);
  if (same != waiting_.end()) {
    waiting_check& old = same->second.check;
    if (old.device_id != check.device_id) forget(key(old.device_id, old.address));
    check.standing.address_proven = check.standing.address_proven || old.standing.address_proven;
    old = std::move(check);
    return true;
  }
  if (waiting_.size() >= capacity) {
    auto worst = waiting_.begin();
    auto worst_worth = worth(worst->second.check);
    for (auto it = std::next(waiting_.begin()); it != waiting_.end(); ++it) {
      const auto w = worth(it->second.check);
      if (w < worst_worth || (w == worst_worth && it->second.arrival > worst->second.arrival)) {
        worst = it;
        worst_worth = w;
      }
    }
    if (!(worst_worth < worth(check))) {
      forget(id_at);
      return false;
    }
    forget(key(worst->second.check.device_id, worst->second.check.address));
    waiting_.erase(worst);
  }
  const std::string address = check.address;
  waiting_.emplace(address, in_line{std::move(check), ++arrivals_});
  return true;
}

bool check_queue::next(waiting_check& out, std::int64_t now_seconds) {
  prune(now_seconds);
  if (waiting_.empty()) return false;
  auto best = waiting_.begin();
  auto best_worth = worth(best->second.check);
  for (auto it = std::next(waiting_.begin()); it != waiting_.end(); ++it) {
    const auto w = worth(it->second.check);
    if (best_worth < w || (w == best_worth && it->second.arrival < best->second.arrival)) {
      best = it;
      best_worth = w;
    }
  }
  out = std::move(best->second.check);
  waiting_.erase(best);
  // Charged as it runs: a check that gave way in line, or was replaced, cost nothing.
  ++per_address_.emplace(std::make_pair(out.address, out.connected), window{now_seconds, 0, false})
        .first->second.used;
  last_checked_[out.address] = now_seconds;
  return true;
}

void check_queue::finished(const std::string& device_id, const std::string& address) {
  forget(key(device_id, address));
}

void check_queue::clear() {
  for (const auto& [address, entry] : waiting_) forget(key(entry.check.device_id, address));
  waiting_.clear();
}

}  // namespace quorlin
