#pragma once
// The start of one download and the client that carries it: the task prepares the
// sink for a queued file (already received here? where to resume?) and asks the sender's "/download/v1" for the rest, which the client
// streams into the temporary file as it arrives. Runs on a lane of the download engine.

#include <cstdint>
#include <string>
#include <vector>

#include "net/download_sink.h"
#include "net/http_server.h"

namespace quorlin {

// How the client reaches senders; only tests change these.
struct download_client_options {
  int peer_port = peer_server_port;
  // A connection that brings no byte for this long ends like a closed one.
  int silence_limit_seconds = 60;
};
download_client_options& download_client_settings();

// The connection kept to the sender of the last file that went through it, so that
// the next file of that sender costs one request; one per lane of the engine.
struct sender_connection;
// A connection that holds none yet; never destroyed, as a lane may run while the
// process ends.
sender_connection& new_sender_connection();
// Closes the connection, if it holds one. Only by whoever runs downloads through it.
void close_sender_connection(sender_connection& connection);

// Asks the download running through the connection, if any, to end at once, even
// when its sender sends nothing: its lane is wanted for another sender's file. The
// download ends with the error download_gave_way and its file stays queued. From
// the engine's thread, while the lane runs.
void ask_to_give_way(sender_connection& connection);
// Forgets that ask, before the connection's lane is handed its next file.
void forget_give_way(sender_connection& connection);
// The error of a download that gave way; never sent to the page.
constexpr char download_gave_way[] = "gave way to another sender";

// Runs the download of that file into d, a new empty sink, through connection. On
// return the download is finished (already present, failed early, or the whole
// exchange with the sender is over), with the reason in the sink's error. Downloads
// of other files may run at the same time through other connections.
void process_download_task(zelk_output& d, sender_connection& connection, const std::string& file_id,
                           const std::string& download_id);

// What the temporary name ends with, so that it resolves into the final name's
// folder (chosen by the type that the name's end reads as): the text after the last
// "." of the name's last component; for a name without one (a leading "." starts no
// extension) the word a type is read from when it names a known type ("png"), else "".
std::string download_extension(const std::string& name);
// name + "." + a digest of file_id + ".tmp" + "." and the extension when there is
// one: each file id has a temporary file of its own, so two offers of one name never
// mix their bytes. A last component that would pass max_name_bytes keeps fewer
// characters of the name (never the digest), and an extension too long to name a
// type is left off, so every name that can be received has a temporary one.
std::string download_temp_name(const std::string& name, const std::string& file_id);

// Removes the temporary files of these files to receive, {"filename", "id"}, which no
// download will continue (their transfer was deleted). Only a regular file under a
// file id's own temporary name goes: never a link, a folder or any other file.
void remove_temp_files(const std::vector<Json>& files);

// Pushes "update_bytes_transferred" for the sink's file with filepath as "filepath".
void send_download_progress(const zelk_output& download, const std::string& filepath);
// Pushes "download_error" {"chat_id", "device" (the sender), "error", "file_id"} for the sink's file.
void send_download_error(const zelk_output& download, const std::string& error);
// Stores the status of that file of that download; a store failure is logged.
void set_download_status(const std::string& file_id, const std::string& download_id, const std::string& status);

}  // namespace quorlin
