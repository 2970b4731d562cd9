#include "receive/task.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>

#include "foundation/identifiers.h"
#include "foundation/text.h"
#include "foundation/time_random.h"
#include "net/certificate_pins.h"
#include "net/sessions.h"
#include "net/socket_twin.h"
#include "platform/platform.h"
#include "receive/temp_files.h"
#include "store/downloads.h"
#include "store/received_file_names.h"
#include "store/transfer_progress.h"

namespace quorlin {

namespace {

constexpr std::uint64_t kFlushInterval = 30000;
constexpr std::uint64_t kStoreInterval = 30000;
constexpr std::uint64_t kProgressInterval = 2000;

enum class destination_kind { missing, regular, other };

// What stands at path, looked at without following a link.
destination_kind destination_at(const std::string& path, std::uint64_t& size) {
  size = 0;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? destination_kind::missing : destination_kind::other;
  if (!S_ISREG(st.st_mode)) return destination_kind::other;
  size = static_cast<std::uint64_t>(st.st_size);
  return destination_kind::regular;
}

// The other files as they stand now: a file of the folder may have arrived since this
// one began (on the other lane, say). The store keeps their totals, so this is cheap.
Json other_files_now(const zelk_output& d) {
  try {
    return database::recent_info_of_other_files_in_download(d.download_id, d.file_id, kProgressInterval);
  } catch (const std::exception& e) {
    std::cout << "cannot read the other files of " << d.download_id << ": " << e.what() << std::endl;
    return d.other_files;
  }
}

Json progress_event(const zelk_output& d, const std::string& action, const std::string& filepath) {
  return Json{{"action", action},
              {"bytes_transferred", std::to_string(d.bytes_transferred)},
              {"chat_id", d.download_id},
              {"device", d.sender_id},
              {"file_id", d.file_id},
              {"filepath", filepath},
              {"other_files", other_files_now(d)},
              {"total_bytes", std::to_string(d.filesize)}};
}

void record_received(const std::string& file_id, const std::string& path) {
  try {
    database::record_files_received({Json{{"id", file_id}, {"path", path}}});
  } catch (const std::exception& e) {
    std::cout << "cannot record " << file_id << " received at " << path << ": " << e.what() << std::endl;
  }
}

void store_received_count(const zelk_output& d) {
  try {
    database::update_bytes_transferred_file_to_receive(d.file_id, d.bytes_transferred);
  } catch (const std::exception& e) {
    std::cout << "cannot store the received count of " << d.file_id << ": " << e.what() << std::endl;
  }
}

bool is_connect_failure(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLServerVerification:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::BindIPAddress:
      return true;
    default:
      return false;
  }
}

// One piece of the reply's body: appended to the temporary file, never past the
// announced size. False ends the exchange.
bool receive_bytes(zelk_output& d, const download_steering& steering, const char* data, std::size_t length) {
  if (steering.ending()) return false;
  // The stop stays until the engine has closed every file of that download that was
  // running, so that each of them ends.
  if (steering.stop_requested(d.download_id)) {
    d.finished = true;
    d.error = download_error_text::stopped_by_user;
    return false;
  }
  const std::uint64_t room = d.filesize > d.bytes_transferred ? d.filesize - d.bytes_transferred : 0;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
  const std::size_t written = wanted > 0 ? d.write_temp_bytes(data, static_cast<std::int32_t>(wanted)) : 0;
  d.bytes_transferred += written;

  const std::uint64_t now = milliseconds_since_epoch();
  if (now - d.last_flush_time > kFlushInterval) {
    d.flush();
    d.last_flush_time = now;
  }
  // The last bytes are stored and told when the download closes, a moment later.
  const bool whole = d.bytes_transferred == d.filesize;
  if (!whole && now - d.last_progress_time > kStoreInterval) store_received_count(d);
  if (!whole && now - d.last_progress_time > kProgressInterval) {
    d.last_progress_time = now;
    send_download_progress(d, d.filename);
    std::cout << "notification took " << milliseconds_since_epoch() - now << '\n';
  }

  if (written != wanted) {
    d.finished = true;
    return false;
  }
  if (wanted < length) {
    std::cout << "sender sent more than the announced " << d.filesize << " bytes of " << d.filename << std::endl;
    d.finished = true;
    return false;
  }
  return true;
}

std::string socket_host(const std::string& address) {
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

}  // namespace

// The connection kept to the sender of a lane's last file, so that each file costs
// one request, not a new connection and handshake. A sender that closes it gets a
// new one on the next file.
struct sender_connection {
  std::string sender_id, address;
  int port = 0;
  peer_certificate certificate;  // what the client's context checks; outlives it
  std::unique_ptr<httplib::SSLClient> client;  // the lane's alone
  // Cut by the engine, so that the exchange ends wherever it is: the client holds a
  // lock of its own while it connects and shakes hands, which its stop() waits for.
  socket_twin socket;
  std::atomic<bool> give_way{false};  // set by the engine, read by the lane
};

namespace {

// The kept client when it serves that sender at that address (reused true), else a
// new one; null when none could be set up.
httplib::SSLClient* client_for(sender_connection& kept, const zelk_output& d, const download_client_options& options,
                               bool& reused) {
  reused = kept.client && kept.sender_id == d.sender_id && kept.address == d.sender_address &&
           kept.port == options.peer_port;
  if (reused) return kept.client.get();
  close_sender_connection(kept);
  // The sender must show the certificate pinned to its id, wherever it is now.
  kept.certificate = peer_certificate{d.sender_id, "", d.sender_address};
  auto client = std::make_unique<httplib::SSLClient>(socket_host(d.sender_address), options.peer_port);
  client->enable_server_certificate_verification(false);  // the pin stands in for it
  if (!client->is_valid() || !configure_peer_client_tls(client->ssl_context(), kept.certificate)) return nullptr;
  client->set_connection_timeout(options.silence_limit_seconds);
  client->set_read_timeout(options.silence_limit_seconds);
  client->set_write_timeout(options.silence_limit_seconds);
  client->set_keep_alive(true);
  client->set_tcp_nodelay(true);  // the request body goes out at once, not after the head is acknowledged
  client->set_socket_options([&kept](int sock) { kept.socket.adopt(sock); });
  kept.sender_id = d.sender_id;
  kept.address = d.sender_address;
  kept.port = options.peer_port;
  kept.client = std::move(client);
  return kept.client.get();
}

// Asks the sender for the file from offset on and streams the reply into the sink.
// The status arrives before any byte of the body, so a refusal writes nothing.
void transfer(zelk_output& d, sender_connection& kept, const download_steering& steering, std::uint64_t offset) {
  const download_client_options options = steering.client_options();
  std::cout << "attempting downnload to https://" << d.sender_address << ":" << options.peer_port << "/download/v1\n";

  bool reused = false;
  httplib::SSLClient* client = client_for(kept, d, options, reused);
  if (!client) {
    set_download_status(d.file_id, d.download_id, "error");
    send_download_error(d, download_error_text::device_not_connected);
    d.finished = true;
    return;
  }

  httplib::Request request;
  request.method = "POST";
  request.path = "/download/v1";
  request.headers = {{"Content-Type", "text/plain"}};
  request.body = json::dump(
      Json{{"chat_id", d.download_id}, {"file_id", d.file_id}, {"offset", std::to_string(offset)}});
  bool answered = false;
  // The engine's stop ends it too: a lane handed its file just as the engine stopped
  // was never asked to give way.
  const auto gave_way = [&] {
    if (!kept.give_way.load(std::memory_order_relaxed) && !steering.ending()) return false;
    d.error = download_gave_way;
    return true;
  };
  if (gave_way()) {
    d.finished = true;
    return;
  }
  request.response_handler = [&](const httplib::Response& reply) {
    answered = true;
    if (gave_way()) return false;
    std::cout << "downloader connected to " << d.filename << '\n';
    if (reply.status == 404) {
      d.error = download_error_text::remote_file_not_found;
      return false;
    }
    // Only a 200 reply carries the file; any other body would corrupt it.
    if (reply.status != 200) {
      std::cout << "sender answered " << reply.status << " for " << d.filename << std::endl;
      d.error = download_error_text::unexpected_reply;
      return false;
    }
    return true;
  };
  request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    return !gave_way() && receive_bytes(d, steering, data, length);
  };

