#pragma once
// What the end-to-end transfer tests and the transfer benchmark share: files made
// on one device, offered to another the way the sending device's delivery offers
// them, and checked where they arrive.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "devices.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/sha256.h"

namespace e2e {

// A file the sending device offers: its name as offered and its path there.
struct offered_file {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::string id;  // the file id the sending device gives it
};

// Writes size bytes that depend on seed, in pieces, so that memory stays small.
inline bool make_file(const std::string& path, std::uint64_t size, unsigned seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::vector<unsigned char> block(1 << 20);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (std::uint64_t done = 0; done < size;) {
    for (auto& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<unsigned char>(state);
    }
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(block.size(), size - done));
    if (std::fwrite(block.data(), 1, n, out) != n) break;
    done += n;
  }
  return std::fclose(out) == 0;
}

inline std::string sha256_of_file(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return "<missing " + path + ">";
  quorlin::SHA256 digest;
  std::vector<char> block(1 << 20);
  for (size_t n; (n = std::fread(block.data(), 1, block.size(), in)) > 0;) digest.add(block.data(), n);
  std::fclose(in);
  return digest.getHash();
}

// Upload ids are digests like the ones the sending device makes.
inline std::string upload_id(const std::string& seed) { return quorlin::string_utils::hash("e2e upload " + seed); }

// The id the sending device gives a file of an upload to a receiver.
inline std::string sent_file_id(const std::string& upload, const offered_file& file, const std::string& receiver) {
  return quorlin::string_utils::hash("40150" + upload + std::to_string(file.size) + file.path + file.name + receiver +
                                     "zlk");
}

// Waits until a line of the device holds text; false when none does in time.
inline bool wait_printed(Device& device, const std::string& text) {
  return eventually([&] { return device.printed(text); }, std::chrono::milliseconds(20));
}

// The sender stores the upload of the files to the receiver, which gives them
// their ids; true once the sender has stored it (after its reply, on its chat worker).
inline bool store_upload(Device& sender, const std::string& receiver_id, const std::string& upload,
                         std::vector<offered_file>& files) {
  quorlin::Json::array_t entries;
  for (auto& file : files) {
    file.id = sent_file_id(upload, file, receiver_id);
    entries.push_back(quorlin::Json{{"filename", file.name},
                                    {"filesize", std::to_string(file.size)},
                                    {"fileurl", file.path},
                                    {"isDirectory", "0"}});
  }
  const quorlin::Json upload_request{
      {"files", entries}, {"id", upload}, {"receiver", receiver_id}, {"sender", sender.id()}};
  sender.command("api /create_upload " + quorlin::json::dump(upload_request));
  return wait_printed(sender, "\"new_chat\", \"info\": {\"account\": \"\", \"data\": \"" + upload);
}

// Offers the stored upload to the receiver over the network as the sender's
// delivery does: "/create_chat" of type "download" sent from the sender's address,
// at most 1000 files an offer. Returns the receiver's reply to the last offer.
inline std::string send_offers(Device& sender, const std::string& receiver_id, const std::string& receiver_address,
                               const std::string& upload, const std::vector<offered_file>& files) {
  std::string reply;
  for (size_t first = 0; first < files.size() || first == 0; first += 1000) {
    quorlin::Json::array_t offered;
    for (size_t i = first; i < std::min(files.size(), first + 1000); ++i) {
      offered.push_back(quorlin::Json{
          {"filename", files[i].name}, {"filesize", std::to_string(files[i].size)}, {"id", files[i].id}});
    }
    const quorlin::Json offer{{"data", quorlin::Json{{"files", offered}}},
                              {"id", upload},
                              {"receiver", receiver_id},
                              {"sender", sender.id()},
                              {"type", "download"}};
    reply = sender.command("http https://" + receiver_address + ":45001/api/v1/create_chat " +
                           quorlin::json::dump(offer));
  }
  return reply;
}

// Both steps; "" when the sender did not store the upload.
inline std::string offer_files(Device& sender, const std::string& receiver_id, const std::string& receiver_address,
                               const std::string& upload, std::vector<offered_file>& files) {
  if (!store_upload(sender, receiver_id, upload, files)) return "";
  return send_offers(sender, receiver_id, receiver_address, upload, files);
}

// The receiving device's "download_completed" event for the file from sender_id,
// parsed; null when none came in time.
inline quorlin::Json completion_of(Device& receiver, const std::string& sender_id, const std::string& upload,
                                   const std::string& file_id) {
  const std::string line = receiver.wait_for_line("event {\"action\": \"download_completed\", \"chat_id\": \"" +
                                                  upload + "\", \"device\": \"" + sender_id +
                                                  "\", \"file_id\": \"" + file_id + "\"");
  return line.empty() ? quorlin::Json() : quorlin::json::parse(line.substr(6));
}

}  // namespace e2e
