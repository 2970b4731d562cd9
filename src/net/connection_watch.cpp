#include "net/connection_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/quitting.h"
#include "net/peer_address.h"
#include "net/sessions.h"

namespace quorlin {
namespace connection_watch {

namespace {

using clock = std::chrono::steady_clock;

constexpr auto tick = std::chrono::milliseconds(100);
// Refused connections are logged at most this often for one address: a flood of
// them would otherwise fill the log.
constexpr auto refusal_log_interval = std::chrono::seconds(10);

std::atomic<std::int64_t> head_limit_ms{default_head_limit.count()};
std::atomic<std::int64_t> keep_alive_ms{5000};
std::atomic<std::int64_t> reply_stall_ms{default_reply_stall_limit.count()};

struct connection {
  int fd;
  std::string address;  // as connections are counted: an IPv6 caller by its network
  std::string peer;     // the caller's own peer_address
  const SSL_CTX* server;
  // Whether it waits for (the rest of) a request, and so has a deadline.
  bool armed;
  // When that wait began: the handshake, or the last reply.
  clock::time_point since;
  clock::time_point deadline;
  // Whether a piece of its reply waits to be taken by the caller, by deadline.
  bool sending = false;
  clock::time_point opened;
  std::uint64_t moved = 0;
  // Closed to make room: its thread is on its way out.
  bool closing = false;
};

struct address_state {
  std::size_t connections = 0;
  std::size_t refused_unlogged = 0;
  clock::time_point last_logged{};
};

// Process-wide and never destroyed: connection threads and the watch thread may
// still use them while the process ends.
std::mutex& watch_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::set<connection*>& watched() {
  static auto* all = new std::set<connection*>;
  return *all;
}
std::map<std::string, address_state>& addresses() {
  static auto* all = new std::map<std::string, address_state>;
  return *all;
}

// Connections closed to make room since the last line about them.
struct room_made {
  std::size_t unlogged = 0;
  std::string example;
  clock::time_point last_logged{};
};
room_made& rooms() {
  static auto* made = new room_made;
  return *made;
}

clock::duration head_limit() { return std::chrono::milliseconds(head_limit_ms.load()); }

const char network_suffix[] = "/64";

bool is_network(const std::string& address) {
  const std::size_t length = sizeof network_suffix - 1;
  return address.size() > length && address.compare(address.size() - length, length, network_suffix) == 0;
}

struct caller_address {
  // As its connections are counted: an IPv4 address alone, an IPv6 one by its /64
  // network, since one host may take as many addresses of its network as it likes.
  std::string counted;
  std::string peer;  // its own
};

caller_address remote_address(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  const void* where = &reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  in6_addr network{};
  if (peer.ss_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr;
  if (!inet_ntop(peer.ss_family, where, text, sizeof text)) return {};
  caller_address caller{peer_address(text), peer_address(text)};
  if (peer.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(static_cast<const in6_addr*>(where))) {
    std::memcpy(network.s6_addr, static_cast<const in6_addr*>(where)->s6_addr, 8);
    if (!inet_ntop(AF_INET6, &network, text, sizeof text)) return {};
    caller.counted = peer_address(text) + network_suffix;
  }
  return caller;
}

// Called with the lock held.
void log_refusals(const std::string& address, address_state& state, clock::time_point now) {
  if (state.refused_unlogged == 0 || now - state.last_logged < refusal_log_interval) return;
  std::cout << "closed " << state.refused_unlogged << " connection(s) from " << address << ": it holds "
            << per_address_limit << " already" << std::endl;
  state.refused_unlogged = 0;
  state.last_logged = now;
}

// Releases a connection's entry as OpenSSL frees it, before its socket is closed:
// the watch never acts on a descriptor number that has been handed out again.
void forget(void*, void* entry, CRYPTO_EX_DATA*, int, long, void*) {
  if (!entry) return;  // connections this watch does not know, client ones among them
  auto* watched_connection = static_cast<connection*>(entry);
  {
    std::lock_guard<std::mutex> guard(watch_lock());
    watched().erase(watched_connection);
    --addresses()[watched_connection->address].connections;
  }
  delete watched_connection;
}

int entry_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, forget);
  return index;
}

connection* entry_of(const SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<connection*>(SSL_get_ex_data(const_cast<SSL*>(ssl), entry_index()));
}

// The connection of the server behind ctx from address that has waited longest for
// its request; null when every one is being served. Called with the lock held.
connection* longest_waiting(const SSL_CTX* ctx, const std::string& address) {
  connection* oldest = nullptr;
  for (connection* entry : watched()) {
    if (entry->server != ctx || !entry->armed || entry->closing || entry->address != address) continue;
    if (!oldest || entry->since < oldest->since) oldest = entry;
  }
  return oldest;
}

// As with a late one: its thread sees the end and frees its place. Called with the
// lock held.
void close_for_room(connection* entry) {
  shutdown(entry->fd, SHUT_RDWR);
  entry->armed = false;
  entry->sending = false;
  entry->closing = true;
}

void handshake_started(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START) || entry_of(ssl)) return;
  const int fd = SSL_get_fd(ssl);
  if (fd < 0) return;
  const caller_address caller = remote_address(fd);
  const std::string& address = caller.counted;
  std::lock_guard<std::mutex> guard(watch_lock());
  address_state& state = addresses()[address];
  if (state.connections >= per_address_limit) {
    ++state.refused_unlogged;
    log_refusals(address, state, clock::now());
    // An IPv6 network holds every host of its link: the one that has waited longest
    // there goes instead, so that one host cannot keep the others out. One address
    // is one host, which keeps only itself out.
    connection* oldest = is_network(address) ? longest_waiting(SSL_get_SSL_CTX(ssl), address) : nullptr;
    if (!oldest) {
      // The handshake's next read then ends it.
      shutdown(fd, SHUT_RDWR);
      return;
    }
    close_for_room(oldest);
  }
  const auto now = clock::now();
  auto* entry = new connection{fd, address, caller.peer, SSL_get_SSL_CTX(ssl), true, now, now + head_limit(), false, now};
  if (SSL_set_ex_data(const_cast<SSL*>(ssl), entry_index(), entry) != 1) {
    delete entry;
    return;
  }
  ++state.connections;
  watched().insert(entry);
}

