#include "selftest/harness.h"

#include <atomic>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "api/api.h"
#include "foundation/quitting.h"
#include "foundation/text.h"
#include "platform/platform.h"
#include "selftest/checks.h"
#include "selftest/restoration.h"

namespace quorlin {
namespace tests {

namespace {

// Set while a run is going on; a run changes the alias and the store, so two at once
// would spoil each other's checks and what each restores at its end.
std::atomic<bool> running{false};

void report(const char* type, std::string category, std::string label, std::string expected, std::string actual,
            bool passed) {
  const Json result{{"actual", std::move(actual)}, {"category", std::move(category)},
                    {"expected", std::move(expected)}, {"label", std::move(label)},
                    {"passed", passed}, {"type", type}};
  platform::to_native(json::dump(Json{{"action", "append_test"}, {"test", result}}));
}

// One stretch of checks; an error that escapes it is logged and the run goes on
// with the next stretch, so the device is still restored at the end.
template <typename Stretch>
void run_stretch(const char* name, Stretch stretch) {
  if (quitting()) return;
  try {
    stretch();
  } catch (const std::exception& error) {
    std::cout << "self-test: " << name << " stopped: " << error.what() << std::endl;
  }
}

void run_body() {
  const device_state before = remember_device_state();
  run_records records;
  run_stretch("local services", [] { check_local_services(); });
  {
    mock_client client;
    run_stretch("device API", [&] { check_device_api(client); });
    run_stretch("chat and transfer API", [&] { check_chat_and_transfer_api(records); });
  }
  run_stretch("sessions and transfer", [&] { check_sessions_and_self_transfer(records); });
  // Before the last check, so that a run that reports its end has left the device
  // as it found it.
  restore_device(before, records);
  if (!quitting()) assert_equals("info", "tests finished", "the_end", "the_end");
}

// Read by detached run threads, so never destroyed.
std::mutex& body_lock = *new std::mutex;
std::function<void()>& replaced_body = *new std::function<void()>;

// The run's thread: the body, then the way is free for the next run.
void run_thread() {
  std::function<void()> body;
  {
    std::lock_guard<std::mutex> lock(body_lock);
    body = replaced_body ? replaced_body : run_body;
  }
  try {
    body();
  } catch (const std::exception& error) {
    std::cout << "self-test: run stopped: " << error.what() << std::endl;
  }
  std::cout << "self-test: run ended" << std::endl;
  running = false;
}

}  // namespace

void run_tests() {
  if (running.exchange(true)) {
    std::cout << "self-test: a run is going on; not starting another" << std::endl;
    return;
  }
  assert_equals("info", "assert_equals works", "hello test", "hello test");
  assert_true("info", "assert_true works", true);
  try {
    std::thread(run_thread).detach();
  } catch (const std::exception& error) {
    std::cout << "self-test: could not start its thread: " << error.what() << std::endl;
    running = false;
  }
}

bool run_in_progress() { return running; }

void hand_over_hooks() {
  api::hand_over_hooks();
  api::run_self_test.set(run_tests);
}

void replace_run_body_for_tests(std::function<void()> body) {
  std::lock_guard<std::mutex> lock(body_lock);
  replaced_body = std::move(body);
}

const char* const fake_device_id = "fake_device";

std::string api_request_text(const std::string& path, const std::string& body) {
  return api::request(path, body, "test");
}

Json call_api(const std::string& path, const std::string& body) { return json::parse(api_request_text(path, body)); }

std::string status_of(const Json& reply) { return json::get_string(reply, "status"); }

void assert_equals(std::string category, std::string label, std::string expected, std::string actual) {
  const bool passed = expected == actual;
  report("assert_equals", std::move(category), std::move(label), std::move(expected), std::move(actual), passed);
}

void assert_equals(std::string category, std::string label, int64_t expected, int64_t actual) {
  assert_equals(std::move(category), std::move(label), std::to_string(expected), std::to_string(actual));
}

void assert_true(std::string category, std::string label, bool condition) {
  report("assert_true", std::move(category), std::move(label), "true", condition ? "true" : "false", condition);
}

void assert_less_than(std::string category, std::string label, uint64_t limit, uint64_t value) {
  report("assert_less_than", std::move(category), std::move(label), "<" + std::to_string(limit),
         std::to_string(value), value < limit);
}

void assert_not_empty(std::string category, std::string label, std::string text) {
  const bool passed = !text.empty();
  report("assert_not_empty", std::move(category), std::move(label), "not empty", passed ? "not empty" : "empty",
         passed);
}

void mock_client::pull_devices(const std::vector<Json>& records) {
  for (const Json& record : records) {
    const std::string id = json::get_string(record, "id");
    const uint64_t date = string_utils::to_u64(json::get_string(record, "date_updated"));
    devices.erase(id);
    devices.emplace(id, record);
    if (date > last_pull_devices) last_pull_devices = date;
  }
}

}  // namespace tests
}  // namespace quorlin