  httplib::Response reply;
  httplib::Error failure = httplib::Error::Success;
  bool complete = client->send(request, reply, failure);
  // A give-way that comes with a failure of its own leaves that failure to be told.
  if (!complete && d.error.empty()) gave_way();
  // A cut exchange leaves the connection in no state to carry another request.
  if (!complete) close_sender_connection(kept);
  if (!complete && !answered && reused && d.error.empty() && !steering.ending() && !is_connect_failure(failure)) {
    // The sender may have closed the kept connection just as the request went out:
    // nothing was received, so the request is sent once more on a new one.
    client = client_for(kept, d, options, reused);
    failure = httplib::Error::Success;
    reply = httplib::Response();
    complete = client && client->send(request, reply, failure);
    if (!complete) close_sender_connection(kept);
  }
  if (!complete && !answered && is_connect_failure(failure)) {
    std::cerr << "download connect() failed: " << httplib::to_string(failure) << std::endl;
    if (d.error.empty()) {
      d.error = download_sender_away;
      // Shown away from now on, and asked for again once it is heard again.
      sessions::unregister_session(d.sender_id);
    }
  }
  std::cout << "downloader connection is closed for " << d.filename << '\n';
  if (d.error.empty()) d.error = download_error_text::connection_closed;
  d.finished = true;
}

}  // namespace

void sender_connection_deleter::operator()(sender_connection* connection) const { delete connection; }

sender_connection_handle new_sender_connection() { return sender_connection_handle(new sender_connection); }

