#pragma once
// Start-up and stop of the core, and the process-wide state its background
// threads share: the discovery trigger flags and the handles
// of the seven core threads.

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/hook.h"
#include "foundation/quitting.h"
#include "receive/engine.h"

namespace quorlin {

// Discovery triggers: raised (store true) by the monitor, taken (exchange with
// false, so that no raise in between is lost) by the discovery thread each belongs
// to. All three start raised, so each means of discovery runs once right after
// start-up.
extern std::atomic<bool> trigger_find_devices_offline_via_udp_broadcasts;
extern std::atomic<bool> trigger_find_devices_offline_via_old_ips;
extern std::atomic<bool> trigger_find_devices_online;

// The seven core threads, in the order init_core starts them; null until then.
// Made once and never destroyed, so a late reader never sees a freed handle.
extern std::thread* thread_monitor;
extern std::thread* thread_unsent_chats;
extern std::thread* thread_unsent_events;
extern std::thread* thread_find_devices_via_udp_broadcast;
extern std::thread* thread_find_devices_via_old_ips;
extern std::thread* thread_find_devices_online;
extern std::thread* thread_notifications_dispatcher;

// Brings the device up, once, before anything else of the core is used: the TLS
// library, the store with the device id and downloads folder, the certificate, the
// purge of old records, the UDP, HTTPS and local HTTP services, the download engine
// and then the seven core threads; it returns once they run and the first delivery
// pass is asked for. Throws SQLite::Exception, before anything is started, when
// the store cannot be opened or the device id cannot be read. Later calls do nothing.
void init_core();

// Stops the core: sets the quitting flag, wakes both queue consumers with one item
// each, and waits for the seven core threads to end, then for the UDP and server
// threads, then stops the download engine (which waits a few seconds at most for
// the received files being put in place to be recorded), and last waits for the
// chats and notices that the servers accepted to be stored. Afterwards none of them
// touches the store, the session table or the queues. Later calls, and a call
// without init_core, only set the flag.
void stop_core();

// The last part of stop_core, for a program that started the UDP and server
// services and the download engine without init_core: waits for their threads, then
// stops the download engine, then waits for the chats and notices that the servers
// accepted to be stored. Does nothing before quit().
void stop_services();

// Makes the core's session table (the peers it knows), handed the store, the page
// and the delivery's wake-up, and hands it to the network
// (sessions::session_table_of_core). init_core calls it; a program that starts the
// services without init_core calls it once itself, before them.
void start_session_table();

// Makes the core's download engine, handed the delivery's wake-up, starts it and
// hands it to the endpoints (download_engine_of_core). init_core calls it; a program
// that starts the services without init_core calls it once itself.
void start_download_engine();
// The download engine the core runs, for the endpoints that steer it; null before
// it starts and once it stopped. The endpoints of a test that runs its own engine
// are handed that one by use_download_engine (null takes it back).
std::shared_ptr<download_engine> download_engine_of_core();
void use_download_engine(std::shared_ptr<download_engine> engine);

// The wait for the chats and notices that the servers accepted to be stored: their
// workers are the API's, a floor above, which hands the wait over at start-up.
inline hook<void()> finish_accepted_work{"the wait for the chats and notices the servers accepted"};

// Hands the store and the network what they set off in the floors above them, up to
// the engine: the session addresses in device records, the download engine's
// wake-up and the delivery's. Called once at start-up, before anything of the core
// runs; the API's hand-over calls it first.
void hand_over_hooks();

}  // namespace quorlin
