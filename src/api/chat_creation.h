#pragma once
// "/create_chat": the one door through which chats enter the store: text chats typed
// on the page, uploads made on this device, and the text chats and file offers that
// peers deliver to it.

#include <cstddef>
#include <string>

#include "foundation/json.h"
#include "store/uploads.h"

namespace quorlin {
namespace api {

// The handler of "/create_chat", also called by "/create_upload" and
// "/create_download". Answers {"id": <id as received>, "status": "success"} at once;
// a chat whose text is longer than 100 bytes is handled afterwards by the chat
// worker, one at a time, the peers' by host in turns, each host's in arrival order. A
// peer's such chat whose host (its address; an IPv6 /64) has a few waiting there
// already, or that finds the worker holding as many hosts or bytes as it may, is
// refused at once with {"error_code": "busy", "id", "status": "error"}, and its
// sender sends it again later; a call of this device's own (the page's, on the
// window's thread) is never refused and never waits. A peer's chat for any receiver other than
// this device is refused with {"error_code": "wrong_receiver", "id", "status":
// "error"}, and so is every other chat of a peer that would not be stored (with the
// refusal of create_chat_impl and the "id" as received), so that its sender keeps it.
std::string create_chat(Json chat, std::string caller);

// "/create_upload"'s chat, whose files are too many to hold at once: chat is the
// upload chat with an empty "files" list, files hands over its files (has_files: at
// least one) when they are stored. Answers and stores as create_chat would the chat
// with its files listed.
std::string create_upload_chat(Json chat, database::file_source files, bool has_files, std::string caller);

// Waits until every chat accepted so far is stored. The stop calls it once the
// servers no longer take requests: a peer counts an answered chat as delivered.
void finish_accepted_chats();

// Checks and stores one chat (with its upload or download and their files), tells
// the user and the page, and wakes the delivery of a chat made here. Returns
// {"id": <trimmed id>, "status": "success"}, or an error reply for a chat it refuses
// ("empty_id", "empty_sender", "empty_receiver", "wrong_receiver", "invalid_filesize"
// for an offer with a "filesize" other than decimal digits from 0 to 2^63-1; no code
// for an upload or a malformed sender from a peer). A refused chat leaves no trace.
std::string create_chat_impl(Json chat, std::string caller);

// Returns once the chat worker has handled every chat handed to it before the call,
// or once the program quits: then what was handed over is in the store (or refused).
void wait_for_handed_over_chats();

// How many long chats wait for the chat worker to take them. For tests.
std::size_t chats_waiting_for_tests();

}  // namespace api
}  // namespace quorlin
