#include "net/file_serving.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QImage>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"
#include "platform/platform.h"
#include "chunked_exchange.h"
#include "engine/certificate.h"
#include "net/connection_watch.h"
#include "net/http_server.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/store_fixture.h"
#include "store/transfer_progress.h"
#include "store/uploads.h"
#include "net_test_support.h"
#include "support/page_events.h"
#include "support/peer_fixture.h"
#include "support/test_files.h"

namespace {

namespace json = quorlin::json;
namespace database = quorlin::database;
using quorlin::Json;
using peer_test::kPeer;
using store_test::rows;
using store_test::single;
using test_support::page_events;
using testing_support::chunked_exchange;
using testing_support::RawReply;

const std::string kUploadA = std::string(63, 'a') + "a";
const std::string kUploadB = std::string(63, 'b') + "b";
const std::size_t kChunk = quorlin::platform::zelk_input::buffer_size;
const std::size_t kSizeA = 2 * kChunk + 7232;

using test_support::read_file;

std::string random_bytes(std::size_t count) {
  std::mt19937 generator(7);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string download_body(const std::string& chat_id, const std::string& file_id, const Json& offset) {
  return json::dump(Json{{"chat_id", chat_id}, {"file_id", file_id}, {"offset", offset}});
}

// A "/download/v1" request for the whole file through client, whose receive buffer
// is made small: the server is still serving a large file while the caller reads it.
template <typename Client>
httplib::Request whole_file_request(Client& client, const std::string& upload, const std::string& file_id) {
  client.set_socket_options([](int sock) {
    const int small = 64 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  });
  httplib::Request request;
  request.method = "POST";
  request.path = "/download/v1";
  request.body = download_body(upload, file_id, "0");
  return request;
}

// The device's servers on ports of their own, for the whole program: they end only
// when the process quits. Requests go to the local one, whose callers are loopback,
// unless they must cross the peer server's TLS.
const quorlin::server_endpoints& servers() {
  static const auto* endpoints = [] {
    quorlin::create_certificate();
    quorlin::server_endpoints where;
    where.peer_host = "::ffff:127.0.0.1";
    where.peer_port = testing_support::free_port();
    where.local_port = testing_support::free_port();
    quorlin::start_https_server(where);
    EXPECT_TRUE(testing_support::wait_for_listener(where.local_port));
    // The peer server reads its identity from the test's folder as it starts: it must
    // have done so before a short run ends and the folder goes.
    EXPECT_TRUE(testing_support::wait_for_listener(where.peer_port));
    return new quorlin::server_endpoints(where);
  }();
  return *endpoints;
}

int local_server() { return servers().local_port; }

RawReply exchange(const std::string& method, const std::string& path, const std::string& body = "") {
  return chunked_exchange(local_server(), method, path, body);
}

// Upload A: a file of random bytes, two whole chunks and a part. Upload B: a picture.
class FileServingTest : public peer_test::PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    folder = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/served/";
    std::filesystem::create_directories(folder);
    contents_a = random_bytes(kSizeA);
    std::ofstream(folder + "a.bin", std::ios::binary) << contents_a;
    QImage image(600, 300, QImage::Format_RGB32);
    std::mt19937 generator(3);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, generator() & 0xffffff);
    ASSERT_TRUE(image.save(QString::fromStdString(folder + "b.png")));
    const std::string size_b = std::to_string(std::filesystem::file_size(folder + "b.png"));
    ASSERT_GT(std::stoul(size_b), 2 * kChunk);

