#pragma once
// What devices never recorded may take of this one, host by host (host_key: an IPv4
// address, or an IPv6 /64): a few new device records a minute, and a memory of a few
// ids met there and not recorded, of which the one met longest ago is forgotten
// first. A host that makes up ids spends its own budgets only: a device at another
// host is recorded as soon as it is confirmed, however many ids the first one makes.
// A record that its host's budget did not allow waits here until it does.
// Not locked: its one user (the session table) holds a lock around every call.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/device_descriptions.h"

namespace quorlin {

// A device confirmed at address whose record waits for its host's budget, with what
// it said of itself when confirmed.
struct deferred_record {
  std::string device_id;
  std::string address;
  device_description told;
};

class record_bounds {
 public:
  static constexpr std::int64_t window_seconds = 60;
  // New device records a minute from one host.
  static constexpr int new_records_per_host = 4;
  // Ids met at one host and not recorded that are remembered.
  static constexpr std::size_t unrecorded_per_host = 16;

  // device_id was just confirmed at a host. A recorded one (the store has its row)
  // costs nothing; another is remembered as the host's latest, moving there from any
  // host it was met at before. Returns the ids to forget: the host's unrecorded ones
  // beyond unrecorded_per_host, those met longest ago first.
  std::vector<std::string> met(const std::string& device_id, const std::string& host, bool recorded);

  // Takes one of the host's new records of this minute; false when they are taken.
  bool take_new_record(const std::string& host, std::int64_t now_seconds);

  // The store has the device's row now: it is no longer counted, nor waits.
  void recorded(const std::string& device_id);

  // The device, met and not forgotten, could not be recorded now: its record waits
  // for its host's budget (the latest address and description win). False for an id
  // not remembered, which nobody records later.
  bool defer(const deferred_record& record);

  // The waiting records whose hosts have budget now, one of it taken for each; they
  // no longer wait.
  std::vector<deferred_record> due(std::int64_t now_seconds);

  std::size_t waiting() const;
  // Unrecorded ids remembered of the host.
  std::size_t remembered(const std::string& host) const;

 private:
  struct window {
    std::int64_t start = 0;
    int used = 0;
    bool warned = false;
  };
  struct host_state {
    std::list<std::string> unrecorded;  // met longest ago first
    window records;
    bool has_window = false;
  };
  struct met_id {
    std::string host;
    std::list<std::string>::iterator place;
    bool deferred = false;
    deferred_record record;
  };
  // Forgets the id's place at its host, and the host once it holds nothing.
  void drop(std::unordered_map<std::string, met_id>::iterator id);
  void prune(std::int64_t now_seconds);
  bool window_open(host_state& state, std::int64_t now_seconds) const;

  std::map<std::string, host_state> hosts_;
  std::unordered_map<std::string, met_id> ids_;
  std::size_t deferred_ = 0;
  std::int64_t pruned_at_ = 0;
};

}  // namespace quorlin
