#pragma once
// The page's conversation view with one peer: pages of chats, one chat afresh,
// the unread count, sending a chat again and revealing a file chat's first file.
// Local callers only.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/get_chats_for_peer": {"chats": up to 20 chat records of "peer", newest first,
// after skipping "start" (decimal text) of the newest, "status": "success"}. The
// page sees the banner "loading chats... " before the store is asked and an empty
// one before the reply.
std::string get_chats_for_peer(Json msg, std::string caller);

// "/chat_info": the chat record of "id", without "status" (an unknown id gives a
// record with that id and empty members).
std::string chat_info(Json msg, std::string caller);

// "/clear_unread": the unread count of the peer "id" becomes 0.
std::string clear_unread(Json msg, std::string caller);

// "/resend": the chat "id" and the files of the upload with that id are unsent
// again, and the delivery of unsent chats is woken.
std::string resend(Json msg, std::string caller);

// "/open_folder_for_chat": reveals the earliest file of the "download" or
// "upload" "id" ("type") in the file browser; replies as desktop_reply
// ("not_found" also for a transfer without files).
std::string open_folder_for_chat(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