    const std::string self = quorlin::settings::get_deviceid();
    database::create_upload("", kUploadA, self, kPeer,
                            {file("fa", "a.bin", std::to_string(kSizeA)), file("gone", "gone.bin", "10")});
    database::create_upload("", kUploadB, self, kPeer, {file("fb", "b.png", size_b)});
    database::create_download("", "dl", kPeer, self, {file("rb", "b.png", size_b)});
    quorlin::platform::clear_recorded_native_events();
    quorlin::break_upload("");
  }

  Json file(const std::string& id, const std::string& name, const std::string& size) {
    return Json{{"filename", name}, {"filesize", size}, {"fileurl", folder + name}, {"id", id}};
  }

  RawReply download(const std::string& body) { return exchange("POST", "/download/v1", body); }

  // The request for a file of these contents, stored as the one file of upload.
  httplib::Request large_file_request(const std::string& contents, const std::string& upload,
                                      const std::string& file_id) {
    std::ofstream(folder + file_id + ".bin", std::ios::binary) << contents;
    database::create_upload("", upload, quorlin::settings::get_deviceid(), kPeer,
                            {file(file_id, file_id + ".bin", std::to_string(contents.size()))});
    httplib::Request request;
    request.method = "POST";
    request.path = "/download/v1";
    request.body = download_body(upload, file_id, "0");
    return request;
  }

  // A client of the peer server, a loopback caller, whose socket takes in at most
  // about window bytes at a time.
  static std::unique_ptr<httplib::SSLClient> peer_client_with_window(int window) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", servers().peer_port);
    client->enable_server_certificate_verification(false);
    client->set_read_timeout(30);
    client->set_socket_options([window](int sock) { setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &window, sizeof window); });
    return client;
  }

  std::string folder;
  std::string contents_a;
};

void expect_chunked_in_whole_chunks(const RawReply& reply) {
  EXPECT_EQ(reply.headers.at("transfer-encoding"), "chunked");
  EXPECT_EQ(reply.headers.at("access-control-allow-origin"), "*");
  for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
    if (i + 1 < reply.chunks.size()) {
      EXPECT_EQ(reply.chunks[i], kChunk);
    } else {
      EXPECT_LE(reply.chunks[i], kChunk);
    }
  }
}

TEST_F(FileServingTest, AFileIsStreamedFromTheRequestedOffsetToItsEnd) {
  struct Case {
    const char* what;
    Json offset;
    std::size_t from;
  } cases[] = {
      {"start", "0", 0},
      {"after one chunk", std::to_string(kChunk), kChunk},
      {"mid-chunk", "20000", 20000},
      {"last byte", std::to_string(kSizeA - 1), kSizeA - 1},
      {"at the end", std::to_string(kSizeA), kSizeA},
      {"past the end", "99999999", kSizeA},
      {"not a number", "abc", 0},
      {"a JSON number", 20000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply reply = download(download_body(kUploadA, "fa", c.offset));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.ended);
    EXPECT_TRUE(reply.body == contents_a.substr(c.from)) << reply.body.size() << " bytes";
    expect_chunked_in_whole_chunks(reply);
  }
}

// Sizes around the points where the sender hands several chunks at once to the
// connection: each file arrives whole in whole chunks, and all of them over one
// connection, which each reply leaves ready for the next request.
TEST_F(FileServingTest, FilesOfSizesAroundTheWritesArriveWholeOverOneConnection) {
  struct Case {
    const char* what;
    std::size_t size;
  } cases[] = {
      {"one byte", 1},
      {"one chunk exactly", kChunk},
      {"one chunk and a byte", kChunk + 1},
      {"five chunks exactly", 5 * kChunk},
      {"five chunks and a byte", 5 * kChunk + 1},
      {"nine chunks and a part", 9 * kChunk + 4093},
      {"twenty chunks exactly", 20 * kChunk},
  };
  const std::string upload = std::string(64, 'd');
  std::vector<Json> files;
  for (const Case& c : cases) {
    const std::string name = "sized-" + std::to_string(c.size);
    std::ofstream(folder + name, std::ios::binary) << random_bytes(c.size);
    files.push_back(file(name, name, std::to_string(c.size)));
  }
  database::create_upload("", upload, quorlin::settings::get_deviceid(), kPeer, files);

  testing_support::RawConnection connection(local_server());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "sized-" + std::to_string(c.size);
    const RawReply reply = connection.exchange("POST", "/download/v1", download_body(upload, name, "0"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.count("connection"), 0u);
    EXPECT_TRUE(reply.ended);
    EXPECT_TRUE(reply.body == random_bytes(c.size)) << reply.body.size() << " bytes";
    EXPECT_EQ(reply.chunks.size(), (c.size + kChunk - 1) / kChunk);
    expect_chunked_in_whole_chunks(reply);
    EXPECT_EQ(single("select bytes_transferred from files_to_send where id = '" + name + "'"),
              std::to_string(c.size));
  }
}

