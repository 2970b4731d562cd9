#include "net/file_serving.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include "foundation/quitting.h"
#include "foundation/text.h"
#include "foundation/time_random.h"
#include "net/connection_watch.h"
#include "net/http_server.h"
#include "net/peer_address.h"
#include "net/ping_back.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/transfer_progress.h"
#include "store/uploads.h"

namespace quorlin {

namespace {

constexpr std::uint64_t progress_event_interval_ms = 2000;
constexpr std::uint64_t store_write_interval_ms = 30000;

// The upload whose serving is to stop, or "". Leaf lock: nothing else is locked or
// called while it is held.
std::mutex& mutex_upload_id_to_break() {
  static std::mutex* m = new std::mutex;  // served connections may run while the process ends
  return *m;
}
std::string& upload_id_to_break() {
  static std::string* id = new std::string;
  return *id;
}

// The files being served now, by the upload each belongs to, and whether a stop
// has ended it: a stop ends every one of them, however many connections serve the
// upload. Guarded by mutex_upload_id_to_break.
struct served_file {
  std::string upload_id;
  bool stopped = false;
};
std::list<served_file>& served_files() {
  static auto* files = new std::list<served_file>;  // served connections may run while the process ends
  return *files;
}

// True when a stop ended this file, or when a stop recorded while nothing of its
// upload was served is waiting for it (the stop is then used up).
bool take_stop(std::list<served_file>::iterator file) {
  std::lock_guard<std::mutex> lock(mutex_upload_id_to_break());
  if (file->stopped) return true;
  if (upload_id_to_break().empty() || upload_id_to_break() != file->upload_id) return false;
  upload_id_to_break().clear();
  file->stopped = true;
  return true;
}

// The chunks are framed here and handed to the connection a few at a time: the
// library's own chunked writer copies each chunk three times into fresh strings, and
// polls the socket twice before every write, which cost the sender more than the
// encryption. Each chunk with its framing still fills one TLS record exactly.
constexpr std::size_t chunk_bytes = platform::zelk_input::buffer_size;
constexpr std::size_t chunk_head = 6;  // "3ff8\r\n", at most: a chunk is below 0x10000 bytes
constexpr std::size_t framed_chunk = chunk_head + chunk_bytes + 2;
constexpr std::size_t chunks_per_write = 4;
const char ending_chunk[] = "0\r\n\r\n";

// The chunks after those read by the route: called once the previous ones are
// written, so at most a few chunks wait ahead of the socket whatever the size of the file.
class file_stream {
 public:
  file_stream(std::unique_ptr<platform::zelk_input> source, int first_chunk, const SSL* ssl)
      : source_(std::move(source)),
        pending_(first_chunk),
        frames_(new char[chunks_per_write * framed_chunk]),
        ssl_(ssl) {
    if (source_->is_thumbnail) return;
    std::lock_guard<std::mutex> lock(mutex_upload_id_to_break());
    served_ = served_files().insert(served_files().end(), served_file{source_->chat_id});
  }
  ~file_stream() {
    if (source_->is_thumbnail) return;
    std::lock_guard<std::mutex> lock(mutex_upload_id_to_break());
    served_files().erase(served_);
  }
  file_stream(const file_stream&) = delete;
  file_stream& operator=(const file_stream&) = delete;

  bool next(httplib::DataSink& sink) {
    platform::zelk_input& in = *source_;
    if (pending_ > 0) {
      // Alone, so that the first report below follows the first chunk out.
      const auto count = static_cast<std::size_t>(pending_);
      pending_ = 0;
      std::memcpy(frames_.get() + chunk_head, in.buffer, count);
      return write(sink, frames_.get(), frame(0, count));
    }
    if (quitting()) return false;  // the receiver resumes from what it holds
    if (!in.is_thumbnail && take_stop(served_)) {
      std::cout << "upload " << in.chat_id << " stopped while serving " << in.file_id << std::endl;
      in.finished = true;
      tell_stopped(in);
      return false;  // cut at once, no ending chunk: the receiver sees an unfinished file
    }
    // Only while more follows: the end is stored and told below.
    if (!in.is_thumbnail) report_progress(in);
    std::size_t framed = 0;
    bool at_end = false;
    while (framed + framed_chunk <= chunks_per_write * framed_chunk) {
      char* data = frames_.get() + framed + chunk_head;
      const int count = in.read_bytes(data, static_cast<int>(chunk_bytes));
      if (count < 0) {
        // Ending the body normally would pass a short file off as a whole one.
        std::cout << "reading " << in.fileurl << " failed while serving it" << std::endl;
        in.finished = true;
        return false;
      }
      if (count == 0) {
        at_end = true;
        break;
      }
      if (!in.is_thumbnail) in.bytes_transferred += static_cast<std::uint64_t>(count);
      framed = frame(framed, static_cast<std::size_t>(count));
    }
    if (framed > 0 && !write(sink, frames_.get(), framed)) return false;
    if (!at_end) return true;
    in.finished = true;
    // The final count is in the store before the receiver sees the end.
    if (!in.is_thumbnail) {
      store_count(in);
      push_progress(in);
    }
    if (!write(sink, ending_chunk, sizeof ending_chunk - 1)) return false;
    sink.done();
    return true;
  }

