#pragma once
// What each device said of itself (system description and alias) when it last
// answered a ping where it showed its pinned certificate, and the other descriptions
// of it that datagrams gave and that its answer then proved false. Anyone can send a
// datagram with any source, id and alias: one is worth a check only when it tells
// something not yet checked, and what is recorded is what the device itself answered.
// Not locked: its one user (the session table) holds a lock around every call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorlin {

struct device_description {
  std::string sys_info;
  std::string alias;
  bool operator==(const device_description& other) const {
    return sys_info == other.sys_info && alias == other.alias;
  }
};

class device_descriptions {
 public:
  // Devices remembered; beyond them the one confirmed longest ago is forgotten (and
  // checked again when heard of again). False descriptions kept per device.
  static constexpr std::size_t devices_kept = 1024;
  static constexpr std::size_t false_kept = 8;

  // The device just answered with told. A description other than the last one it
  // gave clears what was proved false of it: it may take up any name again.
  void confirmed(const std::string& device_id, const device_description& told);

  // What the device last answered with; false when nothing is known of it.
  bool confirmed_of(const std::string& device_id, device_description& told) const;

  // Whether claimed, what a datagram says of the device, is neither what the device
  // last answered with nor what an answer of it already proved false.
  bool is_news(const std::string& device_id, const device_description& claimed) const;

  // The device has just answered a check of claimed: when it said otherwise, claimed
  // is false and is not checked again until the device describes itself anew.
  void checked(const std::string& device_id, const device_description& claimed);

  // Whether what the device last answered with is still to be recorded (told
  // receives it): a session may come through a path that records nothing.
  bool unrecorded(const std::string& device_id, device_description& told) const;
  // What the device last answered with is recorded.
  void recorded(const std::string& device_id);
  // Nothing is known of the device any more.
  void forget(const std::string& device_id) { devices_.erase(device_id); }

  std::size_t size() const { return devices_.size(); }

 private:
  struct known {
    device_description told;
    std::vector<device_description> proved_false;  // oldest first
    std::uint64_t confirmed_at;                    // order of confirmation
    bool recorded;
  };
  std::unordered_map<std::string, known> devices_;
  std::uint64_t confirmations_ = 0;
};

}  // namespace quorlin
