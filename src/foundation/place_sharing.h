#pragma once
// How a bounded line of waiting jobs shares its places among the hosts that post
// them. A host holds at most its share of the places, whatever number of names it
// posts under. Hosts are known since some moment (a number: the lower, the longer
// known), and one known longer comes first: once it found no room, the places it
// may still want (its share, less what it holds) are kept from hosts known after it
// for a while, so that newcomers, however many and however fast they ask again,
// never keep out a host known before them. While nobody finds the line full,
// whoever asks gets a place.
//
// Not thread-safe: its owner calls it under its own lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace quorlin {

class PlaceSharing {
 public:
  using clock = std::chrono::steady_clock;

  // Known since for a host known from nowhere: after everyone, and never ahead of another.
  static constexpr std::uint64_t unknown = std::numeric_limits<std::uint64_t>::max();

  // How long a host that found no room counts as wanting places: longer than its
  // sender waits before it asks again.
  static constexpr clock::duration remembered = std::chrono::seconds(30);

  // Hosts remembered at most (those that hold places always are): past that, the
  // host known last of those that hold none is forgotten.
  static constexpr std::size_t most_remembered = 256;

  // places: how many jobs may wait at once (0 for no bound); share: how many of
  // them one host may hold (0 for no bound of its own, and then nothing is kept
  // for anyone).
  PlaceSharing(std::size_t places, std::size_t share) : places_(places), share_(share) {}

  // Whether a job of host, known since known, may take a place now that waiting
  // jobs wait in all (the host's own among them); when so, the place is the host's
  // until give_back. A host refused counts as wanting places from now on.
  bool take(const std::string& host, std::uint64_t known, std::size_t waiting, clock::time_point now);

  // One of the host's jobs that took a place has left the line.
  void give_back(const std::string& host);

  // Forgets which hosts found no room, as a restart does; places held stay held.
  void forget_refusals();

 private:
  struct asker {
    std::size_t holding = 0;
    std::uint64_t known = unknown;
    bool refused = false;
    clock::time_point refused_at{};  // when it was last refused

    bool wants(clock::time_point now) const { return refused && now - refused_at < remembered; }
  };

  // Places kept from a host known since known: what the hosts known before it still want.
  std::size_t kept_from(std::uint64_t known, clock::time_point now) const;
  void forget(clock::time_point now);

  const std::size_t places_;
  const std::size_t share_;
  std::map<std::string, asker> askers_;
};

}  // namespace quorlin
