/*
 * Moves stored usage events to the online service in rounds until the program quits. A round reads
 * the stored watermark, fetches the batch it selects, posts that as JSON and stores the date the
 * service confirms, which the next round reads back. Whether that date advanced decides between
 * going on at once and pausing first.
 */
#include "engine/usage_events.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <vector>

#include "engine/online_service.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/events.h"
#include "store/settings.h"

namespace quorlin {

namespace {

constexpr auto idle_pause = std::chrono::seconds(10);
const char* const watermark_key = "events_last_sent";

// Milliseconds as decimal text; false for anything else, or a value that does not fit.
bool parse_date(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = 0;
  for (char digit : text) {
    const std::uint64_t units = static_cast<std::uint64_t>(digit - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently: after
    // 1844674407370955161 a final 5 still fits, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - units) / 10) return false;
    value = value * 10 + units;
  }
  return true;
}

std::uint64_t date_or_zero(const std::string& text) {
  std::uint64_t value = 0;
  return parse_date(text, value) ? value : 0;
}

}  // namespace

std::uint64_t events_watermark() { return date_or_zero(database::get_config(watermark_key, true)); }

bool post_unsent_events() {
  const std::uint64_t watermark = events_watermark();
  std::vector<Json> batch = database::get_unsent_events(watermark);
  if (batch.empty()) return false;
  // The cap below takes the last event as the newest, so it relies on the batch being in date
  // order.
  const std::string newest = json::get_string(batch.back(), "date_created");

  const Json body{{"device_id", settings::get_deviceid()}, {"events", batch}, {"os", platform::os()}};
  const Json reply = json::parse(online_service_request("/events", json::dump(body)));
  // An empty reply, malformed JSON and a reply without this member all read as null here, so each
  // leaves the watermark as it was.
  const Json& latest = json::member(reply, "latest_date");
  if (latest.is_null()) {
    std::cout << "usage events not taken by the service; " << batch.size() << " kept for later" << std::endl;
    return false;
  }
  std::string confirmed = json::string_value(latest);
  // Events newer than the batch were never posted: a confirmation past the batch's
  // newest event would delete them unsent.
  std::uint64_t newest_date = 0;
  // With a newest date of 2000, an answer of 5000 is stored as 2000, while 1500 is stored
  // unchanged.
  if (parse_date(newest, newest_date) && date_or_zero(confirmed) > newest_date) confirmed = newest;
  database::set_config(watermark_key, confirmed, true);
  std::cout << "usage events confirmed up to " << confirmed << std::endl;
  // A repeated or older date counts as no progress, so the loop pauses instead of posting again at
  // once.
  return date_or_zero(confirmed) > watermark;
}

void send_unsent_events() {
  while (!quitting()) {
    bool moved = false;
    // Without a service the events wait in the store.
    if (!online_service_url().empty()) {
      // An exception leaving a thread function would end the process; caught here, it leaves moved
      // false and the round is followed by the pause.
      try {
        moved = post_unsent_events();
      } catch (const std::exception& error) {
        std::cout << "usage events not posted: " << error.what() << std::endl;
      }
    }
    if (!moved) pause_unless_quitting(idle_pause);
  }
}

}  // namespace quorlin
