#pragma once
// Keeps callers that hold a connection without sending a request from taking the
// peer server's connections: every TLS connection must finish its handshake and the
// head of its request within a deadline (the next request's head too, once its
// keep-alive wait is over), its body must keep coming at a low minimum rate, and one
// address (one /64 network for IPv6, which a single host may fill with addresses)
// holds a bounded number of connections at once. When the server has no room left,
// one of the connections it holds gives way to the newcomer (give_way), whatever it
// is doing: the one that has moved the fewest bytes for the longest, so that no set
// of addresses can hold every place, while a device with a session keeps its few
// (so many in all at most, the devices met first first).
// Once a request is in hand it may take as long as its reply moves bytes; a file's
// reply that moves almost nothing for a long while is ended (reply_writing).

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quorlin {
namespace connection_watch {

// Connections one address may hold at once; one more is closed as its handshake
// starts. A device needs a few: a download, a chat, a ping. An IPv6 network, which
// holds every host of its link, has its connection that has waited longest for its
// request closed instead, when it has one.
constexpr std::size_t per_address_limit = 32;

// Each byte of a request body buys this much more time at this rate: far below
// what any working network carries, far above a byte every few seconds.
constexpr std::size_t min_body_bytes_per_second = 1024;

// Watches every connection made through ctx (the server's TLS context). keep_alive
// is how long the server waits for a further request on an idle connection.
void install(SSL_CTX* ctx, std::chrono::seconds keep_alive);

// A TLS record holds at most this many bytes of a body, and the receiver sees none
// of them before the whole record is in.
constexpr std::size_t tls_record_bytes = 16384 + 256;

// The head of a request is in and its body follows on ssl: the deadline allows at
// least one whole TLS record at the minimum rate from now, so that an honest sender
// on a slow link is not cut before its first record of the body can arrive.
void body_expected(const SSL* ssl);

// bytes of a request's body came in on ssl: the deadline its head had moves on by
// their worth at the minimum rate.
void body_received(const SSL* ssl, std::size_t bytes);

// The whole request is in hand: no deadline while it is served.
void request_read(const SSL* ssl);

// A reply went out on ssl: the next request's head has its deadline again.
void reply_sent(const SSL* ssl);

// A reply on ssl is about to write a piece (at most some 64 KiB): the caller must
// take it within the reply stall limit, or the connection is closed. A reader that
// takes a byte now and then would otherwise hold its connection, and a server
// thread, for as long as the file lasts.
void reply_writing(const SSL* ssl);

// The piece of bytes is written (0 when it was not): no deadline until the next one.
void reply_written(const SSL* ssl, std::size_t bytes);

// The time a caller has to take one piece of a reply, unless set otherwise: far
// longer than a slow link takes for it.
constexpr std::chrono::milliseconds default_reply_stall_limit{60000};

// Sets that time. Tests shorten it.
void set_reply_stall_limit(std::chrono::milliseconds limit);

// Sees that at least owed connections of the server behind ctx are on their way
// out, for as many newcomers beyond its places: those closed for room before and
// still ending count, and each one more closed is the one give_way picks. False
// when too few could be closed (every connection it holds is closing already).
bool make_room(const SSL_CTX* ctx, std::size_t owed);

// A connection as give_way weighs it.
struct held_connection {
  std::string address;              // its caller's peer_address, as sessions hold it
  std::uint64_t moved = 0;          // bytes of requests and replies moved so far
  std::chrono::milliseconds held{};  // since it was opened
};

// The connections one host (host_key) keeps when a device holds its session at
// one of its addresses: a download or two, a chat, a ping.
constexpr std::size_t own_few = 4;

// The connections kept for devices in session in all: those of 16 hosts. A host in
// session at hundreds of addresses keeps no more than this, and never so many that
// the connections that do nothing cannot make room for a newcomer.
constexpr std::size_t kept_in_all = 16 * own_few;

// Bytes every connection is granted to begin with: one that has just come is not
// judged before it could move anything, one that moves nothing for seconds is.
constexpr std::uint64_t moved_allowance = 8 * 1024;

// Which of held gives way to a newcomer: the one that has moved the fewest bytes
// for the longest (bytes, with moved_allowance, over the time held), whatever its
// address holds; the own_few that moved the most of each host with an address in
// session_addresses (each with the sessions::met_order of its device) are kept while
// any other connection can go, the hosts whose devices were met first first, up to
// kept_in_all and half of held. Equal ones: the one held longest. 0 when held is empty.
std::size_t give_way(const std::vector<held_connection>& held,
                     const std::map<std::string, std::uint64_t>& session_addresses);

// The time a caller has for its handshake and request head, unless set otherwise.
constexpr std::chrono::milliseconds default_head_limit{8000};

// Sets that time. Tests shorten it.
void set_head_limit(std::chrono::milliseconds limit);

}  // namespace connection_watch
}  // namespace quorlin
