/*
 * Takes a snapshot of the device before a self-test run and undoes the run's changes afterwards.
 * run_body calls remember_device_state before the first check and hands the result to
 * restore_device after the last stretch, together with the ids and paths the checks collected in
 * run_records. Each step of the restoration catches its own errors, so one failure does not keep
 * the others from running.
 */
#include "selftest/restoration.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "api/chat_creation.h"
#include "receive/temp_files.h"
#include "net/sessions.h"
#include "store/chats.h"
#include "store/config.h"
#include "store/devices.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/uploads.h"

namespace quorlin {
namespace tests {

namespace {

// Must be the key that check_store_and_settings writes, or the run's value would stay behind.
const char* const test_config_key = "test";

// One step of the restoration; a failure is logged and the next step runs.
template <typename Step>
void restore_step(const char* what, Step step) {
  try {
    step();
  } catch (const std::exception& error) {
    std::cout << "self-test: could not restore " << what << ": " << error.what() << std::endl;
  }
}

void remove_file(const std::string& path) {
  // A file that is not there is no error: a run that quit early may never have made it.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    std::cout << "self-test: could not delete " << path << ": " << std::strerror(errno) << std::endl;
  }
}

}  // namespace

device_state remember_device_state() {
  device_state state;
  state.alias = settings::get_alias();
  state.test_config = database::get_config(test_config_key, true);
  state.own_session = sessions::device_ip(settings::get_deviceid());
  return state;
}

void restore_device(const device_state& before, const run_records& records) {
  restore_step("the alias", [&] {
    if (settings::get_alias() != before.alias) settings::set_alias(before.alias);
  });
  restore_step("the configuration", [&] {
    // Empty stands for "no value before", so the key is deleted, not stored as empty text.
    if (before.test_config.empty()) {
      database::delete_config(test_config_key, true);
    } else {
      database::set_config(test_config_key, before.test_config, true);
    }
  });
  restore_step("the own session", [&] {
    const std::string own_id = settings::get_deviceid();
    // With no session noted, the loopback entry made by check_sessions is taken out; otherwise the
    // noted address replaces it.
    if (before.own_session.empty()) {
      if (!sessions::device_ip(own_id).empty()) sessions::unregister_session(own_id);
    } else {
      sessions::register_session(own_id, before.own_session);
    }
  });
  // Chats still waiting to be stored would otherwise come back after their removal.
  api::wait_for_handed_over_chats();
  restore_step("the run's records", [&] {
    for (const std::string& id : records.chats) database::delete_chat(id);
    for (const std::string& id : records.uploads) database::delete_upload(id);
    // The temporary files go with the record, by way of what delete_download returns.
    for (const std::string& id : records.downloads) remove_temp_files(database::delete_download(id));
  });
  restore_step("the peer list", [] {
    database::delete_device(fake_device_id);
    sessions::unregister_session(fake_device_id);
  });
  for (const std::string& path : records.files) remove_file(path);
}

}  // namespace tests
}  // namespace quorlin
