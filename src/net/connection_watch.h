#pragma once
// Keeps callers that hold a connection without sending a request from taking the
// peer server's connections: every TLS connection must finish its handshake and the
// head of its request within a deadline (the next request's head too, once its
// keep-alive wait is over), and one address holds a bounded number of connections
// at once. A connection whose request head has come may take as long as it moves
// bytes: the server's own read and write timeouts bound it then.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>

namespace quorlin {
namespace connection_watch {

// Connections one address may hold at once; one more is closed as its handshake
// starts. A device needs a few: a download, a chat, a ping.
constexpr std::size_t per_address_limit = 32;

// Watches every connection made through ctx (the server's TLS context). keep_alive
// is how long the server waits for a further request on an idle connection.
void install(SSL_CTX* ctx, std::chrono::seconds keep_alive);

// The head of a request came in on ssl: no deadline while it is served.
void head_read(const SSL* ssl);

// A reply went out on ssl: the next request's head has its deadline again.
void reply_sent(const SSL* ssl);

// The time a caller has for its handshake and request head, unless set otherwise.
constexpr std::chrono::milliseconds default_head_limit{8000};

// Sets that time. Tests shorten it.
void set_head_limit(std::chrono::milliseconds limit);

}  // namespace connection_watch
}  // namespace quorlin