 private:
  // Each piece must be taken by the caller in time (connection_watch): one that reads
  // a byte now and then holds no server thread for as long as the file lasts.
  bool write(httplib::DataSink& sink, const char* data, std::size_t size) {
    connection_watch::reply_writing(ssl_);
    const bool written = sink.write(data, size);
    connection_watch::reply_written(ssl_, written ? size : 0);
    return written;
  }

  // Frames the count bytes read at at + chunk_head; returns where the next chunk goes.
  std::size_t frame(std::size_t at, std::size_t count) {
    char* chunk = frames_.get() + at;
    char head[chunk_head + 1];
    const int head_length = std::snprintf(head, sizeof head, "%zx\r\n", count);
    const auto length = static_cast<std::size_t>(head_length);
    // A short chunk, the last of a file, has a shorter head: its bytes move up to it.
    if (length < chunk_head) std::memmove(chunk + length, chunk + chunk_head, count);
    std::memcpy(chunk, head, length);
    std::memcpy(chunk + length + count, "\r\n", 2);
    return at + length + count + 2;
  }

  static void push_progress(const platform::zelk_input& in) {
    push_upload_progress(in.chat_id, in.file_id, in.receiver, in.fileurl, in.other_files, in.bytes_transferred,
                         in.filesize);
  }

  // The count is only the sender's view of the transfer (the receiver keeps its own),
  // so a busy or failing store must not end the stream.
  static void store_count(const platform::zelk_input& in) {
    try {
      database::update_bytes_transferred_file_to_send(in.file_id, in.bytes_transferred);
    } catch (const std::exception& error) {
      std::cout << "could not store the progress of " << in.file_id << ": " << error.what() << std::endl;
    }
  }

  // The store keeps how far the file came and that it was stopped, so that the page
  // shows it stopped, now and after a reload, until it moves again.
  static void tell_stopped(const platform::zelk_input& in) {
    try {
      database::mark_file_to_send_stopped(in.file_id, in.bytes_transferred);
    } catch (const std::exception& error) {
      std::cout << "could not store the stop of " << in.file_id << ": " << error.what() << std::endl;
    }
    platform::to_native(json::dump(Json{{"action", "upload_stopped"},
                                        {"bytes_transferred", std::to_string(in.bytes_transferred)},
                                        {"chat_id", in.chat_id},
                                        {"device", in.receiver},
                                        {"file_id", in.file_id},
                                        {"total_bytes", std::to_string(in.filesize)}}));
  }

  // The first call writes the store and tells the page; then the page hears at most
  // every 2 s, and the store only after a stall.
  static void report_progress(platform::zelk_input& in) {
    const std::uint64_t now = milliseconds_since_epoch();
    if (now - in.last_progress_time > store_write_interval_ms) store_count(in);
    if (now - in.last_progress_time > progress_event_interval_ms) {
      in.last_progress_time = now;
      push_progress(in);
    }
  }