TEST_F(FileServingTest, TheSenderSeesProgressAndTheStoreKeepsTheFullCount) {
  const RawReply reply = download(download_body(kUploadA, "fa", "100"));
  ASSERT_TRUE(reply.ended);
  EXPECT_EQ(single("select bytes_transferred from files_to_send where id = 'fa'"), std::to_string(kSizeA));

  const std::vector<Json> events = page_events("update_bytes_transferred");
  ASSERT_GE(events.size(), 2u);
  const Json other = database::info_of_other_files_in_upload(kUploadA, "fa");
  auto expected = [&](std::size_t bytes) {
    return json::dump(Json{{"action", "update_bytes_transferred"},
                           {"bytes_transferred", std::to_string(bytes)},
                           {"chat_id", kUploadA},
                           {"device", kPeer},
                           {"file_id", "fa"},
                           {"filepath", folder + "a.bin"},
                           {"other_files", other},
                           {"total_bytes", std::to_string(kSizeA)}});
  };
  // The first once the first chunk is out, the last at the end.
  EXPECT_EQ(json::dump(events.front()), expected(100 + kChunk));
  EXPECT_EQ(json::dump(events.back()), expected(kSizeA));
}

TEST_F(FileServingTest, RequestsThatDoNotNameAServableFileOfTheirUploadGetAnEmpty404) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "{file_id"},
      {"empty", ""},
      {"unknown file", download_body(kUploadA, "nope", "0")},
      {"another upload's id", download_body(kUploadB, "fa", "0")},
      {"no upload id", download_body("", "fa", "0")},
      {"file gone from disk", download_body(kUploadA, "gone", "0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply reply = download(c.body);
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_TRUE(page_events("update_bytes_transferred").empty());
  EXPECT_EQ(single("select bytes_transferred from files_to_send where id = 'fa'"), "0");
}

// The cut file keeps its count, and that it was stopped, in the store, and the page
// hears of it; served again, it is no longer stopped.
TEST_F(FileServingTest, AStopCutsTheNextFileServedForThatUploadOnlyAndTellsIt) {
  quorlin::break_upload(kUploadB);
  // Another upload and a picture of the stopped one are served whole.
  EXPECT_TRUE(download(download_body(kUploadA, "fa", "0")).ended);
  EXPECT_TRUE(exchange("GET", "/thumbnail/v1/upload/fb").ended);
  EXPECT_TRUE(page_events("upload_stopped").empty());

  const std::string contents_b = read_file(folder + "b.png");
  const RawReply cut = download(download_body(kUploadB, "fb", "0"));
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.ended);
  EXPECT_TRUE(contents_b.compare(0, cut.body.size(), cut.body) == 0);
  EXPECT_LT(cut.body.size(), contents_b.size());
  // What went out before the cut: the first chunk.
  const std::string went = std::to_string(kChunk);
  EXPECT_EQ(rows("select id, bytes_transferred, status from files_to_send where status <> '' or id = 'fb'"),
            (std::vector<std::vector<std::string>>{{"fb", went, "stopped"}}));
  const std::vector<Json> told = page_events("upload_stopped");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(json::dump(told[0]), json::dump(Json{{"action", "upload_stopped"},
                                                 {"bytes_transferred", went},
                                                 {"chat_id", kUploadB},
                                                 {"device", kPeer},
                                                 {"file_id", "fb"},
                                                 {"total_bytes", std::to_string(contents_b.size())}}));

  // The stop was used up: the file is served whole again.
  const RawReply again = download(download_body(kUploadB, "fb", "0"));
  EXPECT_TRUE(again.ended);
  EXPECT_TRUE(again.body == contents_b);
  EXPECT_EQ(rows("select bytes_transferred, status from files_to_send where id = 'fb'"),
            (std::vector<std::vector<std::string>>{{std::to_string(contents_b.size()), ""}}));
  EXPECT_EQ(page_events("upload_stopped").size(), 1u);
}

