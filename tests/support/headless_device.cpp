// One device without a window, for tests that run devices in network namespaces.
//
// It starts the whole core under its own HOME (and XDG folders): store, TLS
// identity, UDP, both servers on their usual ports, the download engine and the
// core's threads with their discovery and delivery. It prints "device_id <id>" once
// it serves, and from then on prints every page event as "event <text>". It reads
// commands on standard input, one a line, and answers each
// with one line "reply <text>":
//   http <url> [<body>]          the outbound client's reply
//   api <path> [<body>]          the API's reply to the device's own page
//   session <device id>          the device's session address, "" for none
//   request <device id> <endpoint> [<body>]
//                                the reply of that device's API through the session table
//   follow-peers                 from now on a stand-in for the page pulls the list of
//                                peers right away and after each "peers_updated",
//                                as the page does
//   page-peers                   once every "peers_updated" told so far is answered by
//                                a pull, the ids of the stand-in's last pull, each
//                                followed by a space
// SIGTERM or SIGINT stops the core (the stop prints "core stopped" once its threads
// are joined; a services-only device stops its services and stores what they
// accepted) and ends the program with status 0.
//
// With the argument "--services-only" it starts the store, the TLS identity, UDP, the
// servers and the download engine but none of the core's threads: such a device
// neither discovers peers nor delivers anything by itself.
//
// It broadcasts, answers discovery datagrams and pings remembered addresses: run it
// in a network namespace of its own (tests/e2e/netns.sh), never in the machine's
// own network.

#include <QCoreApplication>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "api/api.h"
#include "engine/certificate.h"
#include "engine/lifecycle.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "foundation/stop_signals.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/sessions.h"
#include "net/udp.h"
#include "platform/platform.h"
#include "selftest/harness.h"
#include "store/settings.h"
#include "support/line_output.h"

namespace {

// Stands in for the page's list of peers: the page reads the store's listing only
// when told "peers_updated", and then after the event, on a turn of its own. A
// record that appears without such an event after it stays out of its list.
class page_peer_list {
 public:
  // Lists the peers at once, as the page does when it opens, and after every
  // "peers_updated" from then on: a record stored before the page followed is in
  // its first list.
  void follow() {
    std::lock_guard<std::mutex> guard(lock_);
    if (following_.exchange(true)) return;
    ++told_;
    std::thread([this] { pull_when_told(); }).detach();
  }

  // Every page event goes by here.
  void told(const std::string& event) {
    if (!following_ || quorlin::json::get_string(quorlin::json::parse(event), "action") != "peers_updated") return;
    std::lock_guard<std::mutex> guard(lock_);
    ++told_;
    changed_.notify_all();
  }

  // The ids of the last pull, once every event told so far was answered by one.
  std::string listed() {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::seconds(10), [this] { return pulled_for_ == told_; })) {
      return "still pulling";
    }
    return ids_;
  }

 private:
  void pull_when_told() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!quorlin::quitting()) {
      if (!changed_.wait_for(guard, std::chrono::seconds(1), [this] { return pulled_for_ < told_; })) continue;
      const std::uint64_t upto = told_;
      guard.unlock();
      const quorlin::Json reply =
          quorlin::json::parse(quorlin::api::request("/get_recently_changed_devices", "{}", "from_ui"));
      std::string ids;
      for (const quorlin::Json& device : quorlin::json::array_items(quorlin::json::member(reply, "devices"))) {
        ids += quorlin::json::get_string(device, "id") + " ";
      }
      guard.lock();
      ids_ = ids;
      pulled_for_ = upto;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::atomic<bool> following_{false};
  std::uint64_t told_ = 0, pulled_for_ = 0;
  std::string ids_;
};

// Never destroyed: its thread and the core's may still run as the process ends.
page_peer_list& page_peers() {
  static auto* list = new page_peer_list;
  return *list;
}


// "word rest of line" -> word, and the line cut to the rest in place: a body may be
// megabytes long, and copies of it would count in the device's memory.
std::string take_word(std::string& line) {
  const size_t space = line.find(' ');
  std::string word = line.substr(0, space);
  line.erase(0, space == std::string::npos ? line.size() : space + 1);
  return word;
}

std::string run(std::string body) {
  const std::string command = take_word(body);
  const std::string first = take_word(body);
  if (command == "http") return quorlin::http_request(first, body);
  if (command == "api") return quorlin::api::request(first, std::move(body), "from_ui");
  if (command == "session") return quorlin::sessions::device_ip(first);
  if (command == "follow-peers") {
    page_peers().follow();
    return "following";
  }
  if (command == "page-peers") return page_peers().listed();
  if (command == "request") {
    const std::string endpoint = take_word(body);
    return quorlin::sessions::request(first, endpoint, body);
  }
  return "unknown command";
}

// Both servers answer their time reply once they serve.
bool serving() {
  return !quorlin::http_request("http://127.0.0.1:" + std::to_string(quorlin::local_server_port) + "/", "").empty() &&
         !quorlin::http_request("https://127.0.0.1:" + std::to_string(quorlin::peer_server_port) + "/", "").empty();
}

}  // namespace

int main(int argc, char** argv) {
  quorlin::take_stop_signals(quorlin::quit);
  // Platform services (the system bus among them) expect the application object
  // that the program has; no event loop runs.
  QCoreApplication app(argc, argv);
  quorlin::platform::install_native_sink([](const std::string& event) {
    test_support::print_line("event", event);
    page_peers().told(event);
  });

  quorlin::tests::hand_over_hooks();
  const bool services_only = argc > 1 && std::string(argv[1]) == "--services-only";
  if (services_only) {
    quorlin::settings::get_deviceid();  // opens the store
    quorlin::settings::get_downloads_folder();
    quorlin::create_certificate();
    quorlin::start_session_table();
    quorlin::start_udp_server();
    quorlin::start_https_server();
    quorlin::start_download_engine();
  } else {
    quorlin::init_core();
  }
  const std::string device_id = quorlin::settings::get_deviceid();
  while (!quorlin::quitting() && !serving()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  test_support::print_line("device_id", device_id);

  std::string pending;
  bool input_open = true;
  while (!quorlin::quitting()) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (!input_open || poll(&in, 1, 100) <= 0) {
      if (!input_open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input_open = false;
      continue;
    }
    // Only the bytes just read can end a line: a long one is not searched again.
    size_t from = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = 0) {
      std::string line = pending.substr(end + 1);
      line.swap(pending);
      line.resize(end);
      if (!line.empty()) test_support::print_line("reply", run(std::move(line)));
    }
  }
  quorlin::stop_core();
  // Without the core's threads, what was started here is stopped here.
  if (services_only) quorlin::stop_services();
  // The servers' loops see the flag within their poll; the process then ends
  // without running exit handlers under threads still finishing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::fflush(nullptr);
  std::_Exit(0);
}
