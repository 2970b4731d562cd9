// The download engine driven turn by turn on the test's thread, against a sender
// played by a small HTTPS server on a loopback address.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "engine/certificate.h"
#include "engine/lifecycle.h"
#include "foundation/json.h"
#include "foundation/sha256.h"
#include "store/received_file_names.h"
#include "net/sessions.h"
#include "receive/engine.h"
#include "receive/temp_files.h"
#include "store/config.h"
#include "store/downloads.h"
#include "store/downloads_folder_fixture.h"
#include "support/page_events.h"
#include "support/peer_fixture.h"
#include "net/net_test_support.h"
#include "support/test_files.h"
#include "support/wait.h"

namespace {

using quorlin::Json;
using store_test::single;
using test_support::page_events;

// Loopback address of the sender in these tests; pins last as long as the process,
// so every test here presents the same certificate there.
const std::string kSenderAddress = "127.0.0.77";
const std::string kSender = peer_test::kPeer;

std::string pattern(size_t size, char salt = 0) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7 + salt) & 0xff);
  return bytes;
}

using test_support::read_file;
using test_support::repeated;

void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

const std::string& certificate_folder() {
  static const std::string folder = [] {
    const std::string dir = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/sender-identity/";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(quorlin::create_certificate_in(dir));
    return dir;
  }();
  return folder;
}

// Plays the sending device's "/download/v1": the file's bytes from the asked offset,
// in chunks of 16 KiB, with knobs for the ways a sender can misbehave. The server
// thread reads the knobs under the lock when a request comes; change them with set().
struct FakeSender {
  struct knobs {
    std::string content;
    std::map<std::string, std::string> files;  // content by file id, for ids other than content's
    int status = 200;
    std::string extra;                              // sent after the file's bytes
    std::function<void(size_t chunk)> after_chunk;  // runs on the server thread
    bool close_connections = false;                 // as older senders did after every file
    std::function<void(const std::string& file_id)> on_request;  // runs on the server thread
  };

  void set(const std::function<void(knobs&)>& change) {
    std::lock_guard<std::mutex> guard(lock);
    change(now);
  }
  std::string content() {
    std::lock_guard<std::mutex> guard(lock);
    return now.content;
  }
  size_t requests_seen() {
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
  }
  // How many connections the requests from the i-th on came over.
  size_t connections_since(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    std::set<int> seen(ports.begin() + static_cast<std::ptrdiff_t>(std::min(i, ports.size())), ports.end());
    return seen.size();
  }
  std::string offset_asked(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return i < requests.size() ? quorlin::json::get_string(requests[i], "offset") : "<none>";
  }
  size_t requests_for(const std::string& file_id) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const Json& request) {
      return quorlin::json::get_string(request, "file_id") == file_id;
    }));
  }

  // The reply for that file stops after its first chunk until it is released: the
  // receiver's lane stays busy with it meanwhile.
  void hold(const std::string& file_id) {
    std::lock_guard<std::mutex> guard(lock);
    held.insert(file_id);
  }
  void release(const std::string& file_id) {
    {
      std::lock_guard<std::mutex> guard(lock);
      held.erase(file_id);
    }
    released.notify_all();
  }
  // How many replies are stopped by a hold now.
  size_t holding() {
    std::lock_guard<std::mutex> guard(lock);
    return waiting_replies;
  }

  std::unique_ptr<httplib::Server> server() {
    auto srv = std::make_unique<httplib::SSLServer>((certificate_folder() + "cert.pem").c_str(),
                                                     (certificate_folder() + "key.pem").c_str());
    srv->set_keep_alive_max_count(100);  // as the device's own peer server
    srv->Post("/download/v1", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = quorlin::json::parse(req.body);
      knobs k;
      {
        std::lock_guard<std::mutex> guard(lock);
        requests.push_back(body);
        ports.push_back(req.remote_port);
        k = now;
      }
      if (k.on_request) k.on_request(quorlin::json::get_string(body, "file_id"));
      res.status = k.status;
      if (k.close_connections) res.set_header("Connection", "close");
      if (k.status != 200) return res.set_content("a page that is no file", "text/plain");
      const size_t offset = std::stoull(quorlin::json::get_string(body, "offset"));
      const auto own = k.files.find(quorlin::json::get_string(body, "file_id"));
      const std::string& content = own == k.files.end() ? k.content : own->second;
      const std::string bytes = (offset < content.size() ? content.substr(offset) : std::string()) + k.extra;
      const auto hook = k.after_chunk;
      const std::string file_id = quorlin::json::get_string(body, "file_id");
      res.set_chunked_content_provider("", [this, bytes, hook, file_id](size_t done, httplib::DataSink& sink) {
        if (done >= bytes.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(16384, bytes.size() - done);
        if (!sink.write(bytes.data() + done, n)) return false;
        if (hook) hook(done / 16384);
        if (done == 0) wait_while_held(file_id);
        return true;
      });
    });
    return srv;
  }

 private:
  void wait_while_held(const std::string& file_id) {
    std::unique_lock<std::mutex> guard(lock);
    if (!held.count(file_id)) return;
    ++waiting_replies;
    // Bounded, so that a fault fails the test instead of hanging it.
    released.wait_for(guard, std::chrono::seconds(60), [&] { return !held.count(file_id); });
    --waiting_replies;
  }

  std::mutex lock;
  std::condition_variable released;
  knobs now;
  std::vector<Json> requests;
  std::vector<int> ports;  // the caller's port of each request: one per connection
  std::set<std::string> held;
  size_t waiting_replies = 0;
};

// The engine's own passes, run on a thread of the test's as on the engine's thread,
// and counted; stopped and joined at the end of the test's scope, once its lanes are
// done (a fault fails the test through the holds' bound rather than hanging it).
class EngineThread {
 public:
  explicit EngineThread(quorlin::download_engine& engine) : engine_(engine), thread_([this] {
    while (!stop_) {
      engine_.pass();
      ++passes;
    }
    ended_ = true;
  }) {}
  ~EngineThread() {
    stop_ = true;
    // Woken until its pass ends: a turn in progress may clear one wake-up.
    test_support::wait_until([this] {
      engine_.resume_downloader();
      return ended_.load();
    });
    thread_.join();
  }
  std::atomic<int> passes{0};

 private:
  quorlin::download_engine& engine_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The delivery's wake-up that the test's engine was handed; set by a test before the
// engine runs.
void (*delivery_woken)() = nullptr;

quorlin::download_engine::options engine_options() {
  quorlin::download_engine::options options;
  options.wake_delivery = [] {
    if (delivery_woken) delivery_woken();
  };
  return options;
}

class DownloadEngine : public store_test::DownloadsFolderTest {
 protected:
  void SetUp() override {
    DownloadsFolderTest::SetUp();
    peer_test::clear_sessions();
    delivery_woken = nullptr;
    engine = std::make_shared<quorlin::download_engine>(engine_options());
    // The store wakes the engine that the core hands it, as when an offer is stored.
    quorlin::use_download_engine(engine);
  }
  void TearDown() override {
    // Without sessions nothing more starts; what runs is let finish and closed.
    peer_test::clear_sessions();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         engine->downloads_running() && !engine->ending() && std::chrono::steady_clock::now() < deadline;) {
      engine->wait_for_wanted_turn();
      engine->check_db_for_new_files_to_download();
    }
    EXPECT_TRUE(!engine->downloads_running() || engine->ending());
    quorlin::use_download_engine(nullptr);
    engine.reset();
    delivery_woken = nullptr;
    DownloadsFolderTest::TearDown();
  }

  // The test's own engine; its turns run on the test's thread (run_engine) or on an
  // EngineThread.
  std::shared_ptr<quorlin::download_engine> engine;

  void set_peer_port(int port) {
    quorlin::download_client_options client = engine->client_options();
    client.peer_port = port;
    engine->set_client_options(client);
  }
  void set_silence_limit(int seconds) {
    quorlin::download_client_options client = engine->client_options();
    client.silence_limit_seconds = seconds;
    engine->set_client_options(client);
  }

  void offer(const std::string& file_id, const std::string& name, uint64_t size,
             const std::string& download_id = "download-1") {
    quorlin::database::create_download(
        "", download_id, kSender, "me",
        {Json{{"id", file_id}, {"filename", name}, {"filesize", std::to_string(size)}, {"fileurl", ""}}});
  }

  void connect_sender(int port) {
    quorlin::sessions::register_session(kSender, kSenderAddress);
    set_peer_port(port);
  }

  // Runs engine turns until nothing is running and nothing more is queued, as the
  // engine's thread does: a turn, then a wait for a lane to be done.
  void run_engine() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         std::chrono::steady_clock::now() < deadline;) {
      engine->check_db_for_new_files_to_download();
      if (!engine->downloads_running() || engine->ending()) return;
      engine->wait_for_wanted_turn();
    }
    FAIL() << "the engine kept running";
  }

  // A temporary file as an earlier, interrupted download of file_id left it.
  void begin_temp_file(const std::string& file_id, const std::string& temp_name, const std::string& bytes) {
    quorlin::standard_file_output earlier;
    earlier.file_id = file_id;
    ASSERT_TRUE(earlier.open_temp_file(temp_name));
    ASSERT_EQ(earlier.write_temp_bytes(bytes.data(), static_cast<int32_t>(bytes.size())), bytes.size());
  }

  std::string status_of(const std::string& file_id) {
    return single("select status from files_to_receive where id = '" + file_id + "'");
  }
};

