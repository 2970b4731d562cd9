#pragma once
// Small servers that tests of the outbound client talk to, each on a loopback
// address and a port the system picks.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

// Runs server on a thread from construction to destruction.
class RunningServer {
 public:
  RunningServer(std::unique_ptr<httplib::Server> server, const std::string& host)
      : server_(std::move(server)) {
    port_ = server_->bind_to_any_port(host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (port_ > 0 && !server_->is_running()) std::this_thread::yield();
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace testing_support