void close_sender_connection(sender_connection& connection) {
  connection.client.reset();
  connection.socket.release();
}

void ask_to_give_way(sender_connection& connection) {
  connection.give_way.store(true, std::memory_order_relaxed);
  // Ends a reply that brings nothing, a connect or a handshake that gets no answer,
  // and a connect about to begin.
  connection.socket.cut();
}

void forget_give_way(sender_connection& connection) {
  connection.give_way.store(false, std::memory_order_relaxed);
  connection.socket.clear_cut();
}

void send_download_progress(const zelk_output& d, const std::string& filepath) {
  platform::to_native(json::dump(progress_event(d, "update_bytes_transferred", filepath)));
}

void send_download_error(const zelk_output& d, const std::string& error) {
  platform::to_native(json::dump(
      Json{{"action", "download_error"}, {"chat_id", d.download_id}, {"device", d.sender_id}, {"error", error},
           {"file_id", d.file_id}}));
}

void set_download_status(const std::string& file_id, const std::string& download_id, const std::string& status) {
  try {
    database::change_status_file_to_receive(file_id, download_id, status);
  } catch (const std::exception& e) {
    std::cout << "cannot store status " << status << " of " << file_id << ": " << e.what() << std::endl;
  }
}

void process_download_task(zelk_output& d, sender_connection& connection, const download_steering& steering,
                           const std::string& file_id, const std::string& download_id) {
  const std::uint64_t start = milliseconds_since_epoch();

  Json record;
  try {
    record = database::get_file_to_receive(file_id);
  } catch (const std::exception& e) {
    std::cout << "cannot read file to receive " << file_id << ": " << e.what() << std::endl;
  }
  std::cout << "processing download " << json::dump(record) << '\n';
  const std::string name = json::get_string(record, "filename");
  // Every path made from the name must be acceptable before any is used.
  const std::string destination = received_file_path(name);
  const std::string temp_name = download_temp_name(name, file_id);
  if (destination.empty() || received_temp_path(temp_name).empty()) {
    std::cout << "refusing file name " << name << std::endl;
    d.finished = true;
    set_download_status(file_id, download_id, "error");
    return;
  }

  d.file_id = file_id;
  d.download_id = download_id;
  d.filename = name;
  d.sender_id = json::get_string(record, "sender");
  d.sender_address = sessions::device_ip(d.sender_id);
  d.filesize = string_utils::to_u64(json::get_string(record, "filesize"));
  d.finished = false;

  std::uint64_t existing = 0;
  const destination_kind kind = destination_at(destination, existing);
  d.bytes_transferred = 0;
  try {
    d.other_files = database::recent_info_of_other_files_in_download(download_id, file_id, kProgressInterval);
  } catch (const std::exception& e) {
    std::cout << "cannot read the other files of " << download_id << ": " << e.what() << std::endl;
  }
  d.last_progress_time = 0;
  d.last_flush_time = start;

  if (kind == destination_kind::other) {
    // A folder, link or device at the name is left as it is.
    std::cout << destination << " is not a regular file" << std::endl;
    d.error = download_error_text::not_a_regular_file;
    d.finished = true;
    return;
  }
  // Received already only when this device put this very file there and it is still
  // whole: a file of the same name and size may be anyone's, and says nothing. The
  // place is recorded just before the rename into it, so while this file's temporary
  // file is still there the rename did not happen, and the file there is not this one.
  const std::string received = json::get_string(record, "received_path");
  std::uint64_t received_size = 0, temp_size = 0;
  if (!received.empty() && is_numbered_received_path(received, destination) &&
      destination_at(received, received_size) == destination_kind::regular && received_size == d.filesize &&
      destination_at(received_temp_path(temp_name), temp_size) == destination_kind::missing) {
    d.already_received = true;
    d.set_final_path(received);
    d.bytes_transferred = received_size;
    record_received(file_id, received);
    steering.wake_delivery();
    store_received_count(d);
    send_download_progress(d, received);
    platform::to_native(json::dump(progress_event(d, "download_completed", received)));
    d.finished = true;
    return;
  }
  if (d.sender_address.empty()) {
    d.error = download_sender_away;
    d.finished = true;
    return;
  }
  if (!d.open_temp_file(temp_name)) {
    send_download_error(d, d.error);
    d.finished = true;
    return;
  }
  std::uint64_t offset = static_cast<std::uint64_t>(platform::file_size(d.temp_path));
  if (offset > d.filesize) {
    d.delete_temp_file();
    if (!d.open_temp_file(temp_name)) {
      send_download_error(d, d.error);
      d.finished = true;
      return;
    }
    offset = static_cast<std::uint64_t>(platform::file_size(d.temp_path));
  }
  d.bytes_transferred = offset;
  std::cout << "download of " << name << " prepared in " << milliseconds_since_epoch() - start << " ms, from "
            << offset << '\n';
  transfer(d, connection, steering, offset);
}

}  // namespace quorlin