TEST_F(DownloadEngine, FilesOfEverySizeArriveWholeWithProgressAndCompletion) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  const std::vector<std::pair<std::string, size_t>> files = {
      {"empty.txt", 0}, {"one.bin", 1}, {"Holiday/ünï €.jpg", 16383}, {"a.b/c", 16385}, {"README", 100000},
  };
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    quorlin::platform::clear_recorded_native_events();
    const std::string content = pattern(size, static_cast<char>(name.size()));
    sender.set([&](FakeSender::knobs& k) { k.content = content; });
    offer("f-" + name, name, size);
    run_engine();
    EXPECT_EQ(read_file(at(name)), content);
    EXPECT_EQ(status_of("f-" + name), "complete");
    EXPECT_FALSE(exists(at(quorlin::download_temp_name(name, "f-" + name))));
    const auto completed = page_events("download_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(quorlin::json::get_string(completed[0], "filepath"), at(name));
    EXPECT_EQ(quorlin::json::get_string(completed[0], "device"), kSender);  // whose row the page ends
    const auto progress = page_events("update_bytes_transferred");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(quorlin::json::get_string(progress.back(), "bytes_transferred"), std::to_string(size));
    EXPECT_EQ(quorlin::json::get_string(progress.back(), "total_bytes"), std::to_string(size));
  }
}

// The page hears that every byte of a file is in only once the file stands whole at
// its place: until its batch is put in place it waits under its temporary name, where
// whatever the page offers for a complete file would find nothing. Each event is
// checked as it is told.
TEST_F(DownloadEngine, ThePageHearsAFileIsWholeOnlyOnceItStandsInPlace) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  const std::string content = pattern(5000, 9);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  std::vector<Json> files;
  std::map<std::string, std::string> names;
  for (int i = 0; i < 6; ++i) {
    const std::string id = "told" + std::to_string(i);
    names[id] = "Told/" + id + ".txt";
    files.push_back(Json{{"id", id}, {"filename", names[id]}, {"filesize", std::to_string(content.size())}, {"fileurl", ""}});
  }
  std::mutex lock;
  std::vector<std::string> told_early;
  std::map<std::string, int> told_whole, told_complete;
  quorlin::platform::install_native_sink([&](const std::string& text) {
    const Json event = quorlin::json::parse(text);
    const std::string action = quorlin::json::get_string(event, "action");
    const std::string id = quorlin::json::get_string(event, "file_id");
    const bool whole = action == "update_bytes_transferred" &&
                       quorlin::json::get_string(event, "bytes_transferred") == std::to_string(content.size());
    if (!whole && action != "download_completed") return;
    const bool in_place = read_file(at(names[id])) == content;
    std::lock_guard<std::mutex> guard(lock);
    if (!in_place) told_early.push_back(action + " " + id);
    ++(whole ? told_whole : told_complete)[id];
  });
  quorlin::database::create_download("", "told", kSender, "me", files);
  run_engine();
  quorlin::platform::install_native_sink(nullptr);
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(told_early, std::vector<std::string>{});
  for (const auto& [id, name] : names) {
    EXPECT_EQ(status_of(id), "complete") << name;
    EXPECT_EQ(told_whole[id], 1) << name;
    EXPECT_EQ(told_complete[id], 1) << name;
  }
}

// The files of an offer come over one connection when the sender keeps it open, and
// over one each when it closes it. A file is recorded complete only once it stands
// whole under its final name: checked after every turn of the engine.
TEST_F(DownloadEngine, AnOffersFilesShareAConnectionAndCountOnlyOnceInPlace) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  constexpr int kFiles = 12;
  const std::string content = pattern(3000, 5);
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "sender closes" : "sender keeps the connection");
    quorlin::platform::clear_recorded_native_events();
    sender.set([&](FakeSender::knobs& k) {
      k.content = content;
      k.close_connections = closing;
    });
    const size_t first_request = sender.requests_seen();
    const std::string download = closing ? "closing" : "keeping";
    std::vector<Json> files;
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = download + std::to_string(i);
      files.push_back(Json{{"id", id}, {"filename", "batch/" + id}, {"filesize", "3000"}, {"fileurl", ""}});
    }
    quorlin::database::create_download("", download, kSender, "me", files);

    int complete = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
         (complete < kFiles || engine->downloads_running()) && std::chrono::steady_clock::now() < deadline;
         engine->wait_for_wanted_turn()) {
      engine->check_db_for_new_files_to_download();
      complete = 0;
      for (const Json& file : files) {
        const std::string id = quorlin::json::get_string(file, "id");
        if (status_of(id) != "complete") continue;
        ++complete;
        EXPECT_EQ(read_file(at("batch/" + id)), content) << id << " complete before it was in place";
      }
    }
    EXPECT_EQ(complete, kFiles);
    EXPECT_EQ(page_events("download_completed").size(), static_cast<size_t>(kFiles));
    // The page counts the folder from the last progress event, its other files and its
    // own bytes: when every file stands whole, that is the whole folder.
    const auto progress = page_events("update_bytes_transferred");
    ASSERT_FALSE(progress.empty());
    const Json& others = quorlin::json::member(progress.back(), "other_files");
    EXPECT_EQ(std::stoull(quorlin::json::get_string(others, "bytes_transferred")) +
                  std::stoull(quorlin::json::get_string(progress.back(), "bytes_transferred")),
              kFiles * content.size());
    EXPECT_EQ(quorlin::json::get_string(others, "size_of_files"), std::to_string(kFiles * content.size()));
    EXPECT_EQ(sender.requests_seen() - first_request, static_cast<size_t>(kFiles));
    // One kept connection a lane.
    EXPECT_EQ(sender.connections_since(first_request), closing ? static_cast<size_t>(kFiles) : quorlin::download_lanes);
  }
}

// A full batch is made durable beside the engine while it fetches the next files:
// still no file counts as complete before it stands whole in place, and every one
// does once the engine has nothing more to fetch.
TEST_F(DownloadEngine, AFullBatchIsCommittedBesideTheNextFilesAndOnlyOnceInPlace) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  constexpr int kFiles = 40;  // more than one batch by bytes
  const std::string content = pattern(1024 * 1024 - 7, 3);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  std::vector<Json> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = "big" + std::to_string(i);
    files.push_back(Json{{"id", id}, {"filename", "big/" + id}, {"filesize", std::to_string(content.size())}, {"fileurl", ""}});
  }
  quorlin::database::create_download("", "big", kSender, "me", files);
  std::set<std::string> seen_complete;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       (seen_complete.size() < kFiles || engine->downloads_running()) && std::chrono::steady_clock::now() < deadline;
       engine->wait_for_wanted_turn()) {
    engine->check_db_for_new_files_to_download();
    for (const Json& file : files) {
      const std::string id = quorlin::json::get_string(file, "id");
      if (seen_complete.count(id) || status_of(id) != "complete") continue;
      seen_complete.insert(id);
      EXPECT_EQ(read_file(at("big/" + id)), content) << id << " complete before it was in place";
    }
  }
  EXPECT_EQ(seen_complete.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(page_events("download_completed").size(), static_cast<size_t>(kFiles));
}

// A sender offers again what it got no reply for, at any point of the download:
// files running, arrived and waiting for their batch, complete. No file moves back:
// each is fetched once and completes once, and the engine never stops with files
// left queued (it would wait for its re-arm).
TEST_F(DownloadEngine, ARepeatedOfferNeverMovesAFileBackwards) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  constexpr int kFiles = 30;
  const std::string content = pattern(3000, 8);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  std::vector<Json> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string id = "again" + std::to_string(i);
    files.push_back(Json{{"id", id}, {"filename", "again/" + id}, {"filesize", "3000"}, {"fileurl", ""}});
  }
  quorlin::database::create_download("", "again", kSender, "me", files);
  std::set<std::string> statuses_offered_again;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < deadline;) {
    engine->check_db_for_new_files_to_download();
    if (!engine->downloads_running()) break;
    for (const Json& file : files) statuses_offered_again.insert(status_of(quorlin::json::get_string(file, "id")));
    quorlin::database::create_download("", "again", kSender, "me", files);
    engine->wait_for_wanted_turn();
  }
  EXPECT_FALSE(engine->downloads_running());
  EXPECT_TRUE(statuses_offered_again.count("arrived"));
  // And once every file is complete.
  quorlin::database::create_download("", "again", kSender, "me", files);
  run_engine();

  std::set<std::string> completed;
  for (const Json& event : page_events("download_completed")) {
    EXPECT_TRUE(completed.insert(quorlin::json::get_string(event, "file_id")).second)
        << quorlin::json::get_string(event, "file_id") << " completed twice";
  }
  EXPECT_EQ(completed.size(), static_cast<size_t>(kFiles));
  for (const Json& file : files) {
    const std::string id = quorlin::json::get_string(file, "id");
    EXPECT_EQ(status_of(id), "complete") << id;
    EXPECT_EQ(sender.requests_for(id), 1u) << id;
    EXPECT_EQ(read_file(at("again/" + id)), content) << id;
  }
}

