#pragma once
// Which file comes next: the queued files of the connected senders are handed to the
// idle lanes, one slow sender never holding back every other sender's files.

#include <string>

#include "receive/committer.h"
#include "receive/lanes.h"

namespace quorlin {

// Hands the next queued files of the connected senders to the idle lanes. A sender
// takes the last idle lane only when no other connected sender has a file to start.
// When a lane finds nothing more to fetch, what arrived goes to be made durable; once
// no lane runs, that is waited for and the connections are let go.
void start_next_downloads(lane_set& lanes, committer& batches);

// Every lane runs a file of one sender, and files may have been queued since: when
// another connected sender has a file to start, the lane handed its file last gives
// way (its file stays queued and resumes later).
void make_way_for_other_senders(lane_set& lanes, committer& batches);

}  // namespace quorlin
