#pragma once
// The checks of devices heard at new addresses that wait for one of the few check
// slots: a small line, one entry per address (the latest heard wins), the best
// standing first. With it, a flood of made-up ids from addresses nobody holds costs
// a few pings a minute per address and a seat in a short line, while a device known
// from before, or an address that has really spoken to us, goes to the front.
// Not locked: its one user (the session table) holds a lock around every call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace quorlin {

// What is known of a device heard at an address before it is checked.
struct check_standing {
  // The address has shown it is really there: it reached us over a connection (no
  // spoofed datagram can open one), holds a session, or is a known device's last address.
  bool address_proven = false;
  // The store has a record of the id.
  bool id_known = false;
};

struct waiting_check {
  std::string device_id;
  std::string address;
  check_standing standing;
  // Heard from a caller over a connection: charged to that budget of the address.
  bool connected = false;
  // Asked of the address even where the device holds its session (what a datagram
  // says of a device is taken only from the device's own answer).
  bool even_in_session = false;
  std::function<void()> on_confirmed;
};

class check_queue {
 public:
  // What became of a record handed to a check that is pending already.
  enum class join_result {
    none,       // no check of that device at that address is pending
    joined,     // the check runs it once it has confirmed the device
    confirmed,  // the check has confirmed the device already: the caller runs it
  };

  // Room for every address of a host that floods from a few hundred, so that a
  // newcomer waits its turn behind them rather than giving way to them.
  static constexpr std::size_t capacity = 256;
  static constexpr std::int64_t window_seconds = 60;
  // Checks a minute of devices heard from one address; those from callers that
  // reached us over a connection are counted apart, so that datagrams with a forged
  // source cannot use them up.
  static constexpr int checks_per_address = 4;
  // How long it is remembered when an address was last checked: of two addresses
  // equal otherwise, the one that had its turn longer ago (or never) goes first.
  static constexpr std::int64_t turns_kept_seconds = 600;

  // Whether a check of device_id heard at address may join the line: not while one
  // for the same id and address waits or runs, nor once the address has had its
  // checks run this minute, unless exempt() says so (asked only then). What it
  // admits is held as pending until pushed.
  bool admit(const std::string& device_id, const std::string& address, bool connected,
             const std::function<bool()>& exempt, std::int64_t now_seconds);

  // Hands record (what a second caller heard of the device) to the check of device_id
  // at address that is admitted and not finished, instead of dropping it with the
  // second check: a device often calls twice as it comes back, once without saying
  // who it is. The latest record wins over one that waits with the check.
  join_result join(const std::string& device_id, const std::string& address, std::function<void()> record);

  // The record that joined the check of device_id at address, or an empty one; the
  // check calls it once it has confirmed the device, and later joins are told so.
  std::function<void()> take_joined(const std::string& device_id, const std::string& address);

  // Puts an admitted check in line. One that waits for the same address is replaced
  // (it keeps its place, and the address keeps what it had proven). In a full line
  // one check gives way: of those at addresses that had a check run in the last
  // minute (whatever minute their budgets count), then of the lowest standing,
  // then of those whose address had its turn last, the one that came last; a
  // newcomer gives way unless it is better by those rules. False when the check
  // itself gave way.
  bool push(waiting_check check, std::int64_t now_seconds);

  // Takes the best waiting check out of line (an address not checked in the last
  // minute first, then the best standing, then the address whose last turn is the
  // oldest, then the longest waiting), charges it to its
  // address's budget, and counts it as running until finished; false when none waits.
  bool next(waiting_check& out, std::int64_t now_seconds);
  void finished(const std::string& device_id, const std::string& address);

  // Forgets every waiting check (the program quits).
  void clear();

  // Checks admitted and not finished: waiting, running, or about to join.
  std::size_t pending() const { return pending_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  struct in_line {
    waiting_check check;
    std::uint64_t arrival;
  };
  struct window {
    std::int64_t start;
    int used;
    bool warned;
  };
  // Forgets the budgets of minutes that are over, and turns older than
  // turns_kept_seconds; once a second at most, as a flood calls here for every datagram.
  void prune(std::int64_t now_seconds);
  // Orders checks by the rules of push and next: greater is better.
  std::tuple<bool, int, std::int64_t> worth(const waiting_check& check) const;
  static int rank(const check_standing& standing);
  static std::string key(const std::string& device_id, const std::string& address) {
    return device_id + " " + address;
  }
  // Forgets the check of that key: pending, joined record and confirmation.
  void forget(const std::string& id_at);

  std::set<std::string> pending_;
  std::map<std::string, std::function<void()>> joined_;  // by key, for checks not waiting
  std::set<std::string> confirmed_;                       // keys of checks that confirmed
  std::map<std::string, in_line> waiting_;  // by address
  std::uint64_t arrivals_ = 0;
  std::map<std::pair<std::string, bool>, window> per_address_;  // by address and connected
  std::map<std::string, std::int64_t> last_checked_;  // when a check of each address last ran
  std::int64_t pruned_at_ = 0;
};

}  // namespace quorlin