// The temporary file is continued only when it is shorter than the file and was
// begun for this very file; otherwise the file is fetched from its start. Another
// file's temporary file of the same name is not this one's, and is left alone.
TEST_F(DownloadEngine, ResumesOnlyItsOwnTemporaryFileAndOnlyWhenItIsNotTooLong) {
  FakeSender sender;
  const std::string content = pattern(50000);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  struct Case {
    std::string file_id, begun_by, bytes, offset;
  };
  const std::vector<Case> cases = {
      {"part", "part", content.substr(0, 300), "300"},
      {"whole", "whole", content, "50000"},
      {"long", "long", std::string(60000, 'x'), "0"},
      {"mine", "someone-else", std::string(20000, 'z'), "0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file_id);
    const std::string name = c.file_id + ".bin";
    begin_temp_file(c.begun_by, quorlin::download_temp_name(name, c.begun_by), c.bytes);
    offer(c.file_id, name, 50000);
    run_engine();
    EXPECT_EQ(sender.offset_asked(i), c.offset);
    EXPECT_EQ(read_file(at(name)), content);
    if (c.begun_by != c.file_id) {
      EXPECT_EQ(read_file(at(quorlin::download_temp_name(name, c.begun_by))), c.bytes);
    }
  }
}

// What a stop or a crash leaves of files that had arrived but were not yet made
// durable with their batch: the pick passes them by until the next start queues them
// again, and then each is resumed from its own temporary file; a file at the name
// that the store does not show as this one's stays, and the file is fetched again
// beside it.
TEST_F(DownloadEngine, ArrivedFilesLeftByAnEarlierRunAreFetchedAgain) {
  FakeSender sender;
  const std::string content = pattern(3000, 9);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  struct Case {
    std::string file_id;
    std::string in_temp;  // what reached the temporary file
    bool placed;          // renamed into place instead, not recorded complete
    std::string offset;   // asked of the sender
  };
  const std::vector<Case> cases = {
      {"whole-temp", content, false, "3000"},
      {"lost-tail", content.substr(0, 1000), false, "1000"},
      {"placed", "", true, "0"},
  };
  for (const Case& c : cases) {
    offer(c.file_id, c.file_id + ".bin", content.size());
    if (c.placed) {
      std::ofstream(at(c.file_id + ".bin"), std::ios::binary) << content;
    } else {
      begin_temp_file(c.file_id, quorlin::download_temp_name(c.file_id + ".bin", c.file_id), c.in_temp);
    }
    store_test::exec_sql("update files_to_receive set status = 'arrived', bytes_transferred = 3000 where id = '" +
                         c.file_id + "'");
  }
  run_engine();
  EXPECT_EQ(sender.requests_seen(), 0u) << "an arrived file was picked";
  for (const Case& c : cases) EXPECT_EQ(status_of(c.file_id), "arrived") << c.file_id;

  EXPECT_EQ(quorlin::database::requeue_arrived_files_to_receive(), static_cast<int>(cases.size()));
  run_engine();
  std::multiset<std::string> offsets;
  for (size_t i = 0; i < sender.requests_seen(); ++i) offsets.insert(sender.offset_asked(i));
  EXPECT_EQ(offsets, (std::multiset<std::string>{"0", "1000", "3000"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_id);
    EXPECT_EQ(status_of(c.file_id), "complete");
    const std::string received = quorlin::json::get_string(quorlin::database::get_file_to_receive(c.file_id),
                                                           "received_path");
    EXPECT_EQ(read_file(received), content);
    EXPECT_FALSE(exists(at(quorlin::download_temp_name(c.file_id + ".bin", c.file_id))));
  }
  EXPECT_EQ(read_file(at("placed.bin")), content) << "the file that stood at the name was touched";
}

// A commit that ends between the renames and the record of the files complete: the
// record fails (the files are queued again at once), or the program ends there (the
// files stay "arrived" until the next start queues them). Each file that was put in
// place is then found there as this download's own: recorded complete at its first
// name, told to the page once, never fetched again.
TEST_F(DownloadEngine, FilesPutInPlaceByACommitThatEndedAreFoundThereNotFetchedAgain) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  const std::string content = pattern(5000, 8);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });

  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the program ended in the commit" : "the record failed");
    const std::string dir = stopped ? "stopped/" : "failed/";
    quorlin::platform::clear_recorded_native_events();
    // The user's file at one of the names: that file goes beside it, under "(1)".
    write_file(at(dir + "taken.bin"), "the user's");
    std::vector<Json> files;
    for (const std::string name : {"one.bin", "two.bin", "taken.bin"}) {
      files.push_back(Json{{"id", dir + name}, {"filename", dir + name}, {"filesize", "5000"}, {"fileurl", ""}});
    }
    quorlin::database::create_download("", dir, kSender, "me", files);
    store_test::exec_sql(
        "create trigger no_complete before update of status on files_to_receive when new.status = 'complete' "
        "begin select raise(abort, 'the store fails'); end");
    if (stopped) {
      // Nor are they queued again: a program that ended there does nothing more.
      store_test::exec_sql(
          "create trigger no_requeue before update of status on files_to_receive when new.status = 'queued' "
          "begin select raise(abort, 'the program ended'); end");
    }
    const size_t asked = sender.requests_seen();
    run_engine();
    EXPECT_EQ(sender.requests_seen() - asked, files.size());
    EXPECT_TRUE(read_file(at(dir + "one.bin")) == content) << "the commit did not get as far as the renames";
    for (const Json& file : files) {
      EXPECT_EQ(status_of(quorlin::json::get_string(file, "id")), stopped ? "arrived" : "queued");
    }
    store_test::exec_sql("drop trigger no_complete");
    if (stopped) {
      store_test::exec_sql("drop trigger no_requeue");
      EXPECT_EQ(quorlin::database::requeue_arrived_files_to_receive(), static_cast<int>(files.size()));
    }
    quorlin::platform::clear_recorded_native_events();
    run_engine();

    EXPECT_EQ(sender.requests_seen() - asked, files.size()) << "a file was fetched again";
    const std::map<std::string, std::string> lands = {
        {dir + "one.bin", "one.bin"}, {dir + "two.bin", "two.bin"}, {dir + "taken.bin", "taken (1).bin"}};
    for (const auto& [id, name] : lands) {
      SCOPED_TRACE(id);
      EXPECT_EQ(status_of(id), "complete");
      EXPECT_EQ(quorlin::json::get_string(quorlin::database::get_file_to_receive(id), "received_path"), at(dir + name));
      EXPECT_TRUE(read_file(at(dir + name)) == content) << "not arrived whole";
      size_t told = 0;
      for (const Json& event : page_events("download_completed")) {
        if (quorlin::json::get_string(event, "file_id") != id) continue;
        ++told;
        EXPECT_EQ(quorlin::json::get_string(event, "filepath"), at(dir + name));
      }
      EXPECT_EQ(told, 1u);
    }
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(at(dir))) found.insert(entry.path().filename());
    EXPECT_EQ(found, (std::set<std::string>{"one.bin", "two.bin", "taken.bin", "taken (1).bin"}));
    EXPECT_EQ(read_file(at(dir + "taken.bin")), "the user's");
  }
}

// Names up to the limit of 255 bytes arrive whole under their final names: long
// enough that the temporary name or the "(n)" beside a taken name must be shorter,
// in ASCII and in 3-byte characters, with an extension and without.
TEST_F(DownloadEngine, NamesUpToTheLimitArriveWholeUnderTheirFinalNames) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  const std::string sun = "\xE6\x97\xA5";  // 3 bytes
  struct Row {
    std::string name;
    bool taken;            // the user's file stands at the name
    std::string lands_as;  // the final name below the row's folder
  };
  const std::vector<Row> table = {
      {std::string(109, 'm'), false, std::string(109, 'm')},
      {std::string(215, 'a') + ".bin", false, std::string(215, 'a') + ".bin"},
      {std::string(251, 'a') + ".bin", false, std::string(251, 'a') + ".bin"},
      {std::string(255, 'n'), false, std::string(255, 'n')},
      {repeated(sun, 72) + ".txt", false, repeated(sun, 72) + ".txt"},
      {repeated(sun, 83) + ".txt", false, repeated(sun, 83) + ".txt"},
      {repeated(sun, 85), false, repeated(sun, 85)},
      {std::string(250, 'c') + ".pdf", true, std::string(247, 'c') + " (1).pdf"},
      {std::string(255, 'r'), true, std::string(251, 'r') + " (1)"},
      {repeated(sun, 83) + ".txt", true, repeated(sun, 82) + " (1).txt"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(std::to_string(i) + ": " + std::to_string(row.name.size()) + " bytes");
    const std::string dir = "long" + std::to_string(i) + "/", id = "long-" + std::to_string(i);
    const std::string content = pattern(70000 + i, static_cast<char>(i));
    sender.set([&](FakeSender::knobs& k) { k.content = content; });
    std::set<std::string> expected = {row.lands_as};
    if (row.taken) {
      write_file(at(dir + row.name), "the user's");
      expected.insert(row.name);
    }
    quorlin::platform::clear_recorded_native_events();
    offer(id, dir + row.name, content.size());
    run_engine();
    EXPECT_EQ(status_of(id), "complete");
    EXPECT_TRUE(read_file(at(dir + row.lands_as)) == content) << "not arrived whole";
    ASSERT_EQ(page_events("download_completed").size(), 1u);
    EXPECT_EQ(quorlin::json::get_string(page_events("download_completed")[0], "filepath"), at(dir + row.lands_as));
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(at(dir))) found.insert(entry.path().filename());
    EXPECT_EQ(found, expected);
  }
}