// A receiver fetches files of one upload on connections of their own at once: a stop
// ends every one of them, and only them; nothing of it is left to cut a later file.
TEST_F(FileServingTest, AStopEndsEveryFileOfTheUploadBeingServed) {
  // More than the sockets of both ends hold, so each reply is still being served.
  const std::string contents = random_bytes(16 * 1024 * 1024);
  const std::string stopped = std::string(64, 'd'), other = std::string(64, 'e');
  const std::string self = quorlin::settings::get_deviceid();
  for (const std::string name : {"one.bin", "two.bin", "other.bin"}) {
    std::ofstream(folder + name, std::ios::binary) << contents;
  }
  const std::string size = std::to_string(contents.size());
  database::create_upload("", stopped, self, kPeer, {file("s1", "one.bin", size), file("s2", "two.bin", size)});
  database::create_upload("", other, self, kPeer, {file("o1", "other.bin", size)});

  struct Reader {
    std::string upload, file_id;
    std::size_t received = 0;
    bool whole = false;
  };
  std::vector<Reader> readers = {{stopped, "s1"}, {stopped, "s2"}, {other, "o1"}};
  std::mutex lock;
  std::condition_variable changed;
  int reading = 0;
  bool stop_sent = false;
  std::vector<std::thread> threads;
  for (Reader& reader : readers) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", local_server());
      client.set_read_timeout(20);
      httplib::Request request = whole_file_request(client, reader.upload, reader.file_id);
      request.content_receiver = [&](const char*, size_t length, uint64_t, uint64_t) {
        if (reader.received == 0) {
          // Every reply has begun before the stop; each goes on only once it is sent.
          std::unique_lock<std::mutex> hold(lock);
          ++reading;
          changed.notify_all();
          changed.wait_for(hold, std::chrono::seconds(20), [&] { return stop_sent; });
        }
        reader.received += length;
        return true;
      };
      httplib::Response reply;
      httplib::Error error = httplib::Error::Success;
      reader.whole = client.send(request, reply, error) && reply.status == 200;
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(20), [&] { return reading == 3; }));
  }
  quorlin::break_upload(stopped);
  {
    std::lock_guard<std::mutex> hold(lock);
    stop_sent = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();

  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.file_id);
    const bool cut = reader.upload == stopped;
    EXPECT_EQ(reader.whole, !cut);
    if (cut) {
      EXPECT_LT(reader.received, contents.size());
    } else {
      EXPECT_EQ(reader.received, contents.size());
    }
  }
  // The stop was spent on the files it found: the next request is served whole.
  const RawReply again = download(download_body(stopped, "s1", std::to_string(contents.size() - 5000)));
  EXPECT_TRUE(again.ended);
  EXPECT_EQ(again.body.size(), 5000u);
}

