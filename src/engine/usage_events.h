#pragma once
// The thread that hands the stored usage events to the online service, at most 100
// at a time, and clears them from the store once the service has confirmed them.
// The confirmation is a watermark: the creation date up to which the service took
// the events, kept under "events_last_sent"; every event at or before it is deleted
// at the start of the next round.

#include <cstdint>
#include <string>

namespace quorlin {

// Thread function: rounds of post_unsent_events, with a pause of ten seconds after
// every round that did not move the watermark forward, while an online service is
// set; runs until the program quits.
void send_unsent_events();

// One round: drops the confirmed events, posts the next batch (a
// usage_event_batch) and stores the watermark the service answers with. True only
// when the watermark moved forward, so that the next batch may follow at once.
bool post_unsent_events();

// The stored watermark as a number: 0 when "events_last_sent" is absent, empty or
// not a decimal number.
std::uint64_t events_watermark();

}  // namespace quorlin
