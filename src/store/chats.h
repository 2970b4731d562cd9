#pragma once
// Chats: text messages, uploads this device offers and downloads a peer offers,
// one chats row each. The row's `sent` is the outbox flag: "" while stored and
// not yet delivered, "1" once delivered, "0" when it is to be sent again;
// anything but "1" is unsent. Storing a chat also keeps the peer's device row
// (last message, its time, unread count) in step.
//
// Every operation holds the store lock while it touches the store; store
// failures reach the caller as SQLite::Exception.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/json.h"

namespace quorlin {
namespace database {

// Stores (or replaces) the chat, dated now and unsent. The peer (the receiver
// when this device sent the chat, else the sender) gets as last message the
// data (its first last_message_preview characters), "_new_files" for a download or "_sent_some_files" for an upload; a chat
// from a peer adds 1 to that peer's unread count. A peer without a device row
// is left alone. True when the chat row was written.
bool create_chat(const std::string& account, const std::string& id, const std::string& sender,
                 const std::string& receiver, const std::string& type, const std::string& data);

// The chat was delivered. Always true.
bool mark_chat_as_sent(const std::string& id);
// The chat, and every file of the upload with its id (progress back to 0), is
// to be sent again. Always true.
bool mark_chat_as_unsent(const std::string& id);

// Removes the chat's row (its upload's or download's rows stay).
void delete_chat(const std::string& id);

// The 10 oldest unsent chats of that type to the receiver, each as
// {"account", "data", "id", "receiver", "sender", "type"}.
std::vector<Json> get_recent_unsent_chats(const std::string& receiver, const std::string& type);

// Up to 20 chat records (see chat_summary.h) of the chats the peer sent or
// received under the account, newest first, after skipping `start` of the
// newest. While it works it tells the page how far it came ("feedback_for_peer"
// with "loading chats..." followed by the count done, "/" and 20, at most once
// a second) and ends with the same event whose feedback is "". The events are
// sent while no store lock is held.
std::vector<Json> get_chats_for_peer(const std::string& account, const std::string& peer_id, uint64_t start);

// Milliseconds since the epoch, read by get_chats_for_peer to space its progress
// events. Tests replace it to play a slow listing without waiting; null restores
// the real clock.
using milliseconds_clock = uint64_t (*)();
void set_listing_clock(milliseconds_clock clock);

}  // namespace database
}  // namespace quorlin
