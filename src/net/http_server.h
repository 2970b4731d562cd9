#pragma once
// The device's two servers: HTTPS for peers on port 45001 of every address, and
// plain HTTP for the page (and a second copy of the program) on 127.0.0.1:45002.
// Both route by path alone, whatever the method: "/api/v1" + endpoint to the API,
// "/download/v1" and "/thumbnail/v1" to file serving, anything else to a reply with
// the current time. Every reply carries "Access-Control-Allow-Origin: *" and a
// chunked body, and API replies always have status 200.

#include <chrono>
#include <cstddef>
#include <string>

#include "foundation/hook.h"

namespace httplib {
struct Response;
}

namespace quorlin {

constexpr int peer_server_port = 45001;
constexpr int local_server_port = 45002;

// The API behind "/api/v1" (endpoint, body, caller in; the reply out), handed over
// at start-up by the floor that holds the dispatcher. Without it a request is
// logged and answered with an empty body.
inline hook<std::string(std::string endpoint, std::string body, std::string caller)> api_entry{"the API"};

// Where the servers listen. Only tests move them.
struct server_endpoints {
  std::string peer_host = "::";  // every address; IPv4 callers arrive IPv4-mapped
  int peer_port = peer_server_port;
  int local_port = local_server_port;  // on 127.0.0.1 alone
  std::size_t peer_connections = 512;  // served at once by the peer server, a thread each
};

// Starts the local server's thread, then the peer server's, and returns at once.
// Needs the TLS identity "quorlin.pem" in the data folder (engine/certificate.h).
void start_https_server();
void start_https_server(const server_endpoints& where);

// Waits for the server threads that start_https_server started; each returns
// within about 50 ms of quitting. Call after quit(); does nothing before.
void stop_https_server();

// Whether this process's peer server holds its port: waits until its thread has
// tried to bind, at most limit. False when the bind failed (another copy or program
// holds the port), when it was not tried in time, or when no server was started.
bool peer_server_bound(std::chrono::milliseconds limit);

// The bodies of the two server threads. Each serves until the process quits and
// returns within about 50 ms of it, or returns at once when its port cannot be had.
// A peer server whose identity cannot be loaded ends the process with status 1.
void start_https_server_ssl(const server_endpoints& where);
void start_https_server_local(const server_endpoints& where);

// How many connections the servers serve now, each on a thread of its own.
std::size_t server_connections();

// Fills in a whole reply of the servers' form: the status, and the body sent as
// chunks (an empty body is the ending chunk alone), without a content type.
void send_reply(httplib::Response& reply, int status, const std::string& body);

}  // namespace quorlin