// A file reply runs as long as the peer reads it, however short the time its request
// had: a large file read slowly over the peer server arrives whole.
TEST_F(FileServingTest, AFileReadSlowlyOverThePeerServerArrivesWhole) {
  quorlin::connection_watch::set_head_limit(std::chrono::seconds(1));
  // More than the sockets of both ends hold, so the server writes until the reader is done.
  const std::string contents = random_bytes(16 * 1024 * 1024);
  const std::string upload = std::string(64, 'c');
  httplib::Request request = large_file_request(contents, upload, "fl");
  auto client = peer_client_with_window(64 * 1024);
  std::string received;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration reading{};
  request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
    const std::size_t pause_every = 512 * 1024;
    if ((received.size() + size) / pause_every > received.size() / pause_every) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    received.append(data, size);
    reading = std::chrono::steady_clock::now() - started;
    return true;
  };
  httplib::Response reply;
  httplib::Error error = httplib::Error::Success;
  const bool sent = client->send(request, reply, error);
  quorlin::connection_watch::set_head_limit(quorlin::connection_watch::default_head_limit);
  ASSERT_TRUE(sent) << httplib::to_string(error) << " after " << received.size() << " bytes";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(received.size(), contents.size());
  EXPECT_TRUE(received == contents);
  // The reply did outlast the request's time (the pauses alone take three seconds).
  EXPECT_GT(reading, std::chrono::seconds(1));
}

// A reader that takes almost nothing of a file's reply for long is cut, so that it
// holds no connection, nor its server thread, for as long as the file lasts.
TEST_F(FileServingTest, AReaderThatTakesAlmostNothingOfTheReplyIsCut) {
  struct StallLimit {
    StallLimit() { quorlin::connection_watch::set_reply_stall_limit(std::chrono::seconds(1)); }
    ~StallLimit() {
      quorlin::connection_watch::set_reply_stall_limit(quorlin::connection_watch::default_reply_stall_limit);
    }
  } short_limit;
  // Far more than the sockets of both ends hold.
  const std::string contents = random_bytes(8 * 1024 * 1024);
  httplib::Request request = large_file_request(contents, std::string(64, 'd'), "fs");
  auto client = peer_client_with_window(4 * 1024);
  std::size_t received = 0;
  bool gave_up = false;
  const auto started = std::chrono::steady_clock::now();
  request.content_receiver = [&](const char*, size_t size, uint64_t, uint64_t) {
    received += size;
    // About a kilobyte a second, after the first megabyte: a piece of the reply
    // then takes a minute to go.
    if (received > 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(size));
    gave_up = std::chrono::steady_clock::now() - started > std::chrono::seconds(40);
    return !gave_up;
  };
  httplib::Response reply;
  httplib::Error error = httplib::Error::Success;
  EXPECT_FALSE(client->send(request, reply, error));
  EXPECT_FALSE(gave_up) << "the server kept the reply going, " << received << " bytes in";
  EXPECT_LT(received, contents.size());
}

TEST_F(FileServingTest, ThumbnailsOfSentAndReceivedPicturesGoToLoopbackCallersOnly) {
  const std::string thumbnail = read_file(quorlin::platform::create_thumbnail(folder + "b.png"));
  ASSERT_FALSE(thumbnail.empty());
  for (const char* path : {"/thumbnail/v1/upload/fb", "/thumbnail/v1/download/rb", "/thumbnail/v1/upload/fb/more"}) {
    SCOPED_TRACE(path);
    const RawReply reply = exchange("GET", path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.ended);
    EXPECT_TRUE(reply.body == thumbnail);
  }
  for (const char* path : {"/thumbnail/v1/upload", "/thumbnail/v1/other/fb", "/thumbnail/v1/upload/nope",
                           "/thumbnail/v1/download/fb", "/thumbnail/v1/upload/fa"}) {
    SCOPED_TRACE(path);
    const RawReply reply = exchange("GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_TRUE(page_events("update_bytes_transferred").empty());

  for (const char* caller : {"10.0.0.5", "[fe80::1]", "192.168.1.20"}) {
    SCOPED_TRACE(caller);
    httplib::Response res;
    quorlin::preprocess_thumbnail_request(caller, "upload/fb", res);
    EXPECT_EQ(res.status, 404);
  }
}

}  // namespace