  std::unique_ptr<platform::zelk_input> source_;
  std::list<served_file>::iterator served_;  // a file's, not a thumbnail's
  int pending_;  // bytes of the first chunk, read by the route into the source's buffer, not yet sent
  std::unique_ptr<char[]> frames_;  // chunks_per_write framed chunks
  const SSL* ssl_;                  // the connection's, for its watch; null on the local server
};

void stream_reply(httplib::Response& res, std::unique_ptr<platform::zelk_input> source, int first_chunk,
                  const SSL* ssl = nullptr) {
  auto stream = std::make_shared<file_stream>(std::move(source), first_chunk, ssl);
  res.status = 200;
  res.set_content_provider("", [stream](std::size_t, httplib::DataSink& sink) { return stream->next(sink); });
  // Chunked as ever, framed by the stream itself: the receiver learns the end from the
  // ending chunk, and the connection stays open for its next request unless it asked
  // otherwise.
  res.set_header("Transfer-Encoding", "chunked");
}

}  // namespace

standard_file_input::~standard_file_input() {
  if (file) std::fclose(file);
}

bool standard_file_input::open_from_source(const std::string& path) {
  if (file) std::fclose(file);
  file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  // Each chunk is read straight into its place in one system call; through the
  // stream's own small buffer it took two, and a copy.
  std::setvbuf(file, nullptr, _IONBF, 0);
  return true;
}

bool standard_file_input::open_thumbnail_from_source(const std::string& path) {
  return open_from_source(platform::create_thumbnail(path));
}

bool standard_file_input::offset_to_position(std::uint64_t offset) {
  if (!file || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int standard_file_input::read_bytes(char* destination, int length) {
  if (!file || length <= 0) return 0;
  const std::size_t count = std::fread(destination, 1, static_cast<std::size_t>(length), file);
  if (count == 0 && std::ferror(file)) return -1;
  return static_cast<int>(count);
}

void preprocess_upload_request(const std::string& caller, const SSL* ssl, const std::string& body,
                               httplib::Response& res) {
  const Json request = json::parse(body);
  if (request.is_null()) return send_reply(res, 404, "");
  const std::string& file_id = json::get_string(request, "file_id");
  const std::string& chat_id = json::get_string(request, "chat_id");
  const std::uint64_t offset = string_utils::to_u64(json::get_string(request, "offset"));

  const Json file = database::get_file_to_send(file_id);
  // A file goes only to whoever names the upload that offered it.
  if (file.is_null() || chat_id.empty() || json::get_string(file, "upload_id") != chat_id) {
    std::cout << "no file " << file_id << " in upload " << chat_id << " to serve" << std::endl;
    return send_reply(res, 404, "");
  }
  // And only to the device it was offered to, at the address where that device
  // showed its certificate: the ids travel in offers and notices, and whoever learns
  // them is not that device. This device's own callers are trusted as elsewhere.
  const std::string& receiver = json::get_string(file, "receiver");
  if (!is_loopback_address(caller) && !ping_back::confirmed(receiver, caller)) {
    std::cout << "file " << file_id << " not served to " << caller << ": not its receiver " << receiver << std::endl;
    return send_reply(res, 404, "");
  }

  auto source = std::make_unique<standard_file_input>();
  source->fileurl = json::get_string(file, "fileurl");
  if (!source->open_from_source(source->fileurl)) {
    std::cout << "cannot open " << source->fileurl << " to serve it" << std::endl;
    return send_reply(res, 404, "");
  }
  if (!source->offset_to_position(offset)) return send_reply(res, 404, "");
  const int count = source->read_bytes(source->buffer, platform::zelk_input::buffer_size);
  if (count < 0) return send_reply(res, 404, "");
  if (count == 0) return send_reply(res, 200, "");

  source->other_files =
      database::recent_info_of_other_files_in_upload(chat_id, file_id, progress_event_interval_ms);
  source->filesize = string_utils::to_u64(json::get_string(file, "filesize"));
  source->receiver = receiver;
  source->chat_id = chat_id;
  source->file_id = file_id;
  source->bytes_transferred = offset + static_cast<std::uint64_t>(count);
  stream_reply(res, std::move(source), count, ssl);
}

void preprocess_thumbnail_request(const std::string& caller, const std::string& rest, httplib::Response& res) {
  // Pictures of this device's files are for its own page, not for whoever asks.
  if (!is_loopback_address(caller)) return send_reply(res, 404, "");
  const std::vector<std::string> segments = string_utils::split(rest, "/");
  if (segments.size() < 2) return send_reply(res, 404, "");
  const std::string& kind = segments[0];
  const std::string& file_id = segments[1];

  std::string path;
  if (kind == "download") path = json::get_string(database::get_file_to_receive(file_id), "fileurl");
  if (kind == "upload") path = json::get_string(database::get_file_to_send(file_id), "fileurl");
  if (path.empty()) return send_reply(res, 404, "");

  auto source = std::make_unique<standard_file_input>();
  if (!source->open_thumbnail_from_source(path) || !source->offset_to_position(0)) return send_reply(res, 404, "");
  source->file_id = file_id;
  source->is_thumbnail = true;
  const int count = source->read_bytes(source->buffer, platform::zelk_input::buffer_size);
  if (count <= 0) return send_reply(res, 404, "");
  stream_reply(res, std::move(source), count);
}

void break_upload(const std::string& upload_id) {
  std::lock_guard<std::mutex> lock(mutex_upload_id_to_break());
  bool serving = false;
  for (served_file& file : served_files()) {
    if (upload_id.empty() || file.upload_id != upload_id) continue;
    file.stopped = true;
    serving = true;
  }
  // A stop that finds nothing of the upload served waits for its next file.
  upload_id_to_break() = serving ? "" : upload_id;
}

void push_upload_progress(const std::string& chat_id, const std::string& file_id, const std::string& receiver,
                          const std::string& fileurl, const Json& other_files, std::uint64_t bytes_transferred,
                          std::uint64_t total_bytes) {
  platform::to_native(json::dump(Json{{"action", "update_bytes_transferred"},
                                      {"bytes_transferred", std::to_string(bytes_transferred)},
                                      {"chat_id", chat_id},
                                      {"device", receiver},
                                      {"file_id", file_id},
                                      {"filepath", fileurl},
                                      {"other_files", other_files},
                                      {"total_bytes", std::to_string(total_bytes)}}));
}

}  // namespace quorlin
