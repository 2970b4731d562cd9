#pragma once
// Which file comes next: the connected senders take turns for the lanes, each idle
// lane going to the next sender in turn that has a queued file, so that a sender's
// file waits at most a turn of the others however many files they have queued, and
// one slow sender never holds back every other sender's files.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "receive/committer.h"
#include "receive/lanes.h"

namespace quorlin {

// A connected sender and the host its session address belongs to (host_key): a
// host's ids take their turns as one sender.
struct connected_sender {
  std::string id;
  std::string host;
};

// The connected senders, each with its host.
std::vector<connected_sender> connected_senders();

// The turn order: the hosts in a cycle (by host key), and in each host its ids in a
// cycle of their own. The engine's thread's alone.
class sender_turns {
 public:
  // The senders in the order in which they are offered the next lane: from the host
  // after the one served last on, each host's ids from the one after its id served last on.
  std::vector<const connected_sender*> order(const std::vector<connected_sender>& senders) const;
  // Offers the next lane to the senders in that order, each once, until take accepts
  // one, which is then the one served last. Null when none accepted.
  const connected_sender* next(const std::vector<connected_sender>& senders,
                               const std::function<bool(const connected_sender&)>& take);

 private:
  std::string last_host_;
  std::map<std::string, std::string> last_id_;  // by host: its id served last
};

// Hands the next queued files of the connected senders to the idle lanes, the
// senders taking turns. A host takes the last idle lane only when no other host has
// a file to start. When a lane finds nothing more to fetch, what arrived goes to be
// made durable; once no lane runs, that is waited for and the connections are let go.
void start_next_downloads(lane_set& lanes, committer& batches, sender_turns& turns);

// Every lane runs a file of one host, and files may have been queued since: when
// another host has a file to start, the lane handed its file last gives way (its
// file stays queued and resumes later).
void make_way_for_other_senders(lane_set& lanes, committer& batches, const sender_turns& turns);

}  // namespace quorlin
