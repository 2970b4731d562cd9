#include "engine/delivery.h"

#include <atomic>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/json.h"
#include "net/peer_address.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "store/chats.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/uploads.h"

namespace quorlin {

// Fed from any thread until the process ends, so never destroyed.
BlockingQueue<bool, quitting>& queue_unsent_chats = *new BlockingQueue<bool, quitting>(1);

namespace {

constexpr int notice_batch = 1000;

// A peer accepts a chat, an offer or a notice with "status": "success"; any other
// reply is a refusal, and "" means it did not answer.
bool accepted(const std::string& reply) {
  return json::get_string(json::parse(reply), "status") == "success";
}

// A refusal for now: the peer had no room for it, and takes it again later.
bool busy(const std::string& reply) { return json::get_string(json::parse(reply), "error_code") == "busy"; }

// What a peer answered but refused for now (a notice it had no room for or could
// not tell yet who sent) is sent again by a later pass, which nothing else may ask
// for soon: the monitor asks for one (retry_refused_deliveries).
std::atomic<bool>& deliveries_refused() {
  static auto* refused = new std::atomic<bool>(false);  // set by the delivery thread until the process ends
  return *refused;
}

// The same for a chat or an offer that a peer was too busy for
// (retry_busy_deliveries): its place there comes back as soon as others' chats are
// stored, however long they held it.
std::atomic<bool>& deliveries_busy() {
  static auto* busy = new std::atomic<bool>(false);  // set by the delivery thread until the process ends
  return *busy;
}

// What each peer answered "busy" for since its last retry, so that the retry asks
// for that alone, not for what the peer refused on other grounds.
struct busy_kinds {
  bool chats = false;
  bool offers = false;
};
struct busy_peers {
  std::mutex lock;
  std::map<std::string, busy_kinds> by_device;
};
busy_peers& peers_busy() {
  static auto* busy = new busy_peers;  // written by the delivery thread until the process ends
  return *busy;
}

// Notes a chat or an offer that the peer was too busy for: the rest of its kind
// waits for the retry too.
void note_busy(const std::string& device_id, const std::string& id, bool offer) {
  std::cout << "chat " << id << " not taken by " << device_id << " now: busy" << std::endl;
  {
    busy_peers& busy = peers_busy();
    std::lock_guard<std::mutex> guard(busy.lock);
    busy_kinds& kinds = busy.by_device[device_id];
    (offer ? kinds.offers : kinds.chats) = true;
  }
  deliveries_busy() = true;
}

// What the device was too busy for, which a pass now sends again; forgotten until
// it says busy again.
busy_kinds take_busy(const std::string& device_id) {
  busy_peers& busy = peers_busy();
  std::lock_guard<std::mutex> guard(busy.lock);
  const auto found = busy.by_device.find(device_id);
  if (found == busy.by_device.end()) return {};
  const busy_kinds kinds = found->second;
  busy.by_device.erase(found);
  return kinds;
}

void tell_page_sent(const std::string& chat_id) {
  platform::to_native(json::dump(Json{{"action", "mark_chat_as_sent"}, {"id", chat_id}}));
}

void send_text_chats(const std::string& device_id, const peer_request& request) {
  bool any_accepted = true;
  while (any_accepted) {
    any_accepted = false;
    for (const Json& chat : database::get_recent_unsent_chats(device_id, "text")) {
      const std::string& id = json::get_string(chat, "id");
      const std::string post = json::dump(Json{{"data", json::get_string(chat, "data")},
                                               {"id", id},
                                               {"receiver", json::get_string(chat, "receiver")},
                                               {"sender", json::get_string(chat, "sender")},
                                               {"type", json::get_string(chat, "type")}});
      const std::string reply = request(device_id, "/create_chat", post);
      if (accepted(reply)) {
        database::mark_chat_as_sent(id);
        any_accepted = true;
        tell_page_sent(id);
      } else if (reply.empty()) {
        ping_device(device_id, request);
      } else if (busy(reply)) {
        note_busy(device_id, id, false);
        return;
      }
    }
  }
}

void send_upload_offers(const std::string& device_id, const peer_request& request) {
  bool any_accepted = true;
  while (any_accepted) {
    any_accepted = false;
    for (const Json& upload : database::get_recent_unsent_chats(device_id, "upload")) {
      const std::string& id = json::get_string(upload, "id");
      const std::vector<Json> files = database::get_recent_unsent_files_to_send(id);
      if (files.empty()) {
        database::mark_chat_as_sent(id);
        any_accepted = true;
        tell_page_sent(id);
        continue;
      }
      const std::string offer = json::dump(Json{{"data", Json{{"files", files}}},
                                                {"id", id},
                                                {"receiver", json::get_string(upload, "receiver")},
                                                {"sender", json::get_string(upload, "sender")},
                                                {"type", "download"}});
      const std::string reply = request(device_id, "/create_chat", offer);
      if (accepted(reply)) {
        std::vector<std::string> file_ids;
        file_ids.reserve(files.size());
        for (const Json& file : files) file_ids.push_back(json::get_string(file, "id"));
        database::mark_files_to_send_as_sent(file_ids);
        any_accepted = true;
      } else if (reply.empty()) {
        // A peer that does not answer now will not answer the next offer either.
        return;
      } else if (busy(reply)) {
        note_busy(device_id, id, true);
        return;
      }
    }
  }
}

void send_completion_notices(const std::string& device_id, const peer_request& request) {
  while (true) {
    const std::vector<Json> files = database::get_files_to_receive_with_status(device_id, "complete", notice_batch);
    if (files.empty()) return;
    const std::string reply = request(device_id, "/completed_downloads", json::dump(Json{{"files", files}}));
    if (!accepted(reply)) {
      if (!reply.empty()) {
        std::cout << "notice of " << files.size() << " received file(s) refused by " << device_id << ": " << reply
                  << std::endl;
        deliveries_refused() = true;
      }
      return;
    }
    database::change_status_files_to_receive("complete_sent", files);
  }
}

}  // namespace

std::size_t take_queued_wake_ups(bool* whole) {
  std::size_t taken = 0;
  bool marker = false;
  while (queue_unsent_chats.try_dequeue(marker)) {
    ++taken;
    if (whole && marker) *whole = true;
  }
  return taken;
}

bool retry_refused_deliveries() {
  if (!deliveries_refused().exchange(false)) return false;
  trigger_send_unsent_chats();
  return true;
}

bool retry_busy_deliveries() {
  if (!deliveries_busy().exchange(false)) return false;
  queue_unsent_chats.enqueue(false);
  return true;
}

void trigger_send_unsent_chats() {
  const bool queued = queue_unsent_chats.enqueue(true);
  std::cout << "TRIGGER SEND _UNSENT RETURNED " << queued << ";;;" << queue_unsent_chats.size_approx()
            << std::endl;
}

void ping_device(const std::string& device_id, const peer_request& request) {
  const std::string reply = request(device_id, "/ping", json::dump(Json{{"device_id", settings::get_deviceid()}}));
  const std::string remote_id = json::get_string(json::parse(reply), "remote_id");
  // The request held the address to the pinged device's certificate: only that
  // device's own id counts as its answer.
  if (remote_id == device_id && settings::is_peer_device_id(remote_id)) {
    const std::string address = sessions::device_ip(device_id);
    if (is_peer_address(address)) sessions::register_session(remote_id, address);
    return;
  }
  sessions::unregister_session(device_id);
  platform::to_native(
      json::dump(Json{{"action", "feedback_for_peer"}, {"feedback", "Disconnected"}, {"peer_id", device_id}}));
}

void ping_device(const std::string& device_id) { ping_device(device_id, sessions::request); }

void send_unsent_chats_to_device(const std::string& device_id, const peer_request& request) {
  // This pass sends again whatever the device was too busy for.
  take_busy(device_id);
  send_text_chats(device_id, request);
  send_upload_offers(device_id, request);
  send_completion_notices(device_id, request);
}

void send_unsent_chats_to_device(const std::string& device_id) {
  send_unsent_chats_to_device(device_id, sessions::request);
}

namespace {

// Runs deliver for each device in turn: a store failure ends that device's part of
// the pass alone, and what was not delivered stays in the store for a later pass.
void deliver_to_each(const std::vector<std::string>& devices,
                     const std::function<void(const std::string&)>& deliver) {
  for (const std::string& device_id : devices) {
    try {
      deliver(device_id);
    } catch (const std::exception& error) {
      std::cout << "delivery to " << device_id << " stopped: " << error.what() << std::endl;
    }
  }
}

}  // namespace

void send_busy_deliveries(const peer_request& request) {
  std::vector<std::string> devices;
  {
    busy_peers& busy = peers_busy();
    std::lock_guard<std::mutex> guard(busy.lock);
    for (const auto& [device_id, kinds] : busy.by_device) devices.push_back(device_id);
  }
  deliver_to_each(devices, [&](const std::string& device_id) {
    const busy_kinds kinds = take_busy(device_id);
    if (kinds.chats) send_text_chats(device_id, request);
    if (kinds.offers) send_upload_offers(device_id, request);
  });
}

void run_delivery_pass(bool whole, const peer_request& request) {
  if (!whole) {
    send_busy_deliveries(request);
    return;
  }
  deliver_to_each(sessions::connected_devices(),
                  [&](const std::string& device_id) { send_unsent_chats_to_device(device_id, request); });
}

void send_unsent_chats() {
  while (!quitting()) {
    std::cout << "waiting for unsent item to dequeue" << std::endl;
    bool whole = false;
    queue_unsent_chats.wait_dequeue(whole);
    std::cout << "dequeued unsent chats" << std::endl;
    if (quitting()) break;
    // Every wake-up queued so far asks for the same pass over the same store: one
    // pass serves them all. Only wake-ups that come during the pass ask for another.
    take_queued_wake_ups(&whole);
    std::cout << "processing unsent chats" << std::endl;
    try {
      run_delivery_pass(whole, sessions::request);
    } catch (const std::exception& error) {
      std::cout << "delivery pass not run: " << error.what() << std::endl;
    }
  }
}

}  // namespace quorlin