std::string sha256_of(const std::string& bytes) { return quorlin::SHA256()(bytes); }

std::string received_path_of(const std::string& file_id) {
  return quorlin::json::get_string(quorlin::database::get_file_to_receive(file_id), "received_path");
}

// A name longer than the file system holds arrives under a shortened one, cut
// between characters, with its extension: the same bytes, told to the store and the
// page under that name.
TEST_F(DownloadEngine, ANameTooLongForTheFileSystemArrivesShortenedAndWhole) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  const std::string sun = "\xE6\x97\xA5";  // 3 bytes
  const std::vector<std::pair<std::string, std::string>> table = {
      {std::string(296, 'l') + ".pdf", std::string(251, 'l') + ".pdf"},  // 300 bytes
      {repeated(sun, 99) + ".txt", repeated(sun, 83) + ".txt"},           // 301 bytes
      {"deep/" + std::string(300, 'd') + "/file.bin", "deep/" + std::string(255, 'd') + "/file.bin"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& [name, lands_as] = table[i];
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const std::string id = "too-long-" + std::to_string(i), content = pattern(100000 + i, static_cast<char>(i));
    sender.set([&](FakeSender::knobs& k) { k.content = content; });
    quorlin::platform::clear_recorded_native_events();
    offer(id, name, content.size());
    run_engine();
    EXPECT_EQ(status_of(id), "complete");
    EXPECT_TRUE(page_events("download_error").empty());
    EXPECT_EQ(received_path_of(id), at(lands_as));
    EXPECT_EQ(sha256_of(read_file(at(lands_as))), sha256_of(content));
    ASSERT_EQ(page_events("download_completed").size(), 1u);
    EXPECT_EQ(quorlin::json::get_string(page_events("download_completed")[0], "filepath"), at(lands_as));
  }
}

// A sender cannot name a file like the temporary file of one of its next offers:
// that file arrives under a shifted name, and neither the offer whose temporary file
// it mimics (announcing fewer bytes, or failing and then swept with its transfer)
// nor the sweep touches it.
TEST_F(DownloadEngine, AFileNamedLikeTheNextOffersTemporaryFileSurvivesIt) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  struct Row {
    std::string label, next_id, next_name;
    uint64_t next_size;
    int status;  // the sender's answer to the next offer
  };
  const std::vector<Row> table = {
      {"the next offer is shorter", "shorter", "doc.txt", 100, 200},
      {"the next offer fails and its transfer is deleted", "failing", "sheet.txt", 9000, 404},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.label);
    const std::string bait_id = "bait-" + std::to_string(i);
    const std::string bait_name = quorlin::download_temp_name(row.next_name, row.next_id);
    const std::string bait = pattern(5000, 1), next = pattern(row.next_size, 2);
    sender.set([&](FakeSender::knobs& k) {
      k.status = 200;
      k.files = {{bait_id, bait}, {row.next_id, next}};
    });
    offer(bait_id, bait_name, bait.size(), "bait-offer-" + std::to_string(i));
    run_engine();
    ASSERT_EQ(status_of(bait_id), "complete");
    const std::string received = received_path_of(bait_id);
    EXPECT_NE(received, at(bait_name));
    EXPECT_FALSE(quorlin::has_temporary_form(received));
    EXPECT_EQ(read_file(received), bait);

    sender.set([&](FakeSender::knobs& k) { k.status = row.status; });
    offer(row.next_id, row.next_name, row.next_size, "next-offer-" + std::to_string(i));
    run_engine();
    if (row.status == 200) {
      EXPECT_EQ(status_of(row.next_id), "complete");
      EXPECT_EQ(read_file(at(row.next_name)), next);
    } else {
      EXPECT_EQ(status_of(row.next_id), "error");
      EXPECT_TRUE(exists(at(bait_name))) << "the failed offer left no temporary file of its own";
    }
    quorlin::remove_temp_files(quorlin::database::delete_download("next-offer-" + std::to_string(i)));
    quorlin::remove_temp_files(quorlin::database::delete_download("bait-offer-" + std::to_string(i)));
    EXPECT_FALSE(exists(at(bait_name)));
    EXPECT_EQ(read_file(received), bait) << "the received file was touched";
  }
}

// The disk takes the bytes of a file until its last ones: the file fails with the
// reason, as a download error of that file, and nothing stands at its name.
TEST_F(DownloadEngine, ADiskThatFillsAtTheLastWriteFailsTheFileWithTheReason) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  // More than the two whole buffers that go to the disk while the bytes arrive: the
  // rest is written once the last bytes are in.
  const std::string content = pattern(1024 * 1024 + 100000, 2);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  offer("full", "full.bin", content.size());
  {
    test_support::file_size_limit limit(1024 * 1024 + 50000);
    ASSERT_TRUE(limit.set);
    run_engine();
  }
  EXPECT_EQ(status_of("full"), "error");
  const auto errors = page_events("download_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(quorlin::json::get_string(errors[0], "file_id"), "full");
  EXPECT_EQ(quorlin::json::get_string(errors[0], "error"), std::strerror(EFBIG));
  EXPECT_TRUE(page_events("download_completed").empty());
  EXPECT_FALSE(exists(at("full.bin")));
}

// A commit held at its end, in its wake-up of the delivery, until its engine stops.
std::promise<void>* commit_held = nullptr;
quorlin::download_engine* stopping_engine = nullptr;
std::atomic<bool> commit_let_go{false};
void hold_commit_until_the_stop() {
  if (commit_held) std::exchange(commit_held, nullptr)->set_value();
  EXPECT_TRUE(test_support::wait_until([] { return stopping_engine->ending(); }));
  // The rest of the commit's work, a few passes over the store.
  for (int i = 0; i < 20; ++i) quorlin::database::get_file_to_receive("w");
  commit_let_go = true;
}

// The stop waits for the commit under way: once it returns, the batch is done.
TEST_F(DownloadEngine, TheStopWaitsForTheCommitUnderWay) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  sender.set([&](FakeSender::knobs& k) { k.content = pattern(2000); });
  std::promise<void> held;
  std::future<void> reached = held.get_future();
  commit_held = &held;
  commit_let_go = false;
  stopping_engine = engine.get();
  delivery_woken = hold_commit_until_the_stop;
  offer("w", "waited.bin", 2000);
  std::thread turns([this] { run_engine(); });
  EXPECT_EQ(reached.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  engine->stop();
  EXPECT_TRUE(commit_let_go.load());
  turns.join();
  EXPECT_EQ(status_of("w"), "complete");
}

// A commit that the disk holds for longer than a stop waits: the stop returns all the
// same, and the commit goes on to its end by itself.
std::mutex disk_lock;
std::condition_variable disk_freed;
bool disk_free = false;
void hold_commit_until_the_disk_is_free() {
  if (commit_held) std::exchange(commit_held, nullptr)->set_value();
  std::unique_lock<std::mutex> guard(disk_lock);
  disk_freed.wait_for(guard, std::chrono::seconds(20), [] { return disk_free; });
}

TEST_F(DownloadEngine, TheStopWaitsAFewSecondsAtMostForACommitTheDiskHolds) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  sender.set([&](FakeSender::knobs& k) { k.content = pattern(2000); });
  std::promise<void> held;
  std::future<void> reached = held.get_future();
  commit_held = &held;
  disk_free = false;
  delivery_woken = hold_commit_until_the_disk_is_free;
  offer("h", "held.bin", 2000);
  std::thread turns([this] { run_engine(); });
  ASSERT_EQ(reached.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  engine->stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took.count(), 10000);
  {
    std::lock_guard<std::mutex> guard(disk_lock);
    disk_free = true;
  }
  disk_freed.notify_all();
  turns.join();
  EXPECT_TRUE(test_support::wait_until([&] { return status_of("h") == "complete"; }));
}

