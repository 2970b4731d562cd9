#include "engine/lifecycle.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/certificate.h"
#include "engine/delivery.h"
#include "engine/discovery.h"
#include "engine/monitor.h"
#include "engine/notifications.h"
#include "engine/online_discovery.h"
#include "engine/usage_events.h"
#include "foundation/core_slot.h"
#include "net/delivery_wake.h"
#include "net/http_server.h"
#include "net/sessions.h"
#include "net/udp.h"
#include "receive/temp_files.h"
#include "store/config.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/settings.h"

namespace quorlin {

namespace {

std::atomic<bool> core_started{false};
std::atomic<bool> core_stopped{false};

// The core's download engine. The slot's lock is a leaf: the store wakes the engine
// through it while it holds its own lock.
core_slot<download_engine> engine_slot;

void wake_download_engine_of_core() {
  if (const auto engine = download_engine_of_core()) engine->resume_downloader();
}

}  // namespace

std::atomic<bool> trigger_find_devices_offline_via_udp_broadcasts{true};
std::atomic<bool> trigger_find_devices_offline_via_old_ips{true};
std::atomic<bool> trigger_find_devices_online{true};

std::thread* thread_monitor = nullptr;
std::thread* thread_unsent_chats = nullptr;
std::thread* thread_unsent_events = nullptr;
std::thread* thread_find_devices_via_udp_broadcast = nullptr;
std::thread* thread_find_devices_via_old_ips = nullptr;
std::thread* thread_find_devices_online = nullptr;
std::thread* thread_notifications_dispatcher = nullptr;

void init_core() {
  if (core_started.exchange(true)) return;

  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  std::srand(static_cast<unsigned>(std::time(nullptr)));

  // The first read opens the store, making the file and its tables on a first start;
  // the id and the downloads folder are then read once before any other thread can
  // ask for them.
  database::get_config("bogus", true);
  settings::get_deviceid();
  settings::get_downloads_folder();

  create_certificate();
  try {
    // Before the engine starts: no lane writes to a temporary file removed here.
    remove_temp_files(database::purge_old_data());
  } catch (const std::exception& error) {
    // Old rows merely stay until the next start.
    std::cout << "purge of old data failed: " << error.what() << std::endl;
  }

  start_session_table();
  start_udp_server();
  start_https_server();
  start_download_engine();

  thread_monitor = new std::thread(monitor);
  thread_unsent_chats = new std::thread(send_unsent_chats);
  thread_unsent_events = new std::thread(send_unsent_events);
  thread_find_devices_via_udp_broadcast = new std::thread(find_devices_offline_via_udp_broadcast);
  thread_find_devices_via_old_ips = new std::thread(find_devices_offline_via_old_ips);
  thread_find_devices_online = new std::thread(find_devices_online);
  thread_notifications_dispatcher = new std::thread(notifications_dispatcher);

  trigger_send_unsent_chats();
}

void stop_core() {
  quit();
  if (!core_started.load() || core_stopped.exchange(true)) return;

  // The two queue consumers are not woken by the flag: one item each makes them
  // look at it and end without handling the item.
  queue_unsent_chats.enqueue(true);
  queue_notifications.enqueue(Json());

  for (std::thread* thread : {thread_monitor, thread_unsent_chats, thread_unsent_events,
                              thread_find_devices_via_udp_broadcast, thread_find_devices_via_old_ips,
                              thread_find_devices_online, thread_notifications_dispatcher}) {
    if (thread && thread->joinable()) thread->join();
  }
  // The services the threads used go after them.
  stop_services();
  std::cout << "core stopped" << std::endl;
}

void stop_services() {
  if (!quitting()) return;
  stop_udp_server();
  stop_https_server();
  // Received files being put in place are recorded before the program ends.
  std::shared_ptr<download_engine> engine = engine_slot.exchange(nullptr);
  if (engine) {
    engine->stop();
    // Never destroyed: a commit that the stop did not wait for to its end goes on on
    // the committer's thread until the program ends, and the destruction waits for it.
    static auto* stopped = new std::vector<std::shared_ptr<download_engine>>;
    stopped->push_back(std::move(engine));
  }
  // What the servers answered "success" to is stored before the program ends.
  finish_accepted_work();
}

void start_session_table() {
  session_table::options options = session_table::program_options();
  options.wake_delivery = trigger_send_unsent_chats;
  sessions::use_session_table(std::make_shared<session_table>(std::move(options)));
}

void start_download_engine() {
  download_engine::options options;
  options.wake_delivery = trigger_send_unsent_chats;
  auto engine = std::make_shared<download_engine>(std::move(options));
  engine->start();
  use_download_engine(std::move(engine));
}

std::shared_ptr<download_engine> download_engine_of_core() {
  return engine_slot.get();
}

void use_download_engine(std::shared_ptr<download_engine> engine) {
  engine = engine_slot.exchange(std::move(engine));
  // An engine taken back ends here, outside the slot's lock: its stop waits for the
  // committer, which may wait for the store, whose holder may wait for the slot.
  engine.reset();
}

void hand_over_hooks() {
  database::session_address.set(sessions::device_ip);
  database::wake_download_engine.set(wake_download_engine_of_core);
  wake_delivery.set(trigger_send_unsent_chats);
}

}  // namespace quorlin
