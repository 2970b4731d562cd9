// One device without a window, for tests that run devices in network namespaces.
//
// It opens the store under its own HOME (and XDG folders), makes its TLS identity,
// starts the UDP listener, both servers on their usual ports and the download engine, prints
// "device_id <id>" once it serves, and from then on prints every page event as
// "event <text>". It reads commands on standard input, one a line, and answers each
// with one line "reply <text>":
//   http <url> [<body>]          the outbound client's reply
//   api <path> [<body>]          the API's reply to the device's own page
//   session <device id>          the device's session address, "" for none
// SIGTERM or SIGINT ends it through the quitting flag, with status 0.
//
// Its listener answers discovery datagrams: run it in a network namespace of its
// own (tests/e2e/netns.sh), never in the machine's own network.

#include <QCoreApplication>

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "api/api.h"
#include "engine/certificate.h"
#include "engine/lifecycle.h"
#include "net/download_scheduler.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/sessions.h"
#include "net/udp.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace {

std::mutex& output_lock() {
  static auto* lock = new std::mutex;  // never destroyed: events may come from any thread at exit
  return *lock;
}

void print(const std::string& kind, const std::string& text) {
  std::lock_guard<std::mutex> guard(output_lock());
  std::cout << kind << " " << text << std::endl;
}

void stop(int) { quorlin::quit(); }

// "word rest of line" -> word and rest.
void split_command(const std::string& line, std::string& word, std::string& rest) {
  const size_t space = line.find(' ');
  word = line.substr(0, space);
  rest = space == std::string::npos ? "" : line.substr(space + 1);
}

std::string run(const std::string& line) {
  std::string command, rest, first, body;
  split_command(line, command, rest);
  split_command(rest, first, body);
  if (command == "http") return quorlin::http_request(first, body);
  if (command == "api") return quorlin::api::request(first, body, "from_ui");
  if (command == "session") return quorlin::sessions::device_ip(first);
  return "unknown command";
}

// Both servers answer their time reply once they serve.
bool serving() {
  return !quorlin::http_request("http://127.0.0.1:" + std::to_string(quorlin::local_server_port) + "/", "").empty() &&
         !quorlin::http_request("https://127.0.0.1:" + std::to_string(quorlin::peer_server_port) + "/", "").empty();
}

}  // namespace

int main(int argc, char** argv) {
  // Platform services (the system bus among them) expect the application object
  // that the program has; no event loop runs.
  QCoreApplication app(argc, argv);
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  quorlin::platform::install_native_sink([](const std::string& event) { print("event", event); });

  const std::string device_id = quorlin::settings::get_deviceid();  // opens the store
  quorlin::settings::get_downloads_folder();
  quorlin::create_certificate();
  quorlin::start_udp_server();
  quorlin::start_https_server();
  quorlin::start_downloader();
  while (!quorlin::quitting() && !serving()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  print("device_id", device_id);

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
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty()) print("reply", run(line));
    }
  }
  // The servers' and the listener's loops see the flag within their poll; the
  // process then ends without running exit handlers under threads still finishing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::fflush(nullptr);
  std::_Exit(0);
}
