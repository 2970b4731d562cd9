#pragma once
// The start of one download and the client that carries it: the task prepares the
// sink for a queued file (already received here? where to resume?) and asks the
// sender's "/download/v1" for the rest, which the client streams into the temporary
// file as it arrives. Runs on a lane of the download engine.

#include <memory>
#include <string>

#include "net/http_server.h"
#include "receive/sink.h"

namespace quorlin {

// How the client reaches senders; only tests change these.
struct download_client_options {
  int peer_port = peer_server_port;
  // A connection that brings no byte for this long ends like a closed one.
  int silence_limit_seconds = 60;
};

// What a running download asks of the engine that runs it. Any lane's thread.
class download_steering {
 public:
  virtual ~download_steering() = default;
  virtual download_client_options client_options() const = 0;
  // A stop was asked for this download (break_download_if_running).
  virtual bool stop_requested(const std::string& download_id) const = 0;
  // The engine, or the program, stops: the download ends where it is, untold and
  // unrecorded, so that its file stays queued with its temporary file.
  virtual bool ending() const = 0;
  // Asks for one notice to the senders of the files recorded complete.
  virtual void wake_delivery() const = 0;
};

// The connection kept to the sender of the last file that went through it, so that
// the next file of that sender costs one request; one per lane of the engine.
struct sender_connection;
struct sender_connection_deleter {
  void operator()(sender_connection* connection) const;
};
using sender_connection_handle = std::unique_ptr<sender_connection, sender_connection_deleter>;
// A connection that holds none yet.
sender_connection_handle new_sender_connection();
// Closes the connection, if it holds one. Only by whoever runs downloads through it.
void close_sender_connection(sender_connection& connection);

// Asks the download running through the connection, if any, to end at once, even
// when its sender sends nothing or does not answer its connect or handshake: its
// lane is wanted for another sender's file, or the engine stops. The download ends
// with the error download_gave_way and its file stays queued. Any thread, while the
// lane runs.
void ask_to_give_way(sender_connection& connection);
// Forgets that ask, before the connection's lane is handed its next file.
void forget_give_way(sender_connection& connection);
// The error of a download that gave way; never sent to the page.
constexpr char download_gave_way[] = "gave way to another sender";
// The error of a download whose sender could not be reached (no session, or no
// connection to it); never sent to the page. Its file stays queued and starts once
// the sender is heard again: the failed connection ended the sender's session.
constexpr char download_sender_away[] = "sender could not be reached";

// Runs the download of that file into d, a new empty sink, through connection. On
// return the download is finished (already present, failed early, or the whole
// exchange with the sender is over), with the reason in the sink's error. Downloads
// of other files may run at the same time through other connections.
void process_download_task(zelk_output& d, sender_connection& connection, const download_steering& steering,
                           const std::string& file_id, const std::string& download_id);

// Pushes "update_bytes_transferred" for the sink's file with filepath as "filepath".
void send_download_progress(const zelk_output& download, const std::string& filepath);
// Pushes "download_error" {"chat_id", "device" (the sender), "error", "file_id"} for the sink's file.
void send_download_error(const zelk_output& download, const std::string& error);
// Stores the status of that file of that download; a store failure is logged.
void set_download_status(const std::string& file_id, const std::string& download_id, const std::string& status);

}  // namespace quorlin