// Under a flood this happens for every newcomer: a line at most every so often.
void log_rooms_made(clock::time_point now) {
  std::size_t made = 0;
  std::string example;
  {
    std::lock_guard<std::mutex> guard(watch_lock());
    room_made& state = rooms();
    if (state.unlogged == 0 || now - state.last_logged < refusal_log_interval) return;
    made = state.unlogged;
    example = state.example;
    state.unlogged = 0;
    state.last_logged = now;
  }
  std::cout << "closed " << made << " connection(s) that moved the least to make room for others, from " << example << (made > 1 ? " and others" : "") << std::endl;
}

void close_late_connections() {
  std::size_t closed = 0, stalled = 0;
  std::string example, stalled_example;
  const auto now = clock::now();
  {
    std::lock_guard<std::mutex> guard(watch_lock());
    for (connection* entry : watched()) {
      if ((!entry->armed && !entry->sending) || now < entry->deadline) continue;
      // What a stalled reader has not taken yet is dropped as the connection closes,
      // rather than trickled out to it by the system for as long as it likes.
      if (entry->sending) {
        const linger drop{1, 0};
        setsockopt(entry->fd, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
      }
      // Its thread, blocked on a read or a write, sees the end and closes the connection.
      shutdown(entry->fd, SHUT_RDWR);
      (entry->armed ? closed : stalled) += 1;
      (entry->armed ? example : stalled_example) = entry->address;
      entry->armed = false;
      entry->sending = false;
    }
    // Addresses that hold nothing and have nothing left to log are forgotten.
    for (auto it = addresses().begin(); it != addresses().end();) {
      log_refusals(it->first, it->second, now);
      const address_state& state = it->second;
      const bool idle = state.connections == 0 && state.refused_unlogged == 0 &&
                        now - state.last_logged >= refusal_log_interval;
      it = idle ? addresses().erase(it) : std::next(it);
    }
  }
  if (closed > 0) {
    std::cout << "closed " << closed << " connection(s) that sent no whole request in time, from " << example
              << (closed > 1 ? " and others" : "") << std::endl;
  }
  if (stalled > 0) {
    std::cout << "closed " << stalled << " connection(s) that took almost nothing of their reply, from "
              << stalled_example << (stalled > 1 ? " and others" : "") << std::endl;
  }
  log_rooms_made(now);
}

void watch_until_quitting() {
  while (pause_unless_quitting(tick)) close_late_connections();
}

}  // namespace

void install(SSL_CTX* ctx, std::chrono::seconds keep_alive) {
  keep_alive_ms = std::chrono::duration_cast<std::chrono::milliseconds>(keep_alive).count();
  entry_index();
  SSL_CTX_set_info_callback(ctx, handshake_started);
  static std::once_flag started;
  std::call_once(started, [] { std::thread(watch_until_quitting).detach(); });
}

void body_expected(const SSL* ssl) {
  const auto record_time = std::chrono::milliseconds(tls_record_bytes * 1000 / min_body_bytes_per_second);
  std::lock_guard<std::mutex> guard(watch_lock());
  connection* entry = entry_of(ssl);
  if (entry && entry->armed) entry->deadline = std::max(entry->deadline, clock::now() + record_time);
}

