#pragma once
// The stretches of a self-test run, in run order, and what they share: how they call
// the API and the records they leave for the end of the run to take away again.

#include <string>
#include <vector>

#include "foundation/json.h"
#include "selftest/harness.h"

namespace quorlin {
namespace tests {

// What a run stored or wrote, so that its end can remove it again.
struct run_records {
  std::vector<std::string> chats;      // text chats
  std::vector<std::string> uploads;    // uploads, each with its chat of the same id
  std::vector<std::string> downloads;  // downloads, each with its chat of the same id
  std::vector<std::string> files;      // files written or possibly received on disk
};

// The id of the peer that the checks play.
extern const char* const fake_device_id;

// An API request as the self-test makes it (caller tag "test"): the reply text, and
// the reply parsed (null when it is not JSON).
std::string api_request_text(const std::string& path, const std::string& body);
Json call_api(const std::string& path, const std::string& body);
// The "status" of a reply as text.
std::string status_of(const Json& reply);

// Each stretch sends its checks in order; those that wait return early, sending
// nothing more, once the program quits.
// Checks 1 to 39: the assertion functions, utilities, platform, store, settings, datagram.
void check_local_services();
// Checks 40 to 68: the device API and the device pulls of the client.
void check_device_api(mock_client& client);
// Checks 69 to 94: chats, uploads and downloads with the fake peer, and the settings.
void check_chat_and_transfer_api(run_records& records);
// Checks 95 to 112: the session table and a transfer from the device to itself.
void check_sessions_and_self_transfer(run_records& records);

}  // namespace tests
}  // namespace quorlin
