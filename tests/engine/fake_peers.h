#pragma once
// Other devices as far as the engine's tests need them: the API of a device at a
// loopback address and port 45001, over TLS, that answers "/ping" with the id it is
// given and success to anything else, and logs every request. Meant for an isolated
// network (support/isolated_network.h), where these addresses are free.

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/certificate.h"
#include "foundation/json.h"

namespace engine_test {

// Requests as "<address> <path> <body>", in order of arrival at any of the peers
// that share the log.
struct RequestLog {
  mutable std::mutex lock;
  std::vector<std::string> lines;

  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

// One identity for every fake peer of the run: clients hold an address to the first
// certificate they saw there for as long as the process lives.
inline const std::string& fake_peer_folder() {
  static const std::string folder = [] {
    const std::string dir = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/fake-peer/";
    std::filesystem::create_directories(dir);
    quorlin::create_certificate_in(dir);
    return dir;
  }();
  return folder;
}

class FakePeer {
 public:
  // address as a socket takes it: "127.0.0.2" or "::1". A peer with a handshake
  // delay takes that long over each TLS handshake, as a busy one may.
  FakePeer(const std::string& address, const std::string& remote_id, RequestLog& log,
           std::chrono::seconds handshake_delay = std::chrono::seconds(0))
      : FakePeer(address, [remote_id] { return remote_id; }, log, handshake_delay) {}
  // One that answers each ping with the id next_id gives then, as a host making up ids does.
  FakePeer(const std::string& address, std::function<std::string()> next_id, RequestLog& log,
           std::chrono::seconds handshake_delay = std::chrono::seconds(0))
      : handshake_delay_(handshake_delay), server_([this](SSL_CTX& ctx) {
          const std::string identity = fake_peer_folder() + "quorlin.pem";
          if (handshake_delay_.count() > 0) SSL_CTX_set_client_hello_cb(&ctx, late_hello, &handshake_delay_);
          return SSL_CTX_use_certificate_chain_file(&ctx, identity.c_str()) == 1 &&
                 SSL_CTX_use_PrivateKey_file(&ctx, identity.c_str(), SSL_FILETYPE_PEM) == 1;
        }) {
    auto note = [address, next_id, &log](const httplib::Request& req, httplib::Response& res) {
      log.add(address + " " + req.path + " " + req.body);
      const quorlin::Json reply = req.path == "/api/v1/ping"
                                      ? quorlin::Json{{"alias", "Alias from the ping"},
                                                      {"remote_id", next_id()},
                                                      {"status", "success"},
                                                      {"sys_info", "System from the ping"}}
                                      : quorlin::Json{{"status", "success"}};
      res.set_content(quorlin::json::dump(reply), "application/json");
    };
    server_.Post(".*", note);
    if (!server_.is_valid() || !server_.bind_to_port(address.c_str(), 45001)) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    ok_ = true;
  }
  ~FakePeer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  // Holds up a handshake for the delay that arg points to (the peer's own).
  static int late_hello(SSL*, int*, void* arg) {
    std::this_thread::sleep_for(*static_cast<std::chrono::seconds*>(arg));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  std::chrono::seconds handshake_delay_;  // before server_, whose set-up reads it
  httplib::SSLServer server_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace engine_test
