#pragma once
// Helpers of the network tests: servers that the outbound client talks to, free
// loopback ports and raw HTTP exchanges. Everything stays on loopback addresses.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace testing_support {

// Runs server on a thread from construction to destruction.
class RunningServer {
 public:
  RunningServer(std::unique_ptr<httplib::Server> server, const std::string& host) : server_(std::move(server)) {
    port_ = server_->bind_to_any_port(host);
    start();
  }
  // On that port of host, as a second device at another address listens on the port of the first.
  RunningServer(std::unique_ptr<httplib::Server> server, const std::string& host, int port)
      : server_(std::move(server)) {
    port_ = server_->bind_to_port(host.c_str(), port) ? port : -1;
    start();
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (port_ > 0 && !server_->is_running()) std::this_thread::yield();
  }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A port of 127.0.0.1 that nobody listens on at the moment of the call.
inline int free_port() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(sock);
  return port;
}

// True once something accepts connections on 127.0.0.1:port (waits up to 10 s).
inline bool wait_for_listener(int port) {
  for (int i = 0; i < 1000; ++i) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    const bool up = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(sock);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends text as it is to 127.0.0.1:port, then reads until the other side closes
// (at most 10 s of silence). "" when no connection could be made.
inline std::string raw_exchange(int port, const std::string& text) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return "";
  }
  timeval limit{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (size_t sent = 0; sent < text.size();) {
    ssize_t n = send(sock, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = recv(sock, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(n));
  close(sock);
  return reply;
}

}  // namespace testing_support
