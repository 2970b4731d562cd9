#include "net/http_client.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/quitting.h"
#include "foundation/thread_label.h"
#include "net/certificate_pins.h"
#include "net/peer_address.h"
#include "net/socket_twin.h"

namespace quorlin {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(500);

struct target {
  bool tls = false;
  bool peer = false;      // host is a peer_address
  std::string host;       // as in the URL: IPv6 in brackets
  std::string socket_host;  // what the resolver takes: IPv6 without brackets
  int port = 0;
  std::string path;
};

bool is_host_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// Splits "scheme://host[:port][/path]"; false for anything else.
bool parse_url(const std::string& url, target& out) {
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (port_text.empty()) {
    out.port = out.tls ? 443 : 80;
  } else {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return false;
    out.port = std::stoi(port_text);
    if (out.port < 1 || out.port > 65535) return false;
  }
  for (char c : out.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  out.peer = is_peer_address(out.host);
  out.socket_host = out.host.front() == '[' ? out.host.substr(1, out.host.size() - 2) : out.host;
  // A named host is only ever the online service, and only over verified TLS.
  return out.peer || (out.tls && is_host_name(out.host));
}

// What a caller and the thread of its exchange share.
struct pending_call {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::string body;
  // What a peer's certificate must be, and what it showed; the exchange's thread
  // writes it, and the caller reads it once done.
  peer_certificate certificate;
  // Cut when the caller leaves, so that an abandoned exchange ends at its next read
  // or write.
  socket_twin socket;
};

// One exchange on one new connection; "" for any failure.
std::string exchange(const target& to, const std::string& body, const request_limits& limits,
                     const std::shared_ptr<pending_call>& call) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (to.tls) {
    auto tls = std::make_unique<httplib::SSLClient>(to.socket_host, to.port);
    if (to.peer) {
      tls->enable_server_certificate_verification(false);  // the pin stands in for it
      if (!configure_peer_client_tls(tls->ssl_context(), call->certificate)) return "";
    } else {
      tls->enable_server_certificate_verification(true);  // system authorities and host name
    }
    client = std::move(tls);
  } else {
    client = std::make_unique<httplib::ClientImpl>(to.socket_host, to.port);
  }
  if (!client->is_valid()) return "";
  client->set_connection_timeout(limits.connect.count());
  client->set_read_timeout(limits.overall.count());
  client->set_write_timeout(limits.overall.count());
  client->set_keep_alive(false);
  // A small request and its reply go out at once instead of waiting for the peer's
  // delayed acknowledgement of the head (tens of milliseconds per chat or offer).
  client->set_tcp_nodelay(true);
  client->set_socket_options([call](int sock) { call->socket.adopt(sock); });

  httplib::Result result =
      body.empty() ? client->Get(to.path.c_str(), {{"Content-Type", "application/json"}, {"Content-Length", "0"}})
                   : client->Post(to.path.c_str(), body, "application/json");
  if (!result) {
    std::cout << thread_label() << " outbound connect failed " << to.host << " " << httplib::to_string(result.error())
              << std::endl;
    return "";
  }
  return result->body;
}

}  // namespace

std::string http_request(const std::string& url, const std::string& body) {
  peer_certificate any;
  return http_request(url, body, any);
}

std::string http_request(const std::string& url, const std::string& body, peer_certificate& check,
                         const request_limits& limits) {
  target to;
  if (!parse_url(url, to)) {
    std::cout << "connection was 0" << std::endl;
    return "";
  }
  // The exchange runs on a thread of its own so that this caller can leave at its
  // time limit or when the process quits, whatever the connection is doing. A
  // caller that leaves shuts the connection down, which ends the thread too.
  auto call = std::make_shared<pending_call>();
  call->certificate.device_id = check.device_id;
  call->certificate.address = to.host;
  try {
    std::thread([call, to, body, limits] {
      std::string reply = exchange(to, body, limits, call);
      {
        std::lock_guard<std::mutex> guard(call->lock);
        call->body = std::move(reply);
        call->done = true;
      }
      call->finished.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::cout << "outbound request could not start: " << e.what() << std::endl;
    return "";
  }
  // The whole exchange, a reply that trickles in included, ends by the overall limit.
  const auto deadline = std::chrono::steady_clock::now() + limits.overall;
  std::unique_lock<std::mutex> guard(call->lock);
  while (!call->done) {
    call->finished.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + poll_interval));
    if (call->done) break;
    if (quitting() || std::chrono::steady_clock::now() >= deadline) {
      call->socket.cut();
      return "";
    }
  }
  check.shown = call->certificate.shown;
  return call->body;
}

}  // namespace quorlin