// Commits held where they ask for the notice to the senders, while notices_held;
// each notice counts the files recorded complete when it was asked for.
std::mutex notice_lock;
std::condition_variable notice_changed;
bool notices_held = false;
int notices_asked = 0;
std::string complete_at_last_notice;
void hold_notices() {
  const std::string complete = single("select count(*) from files_to_receive where status = 'complete'");
  std::unique_lock<std::mutex> guard(notice_lock);
  ++notices_asked;
  complete_at_last_notice = complete;
  notice_changed.notify_all();
  notice_changed.wait_for(guard, std::chrono::seconds(60), [] { return !notices_held; });
}
void let_notices_go() {
  {
    std::lock_guard<std::mutex> guard(notice_lock);
    notices_held = false;
  }
  notice_changed.notify_all();
}

// A stop of a download leaves alone its files that arrived whole: one put in place
// and recorded whose sender was not told yet, and one that waits in the next batch
// meanwhile, are both put in place and told, whether the engine goes on, or ends
// there and starts again.
TEST_F(DownloadEngine, AStopLeavesTheFilesThatArrivedWholeToBePlacedAndReported) {
  FakeSender sender;
  const std::string content = pattern(40000, 12);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the engine ends and starts again" : "the engine goes on");
    const std::string download = restart ? "dl-restart" : "dl-on";
    // A committer that has told no sender yet: the first batch asks for its notice at once.
    engine = std::make_shared<quorlin::download_engine>(engine_options());
    quorlin::use_download_engine(engine);
    connect_sender(running.port());
    {
      std::lock_guard<std::mutex> guard(notice_lock);
      notices_held = true;
      notices_asked = 0;
    }
    delivery_woken = hold_notices;
    // The first file's batch is held at its notice; the second one's reply until then.
    sender.hold(download + "-waits");
    offer(download + "-placed", download + "/placed.bin", content.size(), download);
    offer(download + "-waits", download + "/waits.bin", content.size(), download);
    std::thread turns([this] { run_engine(); });
    {
      std::unique_lock<std::mutex> guard(notice_lock);
      ASSERT_TRUE(notice_changed.wait_for(guard, std::chrono::minutes(2), [] { return notices_asked == 1; }));
    }
    EXPECT_EQ(status_of(download + "-placed"), "complete");
    sender.release(download + "-waits");
    ASSERT_TRUE(test_support::wait_until([&] { return status_of(download + "-waits") == "arrived"; }));

    EXPECT_EQ(quorlin::api::request("/stop_download", "{\"id\": \"" + download + "\"}", "from_ui"),
              R"({"status": "success"})");
    if (restart) {
      engine->stop();  // leaves the held batch to its thread
      let_notices_go();
      turns.join();
      engine = std::make_shared<quorlin::download_engine>(engine_options());
      quorlin::use_download_engine(engine);
      connect_sender(running.port());
      quorlin::requeue_arrived_files();  // as the engine's start does
      run_engine();
    } else {
      let_notices_go();
      turns.join();
    }
    for (const std::string file : {"placed", "waits"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(status_of(download + "-" + file), "complete");
      EXPECT_TRUE(read_file(at(download + "/" + file + ".bin")) == content);
      EXPECT_FALSE(exists(at(quorlin::download_temp_name(download + "/" + file + ".bin", download + "-" + file))));
    }
    // The delivery, asked once both were recorded, tells the sender of both.
    std::lock_guard<std::mutex> guard(notice_lock);
    EXPECT_EQ(notices_asked, 2);
    EXPECT_EQ(complete_at_last_notice, restart ? "4" : "2");
    // What the committer's thread is left to do ends with its engine.
    engine->stop();
  }
}

TEST_F(DownloadEngine, SenderRefusalStopAndSilenceLeaveTheTemporaryFileForLater) {
  FakeSender sender;
  const std::string content = pattern(200000, 3);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  // A refusal, or any reply but 200: nothing of its body is written.
  for (const auto& [status, error] : std::vector<std::pair<int, std::string>>{
           {404, "remote_file_not_found"}, {403, "unexpected_reply"}, {500, "unexpected_reply"}}) {
    quorlin::platform::clear_recorded_native_events();
    sender.set([code = status](FakeSender::knobs& k) { k.status = code; });
    offer("r", "refused.bin", 200000, "dl-r");
    run_engine();
    EXPECT_EQ(status_of("r"), "error");
    ASSERT_EQ(page_events("download_error").size(), 1u);
    EXPECT_EQ(quorlin::json::get_string(page_events("download_error")[0], "error"), error);
    EXPECT_EQ(quorlin::json::get_string(page_events("download_error")[0], "device"), kSender);
    EXPECT_EQ(quorlin::platform::file_size(at(quorlin::download_temp_name("refused.bin", "r"))), 0);
  }
  sender.set([](FakeSender::knobs& k) { k.status = 200; });

  // A stop of another download changes nothing; a stop of this one ends it mid-way.
  quorlin::platform::clear_recorded_native_events();
  sender.set([this](FakeSender::knobs& k) {
    k.after_chunk = [this](size_t chunk) {
      if (chunk == 0) engine->break_download_if_running("dl-other");
      if (chunk != 2) return;
      // Once the receiver has written its first bytes (it reports them at once).
      for (int i = 0; i < 2000 && page_events("update_bytes_transferred").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      engine->break_download_if_running("dl-s");
    };
  });
  offer("s", "stopped.bin", 200000, "dl-s");
  run_engine();
  EXPECT_EQ(status_of("s"), "stopped");  // the person's stop, no failure
  EXPECT_EQ(quorlin::json::get_string(page_events("download_error").at(0), "error"), "stopped by user");
  const auto kept = quorlin::platform::file_size(at(quorlin::download_temp_name("stopped.bin", "s")));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 200000);
  EXPECT_FALSE(exists(at("stopped.bin")));
  EXPECT_EQ(engine->download_id_to_break(), "");  // used up by the stop

  // A sender that falls silent: the connection ends like a closed one.
  set_silence_limit(1);
  std::mutex gate;
  std::condition_variable opened;
  bool download_over = false;
  sender.set([&](FakeSender::knobs& k) {
    k.after_chunk = [&](size_t chunk) {
      if (chunk != 0) return;
      std::unique_lock<std::mutex> hold(gate);
      opened.wait_for(hold, std::chrono::seconds(20), [&] { return download_over; });
    };
  });
  offer("q", "quiet.bin", 200000, "dl-q");
  quorlin::platform::clear_recorded_native_events();
  run_engine();
  {
    std::lock_guard<std::mutex> hold(gate);
    download_over = true;
  }
  opened.notify_all();
  EXPECT_EQ(status_of("q"), "error");
  EXPECT_EQ(quorlin::json::get_string(page_events("download_error").at(0), "error"), "connection_closed");
  EXPECT_GT(quorlin::platform::file_size(at(quorlin::download_temp_name("quiet.bin", "q"))), 0);

  // Queued again, each resumes where it stopped and ends identical.
  sender.set([](FakeSender::knobs& k) { k.after_chunk = nullptr; });
  set_silence_limit(60);
  engine->add_download("s", "dl-s");
  engine->add_download("q", "dl-q");
  run_engine();
  EXPECT_EQ(read_file(at("stopped.bin")), content);
  EXPECT_EQ(read_file(at("quiet.bin")), content);
  EXPECT_EQ(status_of("s"), "complete");
  EXPECT_EQ(status_of("q"), "complete");
}

