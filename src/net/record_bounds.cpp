// The bounds on what devices never recorded may take, host by host.
#include "net/record_bounds.h"

#include <iostream>
#include <iterator>

namespace quorlin {

std::vector<std::string> record_bounds::met(const std::string& device_id, const std::string& host, bool recorded) {
  auto known = ids_.find(device_id);
  if (recorded) {
    if (known != ids_.end()) drop(known);
    return {};
  }
  if (known != ids_.end()) {
    if (known->second.host == host) {
      // Met again: the latest of its host.
      auto& list = hosts_[host].unrecorded;
      list.splice(list.end(), list, known->second.place);
      return {};
    }
    // Moved to another host: charged there from now on. A record waiting for the
    // old host's budget is asked again by the confirmation that brought it here.
    drop(known);
  }
  host_state& state = hosts_[host];
  state.unrecorded.push_back(device_id);
  ids_[device_id] = met_id{host, std::prev(state.unrecorded.end()), false, {}};
  std::vector<std::string> forgotten;
  while (state.unrecorded.size() > unrecorded_per_host) {
    const std::string oldest = state.unrecorded.front();
    drop(ids_.find(oldest));
    forgotten.push_back(oldest);
  }
  return forgotten;
}

bool record_bounds::window_open(host_state& state, std::int64_t now_seconds) const {
  if (!state.has_window || now_seconds - state.records.start >= window_seconds) {
    state.records = window{now_seconds, 0, false};
    state.has_window = true;
  }
  return state.records.used < new_records_per_host;
}

bool record_bounds::take_new_record(const std::string& host, std::int64_t now_seconds) {
  prune(now_seconds);
  host_state& state = hosts_[host];
  if (!window_open(state, now_seconds)) {
    if (!state.records.warned) {
      state.records.warned = true;
      std::cout << "too many new devices from " << host << " this minute, more are recorded once it is over"
                << std::endl;
    }
    return false;
  }
  ++state.records.used;
  return true;
}

void record_bounds::recorded(const std::string& device_id) {
  auto known = ids_.find(device_id);
  if (known != ids_.end()) drop(known);
}

bool record_bounds::defer(const deferred_record& record) {
  auto known = ids_.find(record.device_id);
  if (known == ids_.end()) return false;
  if (!known->second.deferred) ++deferred_;
  known->second.deferred = true;
  known->second.record = record;
  return true;
}

std::vector<deferred_record> record_bounds::due(std::int64_t now_seconds) {
  std::vector<deferred_record> ready;
  for (auto& [id, state] : ids_) {
    if (!state.deferred) continue;
    host_state& host = hosts_[state.host];
    if (!window_open(host, now_seconds)) continue;
    ++host.records.used;
    state.deferred = false;
    --deferred_;
    ready.push_back(std::move(state.record));
    state.record = deferred_record{};
  }
  prune(now_seconds);
  return ready;
}

void record_bounds::prune(std::int64_t now_seconds) {
  // Once a second at most: a flood calls here for every record it asks for.
  if (now_seconds == pruned_at_) return;
  pruned_at_ = now_seconds;
  // Hosts that hold no id and whose minute is over are forgotten.
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    const bool idle = it->second.unrecorded.empty() &&
                      (!it->second.has_window || now_seconds - it->second.records.start >= window_seconds);
    it = idle ? hosts_.erase(it) : std::next(it);
  }
}

std::size_t record_bounds::waiting() const { return deferred_; }

std::size_t record_bounds::remembered(const std::string& host) const {
  auto state = hosts_.find(host);
  return state == hosts_.end() ? 0 : state->second.unrecorded.size();
}

void record_bounds::drop(std::unordered_map<std::string, met_id>::iterator id) {
  auto host = hosts_.find(id->second.host);
  if (host != hosts_.end()) host->second.unrecorded.erase(id->second.place);
  if (id->second.deferred) --deferred_;
  ids_.erase(id);
}

}  // namespace quorlin