void body_received(const SSL* ssl, std::size_t bytes) {
  // Whole microseconds: a byte at the lowest rate is worth about a millisecond.
  const auto worth = std::chrono::microseconds(bytes * 1000000 / min_body_bytes_per_second);
  std::lock_guard<std::mutex> guard(watch_lock());
  connection* entry = entry_of(ssl);
  if (!entry) return;
  entry->moved += bytes;
  if (entry->armed) entry->deadline += worth;
}

void request_read(const SSL* ssl) {
  std::lock_guard<std::mutex> guard(watch_lock());
  if (connection* entry = entry_of(ssl)) entry->armed = false;
}

void reply_sent(const SSL* ssl) {
  std::lock_guard<std::mutex> guard(watch_lock());
  connection* entry = entry_of(ssl);
  if (!entry) return;
  entry->armed = true;
  entry->sending = false;
  entry->since = clock::now();
  entry->deadline = entry->since + std::chrono::milliseconds(keep_alive_ms.load()) + head_limit();
}

std::size_t give_way(const std::vector<held_connection>& held,
                     const std::map<std::string, std::uint64_t>& session_addresses) {
  if (held.empty()) return 0;
  // Bytes a second, with the allowance: the lower, the less the connection does.
  auto pace = [](const held_connection& c) {
    const double seconds = std::max<double>(static_cast<double>(c.held.count()), 1.0) / 1000.0;
    return static_cast<double>(c.moved + moved_allowance) / seconds;
  };
  // The hosts where devices hold sessions, each as early as the first of them was met.
  std::map<std::string, std::uint64_t> met;
  for (const auto& [address, order] : session_addresses) {
    auto [host, added] = met.emplace(host_key(address), order);
    if (!added) host->second = std::min(host->second, order);
  }
  std::map<std::string, std::vector<std::size_t>> own;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const std::string host = host_key(held[i].address);
    if (met.count(host)) own[host].push_back(i);
  }
  std::vector<std::pair<std::uint64_t, std::string>> hosts;
  for (const auto& [host, indexes] : own) hosts.emplace_back(met[host], host);
  std::sort(hosts.begin(), hosts.end());
  // Of each such host, its own_few that did the most are kept, the hosts met first
  // first, as long as the places kept in all last: half of what the server holds at
  // most, so that the others go by what they do and a newcomer has its chance.
  std::vector<bool> kept(held.size(), false);
  std::size_t places = std::min(kept_in_all, held.size() / 2);
  for (const auto& [order, host] : hosts) {
    std::vector<std::size_t>& indexes = own[host];
    std::sort(indexes.begin(), indexes.end(), [&](std::size_t a, std::size_t b) { return pace(held[a]) > pace(held[b]); });
    for (std::size_t n = 0; n < indexes.size() && n < own_few && places > 0; ++n, --places) kept[indexes[n]] = true;
  }
  const auto weight = [&](std::size_t n) { return std::make_tuple(kept[n], pace(held[n]), -held[n].held.count()); };
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < held.size(); ++i) {
    if (weight(i) < weight(chosen)) chosen = i;
  }
  return chosen;
}

bool make_room(const SSL_CTX* ctx, std::size_t owed) {
  const std::map<std::string, std::uint64_t> sessions_at = sessions::session_addresses();
  std::lock_guard<std::mutex> guard(watch_lock());
  const auto now = clock::now();
  std::size_t closing = 0;
  std::vector<connection*> open;
  std::vector<held_connection> held;
  for (connection* entry : watched()) {
    if (entry->server != ctx) continue;
    if (entry->closing) {
      ++closing;
      continue;
    }
    open.push_back(entry);
    held.push_back({entry->peer, entry->moved,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->opened)});
  }
  for (; closing < owed && !held.empty(); ++closing) {
    const std::size_t chosen = give_way(held, sessions_at);
    close_for_room(open[chosen]);
    ++rooms().unlogged;
    rooms().example = open[chosen]->peer;
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(chosen));
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  return closing >= owed;
}

void reply_writing(const SSL* ssl) {
  std::lock_guard<std::mutex> guard(watch_lock());
  connection* entry = entry_of(ssl);
  if (!entry) return;
  entry->sending = true;
  entry->deadline = clock::now() + std::chrono::milliseconds(reply_stall_ms.load());
}

void reply_written(const SSL* ssl, std::size_t bytes) {
  std::lock_guard<std::mutex> guard(watch_lock());
  if (connection* entry = entry_of(ssl)) {
    entry->sending = false;
    entry->moved += bytes;
  }
}

void set_head_limit(std::chrono::milliseconds limit) { head_limit_ms = limit.count(); }

void set_reply_stall_limit(std::chrono::milliseconds limit) { reply_stall_ms = limit.count(); }

}  // namespace connection_watch
}  // namespace quorlin