// The files of an offer are fetched two at a time: the sender holds the first file's
// reply until the second file's request has come. A stop then ends every running
// file of its download, and is forgotten once none of them runs.
TEST_F(DownloadEngine, TwoFilesRunAtOnceAndAStopEndsEachOfThem) {
  FakeSender sender;
  const std::string content = pattern(400000, 4);
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  std::atomic<bool> held_until_second{false};
  std::atomic<int> second_chunks{0};
  sender.set([&](FakeSender::knobs& k) {
    k.content = content;
    k.after_chunk = [&](size_t chunk) {
      // Only the reply that gets there first is held.
      if (chunk == 1 && second_chunks++ == 0) {
        for (int i = 0; i < 2000 && sender.requests_seen() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held_until_second = sender.requests_seen() >= 2;
      }
      if (chunk != 3) return;
      // Once the receiver has written bytes of both files (it reports them at once).
      for (int i = 0; i < 2000; ++i) {
        std::set<std::string> written;
        for (const Json& update : page_events("update_bytes_transferred")) {
          written.insert(quorlin::json::get_string(update, "file_id"));
        }
        if (written.size() == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      engine->break_download_if_running("pair");
    };
  });
  quorlin::platform::clear_recorded_native_events();
  offer("p1", "pair/one.bin", content.size(), "pair");
  offer("p2", "pair/two.bin", content.size(), "pair");
  run_engine();

  EXPECT_TRUE(held_until_second) << "the second file was not asked for while the first one ran";
  std::set<std::string> stopped;
  for (const Json& error : page_events("download_error")) {
    EXPECT_EQ(quorlin::json::get_string(error, "error"), "stopped by user");
    stopped.insert(quorlin::json::get_string(error, "file_id"));
  }
  EXPECT_EQ(stopped, (std::set<std::string>{"p1", "p2"}));
  for (const std::string id : {"p1", "p2"}) {
    EXPECT_EQ(status_of(id), "stopped") << id;
    const auto kept = quorlin::platform::file_size(
        at(quorlin::download_temp_name(id == "p1" ? "pair/one.bin" : "pair/two.bin", id)));
    EXPECT_GT(kept, 0) << id;
    EXPECT_LT(kept, static_cast<std::int64_t>(content.size())) << id;
  }
  EXPECT_EQ(engine->download_id_to_break(), "");
  EXPECT_EQ(sender.requests_seen(), 2u);
}

// While both lanes are busy no turn can start a file: wake-ups of every kind then
// cost the engine a handful of turns, not a spin, and none is lost: the file they
// announce starts as soon as a lane is free, while the other lane still runs.
TEST_F(DownloadEngine, WakeUpsWhileEveryLaneIsBusyCostNoTurnAndAreServedOnceALaneIsFree) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  const std::string large = pattern(300000, 1), small = pattern(5000, 2);
  sender.set([&](FakeSender::knobs& k) {
    k.files = {{"large1", large}, {"large2", large}, {"small", small}};
  });
  sender.hold("large1");
  sender.hold("large2");
  offer("large1", "busy/large1.bin", large.size(), "busy");
  offer("large2", "busy/large2.bin", large.size(), "busy");
  EngineThread turns(*engine);
  ASSERT_TRUE(test_support::wait_until([&] { return sender.holding() == 2; }));

  const int before = turns.passes;
  offer("small", "busy/small.bin", small.size(), "later");
  engine->add_download("small", "later");
  engine->resume_downloader();
  offer("large1", "busy/large1.bin", large.size(), "busy");  // a repeated offer wakes it too
  EXPECT_EQ(status_of("small"), "queued");
  EXPECT_EQ(sender.requests_seen(), 2u);
  // The pass that started both files may still have been ending; each wake-up may
  // cost one look for another sender's file, as one sender holds every lane.
  EXPECT_LE(turns.passes - before, 1 + 4) << "the engine turned while no lane could take a file";

  sender.release("large1");
  EXPECT_TRUE(test_support::wait_until([&] { return status_of("small") == "complete"; }));
  EXPECT_EQ(sender.holding(), 1u) << "the small file waited for both lanes";
  sender.release("large2");
  EXPECT_TRUE(test_support::wait_until([&] { return status_of("large2") == "complete"; }));
  for (const std::string id : {"large1", "large2"}) EXPECT_EQ(read_file(at("busy/" + id + ".bin")), large);
  EXPECT_EQ(read_file(at("busy/small.bin")), small);
  EXPECT_EQ(sender.requests_seen(), 3u);
}

// Two connected senders, the first in the engine's order stalled after the first
// bytes of each of its files. It never holds both lanes while the other sender has
// a file to fetch: not when both offers are queued at once, and not when the other
// sender's offer comes while the stalled one holds both lanes.
TEST_F(DownloadEngine, AStalledSenderLeavesALaneForAnotherSendersFiles) {
  std::array<FakeSender, 2> senders;
  const std::array<std::string, 2> addresses = {kSenderAddress, "127.0.0.78"};
  testing_support::RunningServer first(senders[0].server(), addresses[0]);
  testing_support::RunningServer second(senders[1].server(), addresses[1], first.port());
  ASSERT_EQ(second.port(), first.port());
  set_peer_port(first.port());
  const std::array<std::string, 2> ids = {kSender, peer_test::kOtherPeer};
  for (int i = 0; i < 2; ++i) quorlin::sessions::register_session(ids[i], addresses[i]);
  // The stalled sender is the one whose host comes first in the senders' turns.
  const int stalled = 0, other = 1;

  const std::string content = pattern(200000, 7), tiny = "nine byte";
  senders[stalled].set([&](FakeSender::knobs& k) { k.content = content; });
  senders[other].set([&](FakeSender::knobs& k) { k.content = tiny; });
  std::vector<Json> stalled_files;
  for (const std::string id : {"stalled1", "stalled2"}) {
    senders[stalled].hold(id);
    stalled_files.push_back(
        Json{{"id", id}, {"filename", "two/" + id}, {"filesize", std::to_string(content.size())}, {"fileurl", ""}});
  }
  quorlin::database::create_download("", "stalled", ids[stalled], "me", stalled_files);
  quorlin::database::create_download(
      "", "quick", ids[other], "me",
      {Json{{"id", "quick"}, {"filename", "two/quick.txt"}, {"filesize", "9"}, {"fileurl", ""}}});

  {
    EngineThread turns(*engine);
    EXPECT_TRUE(test_support::wait_until([&] { return status_of("quick") == "complete"; }));
    EXPECT_EQ(read_file(at("two/quick.txt")), tiny);
    // Once the other sender has nothing more, the stalled one may have both lanes;
    // a file of the other sender queued then takes one of them back.
    ASSERT_TRUE(test_support::wait_until([&] { return senders[stalled].holding() == 2; }));
    quorlin::platform::clear_recorded_native_events();
    quorlin::database::create_download(
        "", "late", ids[other], "me",
        {Json{{"id", "late"}, {"filename", "two/late.txt"}, {"filesize", "9"}, {"fileurl", ""}}});
    EXPECT_TRUE(test_support::wait_until([&] { return status_of("late") == "complete"; }));
    EXPECT_EQ(read_file(at("two/late.txt")), tiny);
    // The file that gave way stays queued and resumes from what it holds.
    EXPECT_TRUE(test_support::wait_until([&] { return senders[stalled].requests_seen() == 3; }));
    EXPECT_NE(senders[stalled].offset_asked(2), "0");
    for (const std::string id : {"stalled1", "stalled2"}) senders[stalled].release(id);
    EXPECT_TRUE(test_support::wait_until(
        [&] { return status_of("stalled1") == "complete" && status_of("stalled2") == "complete"; }));
  }
  EXPECT_TRUE(page_events("download_error").empty());
  for (const std::string id : {"stalled1", "stalled2"}) EXPECT_EQ(read_file(at("two/" + id)), content);
}

// Three connected senders, a host each: two with many files queued, and one with a
// single file, the one that the session table lists last. The senders take turns
// for the lanes, so the single file is asked for within a turn of the two others,
// not once their queues have run out.
TEST_F(DownloadEngine, ASendersOneFileGoesWithinATurnOfTheSendersWithManyFilesQueued) {
  std::array<FakeSender, 3> senders;
  const std::array<std::string, 3> addresses = {kSenderAddress, "127.0.0.78", "127.0.0.79"};
  testing_support::RunningServer first(senders[0].server(), addresses[0]);
  testing_support::RunningServer second(senders[1].server(), addresses[1], first.port());
  testing_support::RunningServer third(senders[2].server(), addresses[2], first.port());
  ASSERT_EQ(second.port(), first.port());
  ASSERT_EQ(third.port(), first.port());
  set_peer_port(first.port());
  const std::array<std::string, 3> ids = {kSender, peer_test::kOtherPeer, std::string(63, 'c') + "3"};
  for (int i = 0; i < 3; ++i) quorlin::sessions::register_session(ids[i], addresses[i]);
  const std::string single_sender = quorlin::sessions::connected_devices().back();

  std::mutex asked_lock;
  std::vector<std::string> asked;  // file ids, in the order their requests came
  const std::string content = pattern(3000, 5), small = repeated("forty by", 5);
  for (FakeSender& sender : senders) {
    sender.set([&](FakeSender::knobs& k) {
      k.content = content;
      k.files = {{"single", small}};
      k.on_request = [&](const std::string& file_id) {
        std::lock_guard<std::mutex> guard(asked_lock);
        asked.push_back(file_id);
      };
    });
  }
  constexpr int kMany = 12;
  for (int i = 0; i < 3; ++i) {
    if (ids[i] == single_sender) continue;
    std::vector<Json> files;
    for (int n = 0; n < kMany; ++n) {
      const std::string id = "many" + std::to_string(i) + "-" + std::to_string(n);
      files.push_back(Json{{"id", id}, {"filename", "many/" + id}, {"filesize", std::to_string(content.size())},
                           {"fileurl", ""}});
    }
    quorlin::database::create_download("", "many" + std::to_string(i), ids[i], "me", files);
  }
  quorlin::database::create_download(
      "", "one", single_sender, "me",
      {Json{{"id", "single"}, {"filename", "one/single.txt"}, {"filesize", std::to_string(small.size())},
            {"fileurl", ""}}});
  run_engine();

  std::lock_guard<std::mutex> guard(asked_lock);
  ASSERT_EQ(asked.size(), static_cast<size_t>(2 * kMany + 1));
  const auto single_at = std::find(asked.begin(), asked.end(), "single") - asked.begin();
  EXPECT_LT(single_at, 3) << "asked for after " << single_at << " files of the others";
  EXPECT_EQ(read_file(at("one/single.txt")), small);
  EXPECT_EQ(status_of("single"), "complete");
  EXPECT_EQ(std::stoi(single("select count(*) from files_to_receive where status = 'complete'")), 2 * kMany + 1);
}

// The files recorded complete when the delivery was last woken: each wake-up sends
// the senders one notice of every recorded file not yet told.
std::atomic<long long> complete_when_woken{-1};
void note_wake() {
  complete_when_woken = std::stoll(single("select count(*) from files_to_receive where status = 'complete'"));
}

// Senders are told of received files at a batch's pace rather than after every
// batch, yet every recorded file is followed by a wake-up of the delivery, even when
// the files after it fail and leave no batch to tell with.
TEST_F(DownloadEngine, EveryRecordedFileIsFollowedByANoticeToItsSender) {
  FakeSender sender;
  const std::string content = pattern(1000, 6);
  sender.set([&](FakeSender::knobs& k) {
    k.content = content;
    for (int i = 0; i < 4; ++i) k.files["short" + std::to_string(i)] = "";
  });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  delivery_woken = note_wake;
  complete_when_woken = -1;
  std::vector<Json> files;
  constexpr int kGood = 300;
  for (int i = 0; i < kGood; ++i) {
    const std::string id = "n" + std::to_string(i);
    files.push_back(Json{{"id", id}, {"filename", "told/" + id}, {"filesize", "1000"}, {"fileurl", ""}});
  }
  for (int i = 0; i < 4; ++i) {
    // Announced longer than the sender's bytes: each ends incomplete.
    const std::string id = "short" + std::to_string(i);
    files.push_back(Json{{"id", id}, {"filename", "told/" + id}, {"filesize", "5000"}, {"fileurl", ""}});
  }
  quorlin::database::create_download("", "told", kSender, "me", files);
  run_engine();
  delivery_woken = nullptr;
  EXPECT_EQ(single("select count(*) from files_to_receive where status = 'complete'"), std::to_string(kGood));
  EXPECT_EQ(complete_when_woken.load(), kGood);
}

// A notice held back for pace goes out within its pace while a lane fetches a large
// file, not once that file is done.
TEST_F(DownloadEngine, ANoticeHeldBackForPaceGoesOutWhileALaneRunsALargeFile) {
  FakeSender sender;
  const std::string large = pattern(300000, 3), small = pattern(2000, 4);
  sender.set([&](FakeSender::knobs& k) {
    k.files = {{"large", large}, {"first", small}, {"second", small}};
  });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  delivery_woken = note_wake;
  complete_when_woken = -1;
  sender.hold("large");
  offer("large", "paced/large.bin", large.size(), "large");
  {
    EngineThread turns(*engine);
    ASSERT_TRUE(test_support::wait_until([&] { return sender.holding() == 1; }));
    offer("first", "paced/first.bin", small.size(), "first");
    EXPECT_TRUE(test_support::wait_until([&] { return complete_when_woken == 1; }));
    // Recorded right after the first was told of: its notice is held back for pace.
    offer("second", "paced/second.bin", small.size(), "second");
    EXPECT_TRUE(test_support::wait_until([&] { return complete_when_woken == 2; }))
        << "the notice waited for the large file";
    EXPECT_EQ(sender.holding(), 1u);
    sender.release("large");
    EXPECT_TRUE(test_support::wait_until([&] { return complete_when_woken == 3; }));
  }
  delivery_woken = nullptr;
  EXPECT_EQ(read_file(at("paced/large.bin")), large);
}

TEST_F(DownloadEngine, NeverWritesPastTheAnnouncedSize) {
  FakeSender sender;
  const std::string content = pattern(30000, 5);
  sender.set([&](FakeSender::knobs& k) {
    k.content = content;
    k.extra = std::string(50000, '!');
  });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  offer("g", "grown.bin", 30000);
  run_engine();
  EXPECT_EQ(read_file(at("grown.bin")), content);
}

// What stands at the destination never changes, moves or counts for the offered
// file, except a file that this device received for that very file id: the
// received bytes go to the first free "name (n).ext" beside it, and that is the
// path the store and the page are told. A second offer of one name never continues
// the first one's bytes.
TEST_F(DownloadEngine, ReceivedFilesNeverReplaceOrStandInForFilesAtTheirName) {
  FakeSender sender;
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());
  constexpr size_t kSize = 40000;

  struct Row {
    std::string label;
    std::string user_file;  // at the destination before the offer; "" for none
    bool received_before;   // this device received this very file id there earlier
    bool other_stopped;     // another offer of the same name was stopped half way first
    std::string lands_at;   // below the row's folder
    bool fetched;           // the sender is asked for the bytes
  };
  const std::vector<Row> table = {
      {"destination free", "", false, false, "invoice.pdf", true},
      {"taken by the user's file of another size", "the user's own invoice", false, false, "invoice (1).pdf", true},
      {"taken by the user's file of the same size", std::string(kSize, 'u'), false, false, "invoice (1).pdf", true},
      {"taken by this file, received earlier", "", true, false, "invoice.pdf", false},
      {"another offer of the name stopped half way", "", false, true, "invoice.pdf", true},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.label);
    const std::string dir = "row" + std::to_string(i) + "/";
    const std::string name = dir + "invoice.pdf", id = "file-" + std::to_string(i);
    const std::string content = pattern(kSize, static_cast<char>(i));
    sender.set([&](FakeSender::knobs& k) {
      k.content = content;
      k.files.clear();
      k.after_chunk = nullptr;
    });
    std::set<std::string> expected_files = {row.lands_at};

    ino_t user_inode = 0;
    if (!row.user_file.empty()) {
      write_file(at(name), row.user_file);
      struct stat st {};
      ASSERT_EQ(lstat(at(name).c_str(), &st), 0);
      user_inode = st.st_ino;
      expected_files.insert("invoice.pdf");
    }
    if (row.received_before) {
      offer(id, name, kSize, "earlier");
      run_engine();
      ASSERT_EQ(read_file(at(name)), content);
    }
    const std::string other = "other-" + std::to_string(i), other_content = pattern(200000, 'o');
    if (row.other_stopped) {
      sender.set([&](FakeSender::knobs& k) {
        k.files[other] = other_content;
        k.after_chunk = [this](size_t chunk) {
          if (chunk != 2) return;
          for (int w = 0; w < 2000 && page_events("update_bytes_transferred").empty(); ++w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          engine->break_download_if_running("stopped-offer");
        };
      });
      quorlin::platform::clear_recorded_native_events();
      offer(other, name, other_content.size(), "stopped-offer");
      run_engine();
      ASSERT_EQ(status_of(other), "stopped");
      ASSERT_GT(quorlin::platform::file_size(at(quorlin::download_temp_name(name, other))), 0);
      sender.set([](FakeSender::knobs& k) { k.after_chunk = nullptr; });
      expected_files.insert(quorlin::download_temp_name("invoice.pdf", other));
    }

    quorlin::platform::clear_recorded_native_events();
    const size_t asked = sender.requests_seen();
    offer(id, name, kSize, "download-" + std::to_string(i));
    // A repeated offer leaves a complete file as it is: the user asks for it again.
    if (row.received_before) engine->add_download(id, "earlier");
    run_engine();

    EXPECT_EQ(sender.requests_seen(), asked + (row.fetched ? 1 : 0));
    if (row.fetched) {
      EXPECT_EQ(sender.offset_asked(asked), "0");
    }
    EXPECT_EQ(read_file(at(dir + row.lands_at)), content);
    if (!row.user_file.empty()) {
      EXPECT_EQ(read_file(at(name)), row.user_file);
      struct stat st {};
      ASSERT_EQ(lstat(at(name).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, user_inode);
    }
    EXPECT_EQ(status_of(id), "complete");
    EXPECT_EQ(single("select fileurl from files_to_receive where id = '" + id + "'"), at(dir + row.lands_at));
    const auto completed = page_events("download_completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(quorlin::json::get_string(completed[0], "file_id"), id);
    EXPECT_EQ(quorlin::json::get_string(completed[0], "filepath"), at(dir + row.lands_at));
    // Nothing else appeared, moved or stayed behind in the folder.
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(at(dir))) found.insert(entry.path().filename());
    EXPECT_EQ(found, expected_files);

    if (row.other_stopped) {
      // Queued again, the stopped offer continues its own bytes and goes beside.
      quorlin::platform::clear_recorded_native_events();
      engine->add_download(other, "stopped-offer");
      run_engine();
      EXPECT_NE(sender.offset_asked(sender.requests_seen() - 1), "0");
      EXPECT_EQ(read_file(at(dir + "invoice (1).pdf")), other_content);
      EXPECT_EQ(read_file(at(name)), content);
      EXPECT_EQ(single("select fileurl from files_to_receive where id = '" + other + "'"),
                at(dir + "invoice (1).pdf"));
    }
  }
}

// A transfer deleted, or purged with old history, can never be continued: the
// temporary files its files left go with it, whatever became of them, and so does
// the one a file offered anew under another name left under its old one. Nothing
// else goes: not the files of a transfer that can still be resumed, not a received
// file, and not whatever else stands under a temporary name (a link, a folder).
TEST_F(DownloadEngine, TemporaryFilesGoWithTransfersThatCanNeverBeContinued) {
  const std::string outside = folder + "/../outside-" + std::to_string(getpid());
  write_file(outside, "not ours");
  struct Row {
    std::string id, download, status, bytes;
    enum { temp_file, link, folder, none } left;
    bool removed;
  };
  const std::vector<Row> table = {
      {"failed", "deleted", "error", "300", Row::temp_file, true},
      {"stopped", "deleted", "stopped", "200", Row::temp_file, true},
      {"arrived", "deleted", "arrived", "1000", Row::temp_file, true},
      {"running", "deleted", "queued", "100", Row::temp_file, true},
      {"linked", "deleted", "error", "300", Row::link, false},
      {"foldered", "deleted", "error", "300", Row::folder, false},
      {"complete", "deleted", "complete", "1000", Row::none, false},
      {"resumable", "kept", "error", "300", Row::temp_file, false},
      {"old", "purged", "error", "300", Row::temp_file, true},
      {"old-queued", "purged", "queued", "0", Row::temp_file, true},
      {"old-stopped", "purged", "stopped", "0", Row::temp_file, true},  // queued again and stopped
  };
  for (const Row& row : table) {
    offer(row.id, "left/" + row.id + ".bin", 1000, row.download);
    store_test::exec_sql("update files_to_receive set status = '" + row.status + "', bytes_transferred = " +
                         row.bytes + " where id = '" + row.id + "'");
    const std::string temp = at(quorlin::download_temp_name("left/" + row.id + ".bin", row.id));
    if (row.left == Row::temp_file) write_file(temp, "partial");
    if (row.left == Row::link) {
      ASSERT_EQ(symlink(outside.c_str(), temp.c_str()), 0);
    }
    if (row.left == Row::folder) std::filesystem::create_directories(temp);
  }
  write_file(at("left/complete.bin"), std::string(1000, 'c'));
  store_test::exec_sql("update files_to_receive set date_created = 1 where download_id = 'purged'");

  quorlin::remove_temp_files(quorlin::database::delete_download("deleted"));
  quorlin::remove_temp_files(quorlin::database::purge_old_data_before(2));
  for (const Row& row : table) {
    SCOPED_TRACE(row.id);
    const std::string temp = at(quorlin::download_temp_name("left/" + row.id + ".bin", row.id));
    EXPECT_EQ(exists(temp), row.left != Row::none && !row.removed);
  }

  // A failed file offered again: under its own name it resumes its temporary file;
  // under another name, or from another sender, it starts over and the old one goes.
  for (const std::string id : {"same-name", "renamed", "other-sender"}) {
    offer(id, "left/" + id + ".bin", 1000, "again");
    store_test::exec_sql("update files_to_receive set status = 'error', bytes_transferred = 300 where id = '" + id +
                         "'");
    write_file(at(quorlin::download_temp_name("left/" + id + ".bin", id)), "partial");
  }
  const auto offered_again = [](const std::string& id, const std::string& name) {
    return Json{{"id", id}, {"filename", name}, {"filesize", "1000"}, {"fileurl", ""}};
  };
  quorlin::remove_temp_files(quorlin::database::create_download(
      "", "again", kSender, "me",
      {offered_again("same-name", "left/same-name.bin"), offered_again("renamed", "left/new-name.bin")}));
  quorlin::remove_temp_files(quorlin::database::create_download(
      "", "again", peer_test::kOtherPeer, "me", {offered_again("other-sender", "left/other-sender.bin")}));
  EXPECT_TRUE(exists(at(quorlin::download_temp_name("left/same-name.bin", "same-name"))));
  EXPECT_FALSE(exists(at(quorlin::download_temp_name("left/renamed.bin", "renamed"))));
  EXPECT_FALSE(exists(at(quorlin::download_temp_name("left/other-sender.bin", "other-sender"))));
  EXPECT_EQ(read_file(outside), "not ours");
  EXPECT_EQ(read_file(at("left/complete.bin")), std::string(1000, 'c'));
  std::filesystem::remove(outside);
}

TEST_F(DownloadEngine, UnusableNamesAndDestinationsFailTheFileAndTouchNothing) {
  connect_sender(1);  // nothing may be asked of the sender for any of these
  const std::string outside = folder + "/../outside-" + std::to_string(getpid());
  for (const std::string name : {"../x.txt", "/etc/x.txt", "a/../../x.txt", "", ".", "bad\nname.txt"}) {
    offer("bad", name, 10);
    run_engine();
    EXPECT_EQ(status_of("bad"), "error") << name;
  }
  EXPECT_FALSE(exists(folder + "/../x.txt"));
  EXPECT_FALSE(exists(folder + "/../" + quorlin::download_temp_name("x.txt", "bad")));

  // A folder or a link under the final name stays as it is.
  std::filesystem::create_directories(at("folder.txt"));
  write_file(outside, "outside");
  ASSERT_EQ(symlink(outside.c_str(), at("link.txt").c_str()), 0);
  for (const std::string name : {"folder.txt", "link.txt"}) {
    quorlin::platform::clear_recorded_native_events();
    offer("odd-" + name, name, 7);
    run_engine();
    EXPECT_EQ(status_of("odd-" + name), "error") << name;
    EXPECT_EQ(page_events("download_error").size(), 1u) << name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(at("folder.txt")));
  EXPECT_EQ(read_file(outside), "outside");
  std::filesystem::remove(outside);
}

// A sender that cannot be reached loses its session, and its file waits for it,
// queued: nothing fails, no error is told, nothing counts as complete. Heard again,
// the sender wakes the engine, which fetches the file at once.
TEST_F(DownloadEngine, AFileOfAnUnreachableSenderWaitsForItAndStartsOnceItIsHeardAgain) {
  const int port = testing_support::free_port();
  connect_sender(port);

  offer("u", "unreachable.txt", 10);
  run_engine();
  EXPECT_EQ(status_of("u"), "queued");
  EXPECT_TRUE(page_events("download_error").empty());
  EXPECT_TRUE(page_events("update_bytes_transferred").empty());
  EXPECT_EQ(quorlin::sessions::device_ip(kSender), "");
  EXPECT_FALSE(exists(at("unreachable.txt")));

  // With the sender gone, an empty file is not fetched, so it is not complete either,
  // not even when the user has an empty file of that name: it waits too.
  for (const bool users_file : {false, true}) {
    SCOPED_TRACE(users_file ? "the user's empty file at the name" : "nothing at the name");
    if (users_file) write_file(at("empty.txt"), "");
    quorlin::platform::clear_recorded_native_events();
    const auto download = std::make_shared<quorlin::standard_file_output>();
    offer("e", "empty.txt", 0);
    const quorlin::sender_connection_handle connection = quorlin::new_sender_connection();
    quorlin::process_download_task(*download, *connection, *engine, "e", "download-1");
    engine->close_download(download);
    engine->commit_received_files();
    EXPECT_EQ(status_of("e"), "queued");
    EXPECT_TRUE(page_events("download_error").empty());
    EXPECT_TRUE(page_events("download_completed").empty());
    EXPECT_EQ(exists(at("empty.txt")), users_file);
  }
  quorlin::database::change_status_file_to_receive("e", "download-1", "complete");

  // The sender comes back where it was: heard again, it asks the engine for a turn.
  FakeSender sender;
  sender.set([](FakeSender::knobs& k) { k.content = "0123456789"; });
  testing_support::RunningServer running(sender.server(), kSenderAddress, port);
  ASSERT_EQ(running.port(), port);
  engine->check_files_to_download(false);
  quorlin::sessions::register_session(kSender, kSenderAddress);
  EXPECT_TRUE(engine->check_files_wanted());
  run_engine();
  engine->commit_received_files();
  EXPECT_EQ(status_of("u"), "complete");
  EXPECT_EQ(read_file(at("unreachable.txt")), "0123456789");
}

// A stop ends with the last running file of its download, also when that file's
// name was refused before the file began: the files of that download offered again
// then arrive instead of ending at once as stopped.
TEST_F(DownloadEngine, AStopEndsWithItsDownloadsLastFileEvenWhenItsNameWasRefused) {
  FakeSender sender;
  const std::string content = pattern(3000, 5);
  sender.set([&](FakeSender::knobs& k) { k.content = content; });
  testing_support::RunningServer running(sender.server(), kSenderAddress);
  connect_sender(running.port());

  offer("refused", "../refused.txt", 10, "dl-again");
  engine->break_download_if_running("dl-again");
  run_engine();
  EXPECT_EQ(status_of("refused"), "error");
  EXPECT_EQ(engine->download_id_to_break(), "");

  quorlin::platform::clear_recorded_native_events();
  offer("again", "again.bin", content.size(), "dl-again");
  run_engine();
  EXPECT_EQ(status_of("again"), "complete");
  EXPECT_TRUE(read_file(at("again.bin")) == content);
  EXPECT_TRUE(page_events("download_error").empty());
}

TEST_F(DownloadEngine, ReQueueingForgetsAPendingStopOfItsDownload) {
  engine->break_download_if_running("dl-a");
  engine->add_download("f", "dl-b");
  EXPECT_EQ(engine->download_id_to_break(), "dl-a");
  engine->check_files_to_download(false);
  engine->add_download("f", "dl-a");
  EXPECT_EQ(engine->download_id_to_break(), "");
  EXPECT_TRUE(engine->check_files_wanted());
}

}  // namespace
