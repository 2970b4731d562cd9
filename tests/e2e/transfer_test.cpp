// Files offered by one device and fetched by another, each device in a network
// namespace of its own: what arrives, what both pages are told, what a stop or a
// sender that dies mid-way leaves, and what hostile names cannot do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices.h"
#include "foundation/json.h"
#include "receive/temp_files.h"
#include "transfer_files.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace json = quorlin::json;
using quorlin::Json;

const std::string kAddressA = "10.200.0.1";
const std::string kAddressB = "10.200.0.2";
constexpr std::uint64_t kMiB = 1024 * 1024;

using test_support::read_file;

void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Overwrites the first count bytes of the file with zeros: a transfer that resumes
// from count never reads them, one that starts over brings them along.
void zero_prefix(const std::string& path, std::uint64_t count) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  const std::vector<char> zeros(1 << 20, 0);
  for (std::uint64_t done = 0; done < count;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(zeros.size(), count - done));
    ASSERT_EQ(pwrite(fd, zeros.data(), n, static_cast<off_t>(done)), static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
}

// The tests offer, acknowledge and resume by hand: their devices deliver nothing by
// themselves.
class TransferEndToEnd : public e2e::NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_ = std::make_unique<e2e::Device>(pair_->a(), home("a"), e2e::Run::services_only);
    b_ = std::make_unique<e2e::Device>(pair_->b(), home("b"), e2e::Run::services_only);
    ASSERT_FALSE(a_->start().empty());
    ASSERT_FALSE(b_->start().empty());
  }

  // A file on the sending device, made with the given size.
  e2e::offered_file source(const std::string& name, std::uint64_t size) {
    e2e::offered_file file{name, a_->home() + "/outbox/" + name, size, ""};
    EXPECT_TRUE(e2e::make_file(file.path, size, static_cast<unsigned>(name.size() + size)));
    return file;
  }

  std::string offer(const std::string& upload, std::vector<e2e::offered_file>& files) {
    return e2e::offer_files(*a_, b_->id(), kAddressB, upload, files);
  }

  // Where the receiving device puts a file whose name holds a folder: its Documents.
  std::string received(const std::string& name) { return b_->home() + "/Documents/" + name; }

  std::string progress(const std::string& upload, const std::string& peer, const e2e::offered_file& file,
                       std::uint64_t bytes) {
    return "\"bytes_transferred\": \"" + std::to_string(bytes) + "\", \"chat_id\": \"" + upload +
           "\", \"device\": \"" + peer + "\", \"file_id\": \"" + file.id + "\"";
  }

  std::string download_error(const std::string& upload) {
    return b_->wait_for_line("event {\"action\": \"download_error\", \"chat_id\": \"" + upload + "\"");
  }

  // The receiving device's store, read beside it (it keeps running).
  std::vector<std::vector<std::string>> received_rows(const std::string& sql, const std::string& binding) {
    std::vector<std::vector<std::string>> rows;
    SQLite::Database db(e2e::store_file(b_->home()), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    query.bind(1, binding);
    while (query.executeStep()) {
      std::vector<std::string> row;
      for (int i = 0; i < query.getColumnCount(); ++i) row.push_back(query.getColumn(i).getString());
      rows.push_back(row);
    }
    return rows;
  }

  std::unique_ptr<e2e::Device> a_, b_;
};

TEST_F(TransferEndToEnd, FilesOfEverySizeArriveIdenticalAndBothPagesSeeThemMoveAndComplete) {
  std::vector<e2e::offered_file> files = {
      source("empty.txt", 0),
      source("one.bin", 1),
      source("Ünïcødé/fïlé €.txt", 16383),
      source("nested/deeper/exact.bin", 16384),
      source("nested/plus one.dat", 16385),
      source("big/two hundred.bin", 200 * kMiB),
  };
  const std::string upload = e2e::upload_id("sizes");
  EXPECT_NE(offer(upload, files).find("success"), std::string::npos);

  Json::array_t notice;
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const Json done = e2e::completion_of(*b_, a_->id(), upload, file.id);
    ASSERT_FALSE(done.is_null());
    const std::string path = json::get_string(done, "filepath");
    EXPECT_EQ(path.compare(0, b_->home().size() + 1, b_->home() + "/"), 0) << path;
    EXPECT_EQ(path.substr(path.size() - file.name.size()), file.name);
    EXPECT_EQ(e2e::sha256_of_file(path), e2e::sha256_of_file(file.path));
    EXPECT_TRUE(e2e::wait_printed(*b_, progress(upload, a_->id(), file, file.size)));
    // A file of no bytes gives its sender nothing to serve, so nothing to report.
    if (file.size > 0) {
      EXPECT_TRUE(e2e::wait_printed(*a_, progress(upload, b_->id(), file, file.size)));
    }
    notice.push_back(Json{{"bytes_transferred", std::to_string(file.size)},
                          {"chat_id", upload},
                          {"filesize", std::to_string(file.size)},
                          {"id", file.id}});
  }

  // The receiver's notice of what arrived completes the chat on the sender's page,
  // and records as sent even a file the sender never got to serve.
  std::vector<e2e::offered_file> unserved = {source("unserved.txt", 5000)};
  const std::string other_upload = e2e::upload_id("unserved");
  ASSERT_TRUE(e2e::store_upload(*a_, b_->id(), other_upload, unserved));
  auto sent_count = [&] {
    const std::string body = json::dump(Json{{"id", unserved[0].id}, {"type", "upload"}});
    return json::get_string(json::parse(a_->command("api /info_file " + body)), "bytes_transferred");
  };
  EXPECT_EQ(sent_count(), "0");
  notice.push_back(Json{{"bytes_transferred", "5000"}, {"chat_id", other_upload}, {"filesize", "5000"},
                        {"id", unserved[0].id}});
  EXPECT_EQ(b_->command("http https://" + kAddressA + ":45001/api/v1/completed_downloads " +
                        json::dump(Json{{"files", notice}})),
            "{\"status\": \"success\"}");
  for (const std::string& chat : {upload, other_upload}) {
    EXPECT_FALSE(a_->wait_for_line("event {\"action\": \"download_completed\", \"chat_id\": \"" + chat +
                                   "\", \"device\": \"" + b_->id() + "\"}").empty());
  }
  EXPECT_EQ(sent_count(), "5000");

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

TEST_F(TransferEndToEnd, StoppedOrCutTransfersResumeFromTheTemporaryFileAndEndIdentical) {
  // Stopped by the receiver's user, then asked for again.
  std::vector<e2e::offered_file> stopped = {source("resume/stopped.bin", 200 * kMiB)};
  const std::string original = e2e::sha256_of_file(stopped[0].path);
  const std::string first = e2e::upload_id("stopped");
  offer(first, stopped);
  ASSERT_TRUE(e2e::wait_printed(*b_, "\"chat_id\": \"" + first + "\", \"device\": \"" + a_->id()));
  b_->command("api /stop_download " + json::dump(Json{{"id", first}, {"type", "download"}}));
  const std::string stop_line = download_error(first);
  ASSERT_NE(stop_line.find("stopped by user"), std::string::npos) << stop_line;
  const std::uint64_t kept = size_of(received(quorlin::download_temp_name("resume/stopped.bin", stopped[0].id)));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, stopped[0].size);
  zero_prefix(stopped[0].path, kept);
  b_->command("api /download_file " + json::dump(Json{{"download_id", first}, {"file_id", stopped[0].id}}));
  const Json resumed = e2e::completion_of(*b_, a_->id(), first, stopped[0].id);
  ASSERT_FALSE(resumed.is_null());
  EXPECT_EQ(e2e::sha256_of_file(json::get_string(resumed, "filepath")), original);

  // The sender dies mid-way, comes back, and the receiver is asked again.
  std::vector<e2e::offered_file> cut = {source("resume/cut.bin", 200 * kMiB)};
  const std::string cut_original = e2e::sha256_of_file(cut[0].path);
  const std::string second = e2e::upload_id("cut");
  offer(second, cut);
  const std::string temp = received(quorlin::download_temp_name("resume/cut.bin", cut[0].id));
  const auto deadline = std::chrono::steady_clock::now() + e2e::patience;
  while (size_of(temp) < 4 * kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string a_home = a_->home();
  a_.reset();  // SIGKILL
  ASSERT_FALSE(download_error(second).empty());
  const std::uint64_t cut_kept = size_of(temp);
  ASSERT_GT(cut_kept, 0u);
  ASSERT_LT(cut_kept, cut[0].size);
  zero_prefix(cut[0].path, cut_kept);
  a_ = std::make_unique<e2e::Device>(pair_->a(), a_home, e2e::Run::services_only);
  ASSERT_FALSE(a_->start().empty());
  b_->command("api /download_file " + json::dump(Json{{"download_id", second}, {"file_id", cut[0].id}}));
  const Json recovered = e2e::completion_of(*b_, a_->id(), second, cut[0].id);
  ASSERT_FALSE(recovered.is_null());
  EXPECT_EQ(e2e::sha256_of_file(json::get_string(recovered, "filepath")), cut_original);
  EXPECT_EQ(size_of(temp), 0u);  // renamed into place, none left behind

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// The sender ends without a word while its offer waits on the receiver, which still
// holds its session. Download asked for there finds it gone and waits for it (the
// file stays queued, no failure is told, the sender's session ends), then fetches
// the file whole once the sender is heard again.
TEST_F(TransferEndToEnd, DownloadAskedForWhileTheSenderIsGoneWaitsAndArrivesWholeOnceItIsHeardAgain) {
  std::vector<e2e::offered_file> files = {source("waiting/late.bin", 3 * kMiB)};
  const std::string original = e2e::sha256_of_file(files[0].path);
  // Away when first asked for: the file fails, and waits for the person's Download.
  const std::string aside = files[0].path + ".aside";
  fs::rename(files[0].path, aside);
  const std::string upload = e2e::upload_id("late");
  offer(upload, files);
  ASSERT_NE(download_error(upload).find("remote_file_not_found"), std::string::npos);
  fs::rename(aside, files[0].path);
  const std::string a_id = a_->id();
  const std::string a_home = a_->home();
  ASSERT_FALSE(b_->command("session " + a_id).empty());
  ASSERT_TRUE(a_->kill_now());

  const size_t from = b_->line_count();
  b_->command("api /download_file " + json::dump(Json{{"download_id", upload}, {"file_id", files[0].id}}));
  const auto closed = [&] {
    for (const std::string& line : b_->lines_since(from)) {
      if (line.find("output is finished") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(e2e::eventually(closed));
  EXPECT_EQ(b_->command("session " + a_id), "");
  EXPECT_EQ(received_rows("select status from files_to_receive where id = ?", files[0].id),
            (std::vector<std::vector<std::string>>{{"queued"}}));
  for (const std::string& line : b_->lines_since(from)) EXPECT_EQ(line.find("download_error"), std::string::npos) << line;

  // A starts again and makes itself heard: B fetches the file at once, whole.
  a_ = std::make_unique<e2e::Device>(pair_->a(), a_home, e2e::Run::services_only);
  ASSERT_EQ(a_->start(), a_id);
  a_->command("http https://" + kAddressB + ":45001/api/v1/ping " + json::dump(Json{{"device_id", a_id}}));
  const Json arrived = e2e::completion_of(*b_, a_id, upload, files[0].id);
  ASSERT_FALSE(arrived.is_null());
  EXPECT_EQ(e2e::sha256_of_file(json::get_string(arrived, "filepath")), original);

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

TEST_F(TransferEndToEnd, HostileNamesMakeNothingOutsideTheFolderAndSameNamesNeverReplaceTheUsersFiles) {
  const std::string tag = std::to_string(getpid());
  const std::string absolute = "/tmp/zelk-e2e-" + tag + "-absolute.txt";
  const std::vector<std::string> hostile = {
      absolute, "../escape-" + tag + ".txt", "sub/../../escape2-" + tag + ".txt", "", ".", "..",
  };
  Json::array_t entries;
  for (size_t i = 0; i < hostile.size(); ++i) {
    entries.push_back(Json{{"filename", hostile[i]}, {"filesize", "10"}, {"id", "hostile-" + std::to_string(i)}});
  }
  const std::string hostile_upload = e2e::upload_id("hostile");
  const Json offer_text{{"data", Json{{"files", entries}}},
                        {"id", hostile_upload},
                        {"receiver", b_->id()},
                        {"sender", a_->id()},
                        {"type", "download"}};
  a_->command("http https://" + kAddressB + ":45001/api/v1/create_chat " + json::dump(offer_text));
  // Every file ends refused: wait for that final status, not merely for one past "queued".
  std::vector<std::vector<std::string>> statuses;
  e2e::eventually(
      [&] {
        statuses = received_rows("select status from files_to_receive where download_id = ?", hostile_upload);
        bool refused = statuses.size() == hostile.size();
        for (const auto& row : statuses) refused = refused && row[0] == "error";
        return refused;
      },
      std::chrono::milliseconds(20));
  ASSERT_EQ(statuses.size(), hostile.size());
  for (const auto& row : statuses) EXPECT_EQ(row[0], "error");
  EXPECT_FALSE(fs::exists(absolute));
  for (const auto& entry : fs::recursive_directory_iterator(std::getenv("QUORLIN_TEST_ROOT"))) {
    EXPECT_EQ(entry.path().filename().string().find(tag + ".txt"), std::string::npos) << entry.path();
  }
  // Nothing at all was written for them: the receiver's files are all its own state.
  for (const auto& entry : fs::recursive_directory_iterator(b_->home())) {
    const std::string below = entry.path().string().substr(b_->home().size());
    const bool own_state = below.rfind("/data", 0) == 0 || below.rfind("/cache", 0) == 0 ||
                           below.rfind("/config", 0) == 0;
    EXPECT_TRUE(own_state || entry.is_directory()) << entry.path();
  }

  // The user's files of the same name, of another size or of the very same size,
  // stay as they are: the received file goes beside them.
  write_file(received("same/same.txt"), "old content");
  write_file(received("same/twin.txt"), std::string(5000, 't'));
  std::vector<e2e::offered_file> same = {source("same/same.txt", 5000), source("same/twin.txt", 5000)};
  const std::string same_upload = e2e::upload_id("same");
  offer(same_upload, same);
  // Each file arrives whole, at that name below the folder, as the page is told.
  auto arrived_at = [&](const std::string& upload, const std::vector<std::pair<e2e::offered_file, std::string>>& files) {
    for (const auto& [file, name] : files) {
      const Json completed = e2e::completion_of(*b_, a_->id(), upload, file.id);
      ASSERT_FALSE(completed.is_null()) << file.name;
      EXPECT_EQ(json::get_string(completed, "filepath"), received(name));
      EXPECT_EQ(e2e::sha256_of_file(received(name)), e2e::sha256_of_file(file.path));
    }
  };
  arrived_at(same_upload, {{same[0], "same/same (1).txt"}, {same[1], "same/twin (1).txt"}});
  EXPECT_EQ(read_file(received("same/same.txt")), "old content");
  EXPECT_EQ(read_file(received("same/twin.txt")), std::string(5000, 't'));

  // Names with control, bidirectional and zero-width characters arrive under their
  // cleaned names.
  std::vector<e2e::offered_file> odd = {source("odd/invoice\u202Efdp.exe", 10),
                                        source("odd/bell\x07zero\u200Bwidth\uFEFF.txt", 20)};
  const std::string odd_upload = e2e::upload_id("odd");
  offer(odd_upload, odd);
  arrived_at(odd_upload, {{odd[0], "odd/invoice_fdp.exe"}, {odd[1], "odd/bell_zero_width_.txt"}});
  EXPECT_EQ(received_rows("select filename from files_to_receive where download_id = ? order by filename", odd_upload),
            (std::vector<std::vector<std::string>>{{"odd/bell_zero_width_.txt"}, {"odd/invoice_fdp.exe"}}));

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// Names up to the limit of 255 bytes arrive whole. The receiver is stopped while it
// puts files in place, started again and offered the files again, as the sender's
// delivery does: every file then stands once, under its first name, recorded complete.
TEST_F(TransferEndToEnd, LongNamesArriveAndAStopWhileFilesArePutInPlaceLeavesOneCopyOfEach) {
  std::string sun83;
  for (int i = 0; i < 83; ++i) sun83 += "\xE6\x97\xA5";  // 249 bytes of 3-byte characters
  std::vector<e2e::offered_file> files = {
      source("long/" + std::string(251, 'a') + ".txt", 3000),
      source("long/" + sun83 + ".txt", 3000),
      source("long/" + std::string(255, 'n'), 3000),
  };
  std::set<std::string> many;
  for (int i = 0; i < 600; ++i) {
    files.push_back(source("many/" + std::to_string(i) + ".bin", 2000));
    many.insert(std::to_string(i) + ".bin");
  }
  const std::string upload = e2e::upload_id("stopped while put in place");
  EXPECT_NE(offer(upload, files).find("success"), std::string::npos);
  ASSERT_FALSE(b_->wait_for_line("event {\"action\": \"download_completed\", \"chat_id\": \"" + upload).empty());
  EXPECT_EQ(b_->stop(), 0);

  const std::string b_home = b_->home();
  b_ = std::make_unique<e2e::Device>(pair_->b(), b_home, e2e::Run::services_only);
  ASSERT_FALSE(b_->start().empty());
  EXPECT_NE(e2e::send_offers(*a_, b_->id(), kAddressB, upload, files).find("success"), std::string::npos);
  const auto count_complete = [&] {
    return received_rows("select count(*) from files_to_receive where download_id = ? and status = 'complete'",
                         upload);
  };
  const std::vector<std::vector<std::string>> all = {{std::to_string(files.size())}};
  EXPECT_TRUE(e2e::eventually([&] { return count_complete() == all; }, std::chrono::milliseconds(50)));
  EXPECT_EQ(count_complete(), all);

  for (const auto& file : files) {
    SCOPED_TRACE(file.name.substr(0, 40));
    EXPECT_EQ(received_rows("select received_path from files_to_receive where id = ?", file.id),
              (std::vector<std::vector<std::string>>{{received(file.name)}}));
    EXPECT_EQ(e2e::sha256_of_file(received(file.name)), e2e::sha256_of_file(file.path));
  }
  std::set<std::string> in_many, in_long;
  for (const auto& entry : fs::directory_iterator(received("many"))) in_many.insert(entry.path().filename());
  for (const auto& entry : fs::directory_iterator(received("long"))) in_long.insert(entry.path().filename());
  EXPECT_EQ(in_many, many);
  EXPECT_EQ(in_long, (std::set<std::string>{std::string(251, 'a') + ".txt", sun83 + ".txt", std::string(255, 'n')}));

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// A received folder that the user deleted stays deleted: two days on, the purge at
// the next start forgets its transfer and removes the temporary files of transfers
// that can never be continued, but working out where those would be makes nothing.
TEST_F(TransferEndToEnd, AReceivedFolderTheUserDeletedStaysDeletedThroughThePurgeAtStart) {
  std::vector<e2e::offered_file> trip = {source("Trip/Day1/a.txt", 3000), source("Trip/Day2/b.txt", 4000)};
  const std::string upload = e2e::upload_id("trip");
  EXPECT_NE(offer(upload, trip).find("success"), std::string::npos);
  for (const auto& file : trip) {
    ASSERT_FALSE(e2e::completion_of(*b_, a_->id(), upload, file.id).is_null()) << file.name;
    EXPECT_EQ(e2e::sha256_of_file(received(file.name)), e2e::sha256_of_file(file.path));
  }
  // A transfer that never finished: the sender no longer has its file, and an
  // earlier attempt left part of it under its temporary name.
  std::vector<e2e::offered_file> later = {{"Later/Day3/c.txt", a_->home() + "/outbox/gone-c.txt", 5000, ""}};
  const std::string unfinished = e2e::upload_id("later");
  EXPECT_NE(offer(unfinished, later).find("success"), std::string::npos);
  ASSERT_FALSE(download_error(unfinished).empty());
  const std::string temp = received(quorlin::download_temp_name(later[0].name, later[0].id));
  write_file(temp, "part of c");
  EXPECT_EQ(b_->stop(), 0);

  fs::remove_all(received("Trip"));
  {
    SQLite::Database db(e2e::store_file(b_->home()), SQLite::OPEN_READWRITE);
    db.exec("update files_to_receive set date_created = 1");
    db.exec("update downloads set date_created = 1");
  }
  // The whole core, whose start purges.
  const std::string b_home = b_->home();
  b_ = std::make_unique<e2e::Device>(pair_->b(), b_home, e2e::Run::whole_core);
  ASSERT_FALSE(b_->start().empty());
  EXPECT_EQ(received_rows("select count(*) from files_to_receive where download_id = ?", upload),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_FALSE(fs::exists(received("Trip")));
  EXPECT_FALSE(fs::exists(temp));
  // Nothing but the temporary file went.
  EXPECT_TRUE(fs::is_directory(received("Later/Day3")));

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// A folder the sender stopped serving part-way: the receiver's person asks for it
// while the sender is away. It waits, and keeps counting what stands whole, through
// restarts; once the sender is heard again every file arrives whole.
TEST_F(TransferEndToEnd, AFolderAskedForWhileItsSenderIsAwayWaitsWithItsCountThroughRestartsAndArrivesWhole) {
  std::vector<e2e::offered_file> files;
  std::uint64_t total = 0, whole = 0;
  for (int i = 0; i < 15; ++i) {
    files.push_back(source("Away/f" + std::to_string(10 + i) + ".bin", 20000 + 1000 * static_cast<unsigned>(i)));
    total += files.back().size;
    if (i < 8) whole += files.back().size;
  }
  // The last seven are not there when first asked for, as when the sender went
  // away after the eighth.
  std::vector<std::string> held;
  for (int i = 8; i < 15; ++i) {
    held.push_back(read_file(files[i].path));
    fs::remove(files[i].path);
  }
  const std::string upload = e2e::upload_id("away folder");
  EXPECT_NE(offer(upload, files).find("success"), std::string::npos);
  const auto statuses = [&] {
    return received_rows("select status, count(*) from files_to_receive where download_id = ? group by status "
                         "order by status", upload);
  };
  using Rows = std::vector<std::vector<std::string>>;
  ASSERT_TRUE(e2e::eventually([&] { return statuses() == Rows{{"complete", "8"}, {"error", "7"}}; }))
      << json::dump(Json(statuses()));

  const std::string a_home = a_->home(), b_home = b_->home();
  a_.reset();  // SIGKILL: gone without a word
  for (int i = 8; i < 15; ++i) write_file(files[i].path, held[static_cast<size_t>(i - 8)]);
  const auto restart_b = [&] {
    EXPECT_EQ(b_->stop(), 0);
    b_ = std::make_unique<e2e::Device>(pair_->b(), b_home, e2e::Run::services_only);
    ASSERT_FALSE(b_->start().empty());
  };
  // Started anew, the receiver knows of no session of the sender's: it is away.
  restart_b();
  EXPECT_EQ(b_->command("api /download_files " + json::dump(Json{{"download_id", upload}})),
            R"({"status": "success"})");
  const auto summary = [&] {
    return json::member(json::parse(b_->command("api /chat_info " + json::dump(Json{{"id", upload}}))), "info");
  };
  for (const char* when : {"asked for", "after a restart"}) {
    SCOPED_TRACE(when);
    EXPECT_EQ(statuses(), (Rows{{"queued", "15"}}));
    const Json info = summary();
    EXPECT_EQ(json::get_string(info, "bytes_transferred"), std::to_string(whole));
    EXPECT_EQ(json::get_string(info, "size_of_files"), std::to_string(total));
    EXPECT_EQ(json::get_string(info, "queued_files"), "15");
    EXPECT_EQ(json::get_string(info, "failed_files"), "0");
    if (std::string(when) == "asked for") restart_b();
  }

  // The sender is back and speaks to the receiver, which then knows where it is.
  a_ = std::make_unique<e2e::Device>(pair_->a(), a_home, e2e::Run::services_only);
  ASSERT_FALSE(a_->start().empty());
  const Json text{{"data", "back"}, {"id", "back-1"}, {"receiver", b_->id()}, {"sender", a_->id()}, {"type", "text"}};
  EXPECT_EQ(a_->command("http https://" + kAddressB + ":45001/api/v1/create_chat " + json::dump(text)),
            json::dump(Json{{"id", "back-1"}, {"status", "success"}}));
  ASSERT_TRUE(e2e::eventually([&] { return statuses() == Rows{{"complete", "15"}}; })) << json::dump(Json(statuses()));
  for (const auto& file : files) EXPECT_EQ(e2e::sha256_of_file(received(file.name)), e2e::sha256_of_file(file.path));
  EXPECT_EQ(json::get_string(summary(), "bytes_transferred"), std::to_string(total));

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// Whatever a download is doing when the receiver is told to stop, the receiver ends
// within moments: also when the sender takes no part in the download's new
// connection, at its connect (its answers are dropped) or at its handshake (every
// byte it sends is dropped). The file stays queued and arrives whole after the next
// start.
TEST_F(TransferEndToEnd, AStopEndsPromptlyWhileTheSenderDoesNotAnswerAndTheFileArrivesAfterTheNextStart) {
  if (e2e::run_command("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft (scripts/setup installs it)";
  const struct {
    const char* stage;
    const char* dropped;  // of the sender's packets from its peer port
    const char* state;    // of the download's connection on the receiver while it waits
  } stages[] = {
      {"connect", "tcp flags & (syn | ack) == (syn | ack)", "syn-sent"},
      {"handshake", "ip length > 100", "established"},
  };
  const std::string b_home = b_->home();
  int chats = 0;
  // A chat from the sender makes the receiver ask it who it is: it then knows the
  // sender's address, as its discovery would.
  const auto introduce = [&] {
    const std::string id = "unanswered-" + std::to_string(++chats);
    const Json text{{"data", "here I am"}, {"id", id}, {"receiver", b_->id()}, {"sender", a_->id()}, {"type", "text"}};
    EXPECT_EQ(a_->command("http https://" + kAddressB + ":45001/api/v1/create_chat " + json::dump(text)),
              json::dump(Json{{"id", id}, {"status", "success"}}));
    EXPECT_EQ(b_->command("session " + a_->id()), kAddressA);
  };
  const auto receiver_waits = [&](const std::string& state) {
    const std::string command = "ip netns exec " + pair_->b() + " ss -Htn state " + state + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[1024];
      for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      pclose(pipe);
    }
    return out.find(kAddressA + ":45001") != std::string::npos;
  };

  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.stage);
    introduce();
    ASSERT_EQ(e2e::run_command("ip netns exec " + pair_->a() +
                               " nft 'add table inet unanswered; "
                               "add chain inet unanswered out { type filter hook output priority 0; }; "
                               "add rule inet unanswered out tcp sport 45001 " + stage.dropped + " drop'"),
              0);
    std::vector<e2e::offered_file> files = {source(std::string("unanswered/") + stage.stage + ".bin", 3 * kMiB)};
    const std::string upload = e2e::upload_id(std::string("unanswered ") + stage.stage);
    EXPECT_NE(offer(upload, files).find("success"), std::string::npos);
    // The download's connection waits for the sender's answer.
    ASSERT_TRUE(e2e::eventually([&] { return receiver_waits(stage.state); }, std::chrono::milliseconds(50)));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(b_->stop(std::chrono::seconds(5)), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << stage.stage << ": the receiver ended " << took.count() << " ms after it was told to stop" << std::endl;
    EXPECT_TRUE(b_->printed("download engine stopped"));
    ASSERT_EQ(e2e::run_command("ip netns exec " + pair_->a() + " nft delete table inet unanswered"), 0);
    EXPECT_EQ(received_rows("select status from files_to_receive where id = ?", files[0].id),
              (std::vector<std::vector<std::string>>{{"queued"}}));

    b_ = std::make_unique<e2e::Device>(pair_->b(), b_home, e2e::Run::services_only);
    ASSERT_FALSE(b_->start().empty());
    introduce();
    const Json arrived = e2e::completion_of(*b_, a_->id(), upload, files[0].id);
    ASSERT_FALSE(arrived.is_null());
    EXPECT_EQ(e2e::sha256_of_file(json::get_string(arrived, "filepath")), e2e::sha256_of_file(files[0].path));
  }
  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

// A peer counts a chat answered "success" as delivered and never sends it again:
// the receiver keeps it even when it is stopped right after the answer, behind a
// large offer still being stored.
TEST_F(TransferEndToEnd, ChatsAnsweredJustBeforeAStopAreStoredAfterIt) {
  std::vector<e2e::offered_file> many;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".txt";
    many.push_back(e2e::offered_file{name, a_->home() + "/outbox/" + name, 1, "many-" + std::to_string(i)});
  }
  const std::string upload = e2e::upload_id("many");
  ASSERT_EQ(e2e::send_offers(*a_, b_->id(), kAddressB, upload, many),
            json::dump(Json{{"id", upload}, {"status", "success"}}));
  const Json text{{"data", "kept through a stop"}, {"id", "chat-before-stop"}, {"receiver", b_->id()},
                  {"sender", a_->id()},           {"type", "text"}};
  ASSERT_EQ(a_->command("http https://" + kAddressB + ":45001/api/v1/create_chat " + json::dump(text)),
            json::dump(Json{{"id", "chat-before-stop"}, {"status", "success"}}));
  EXPECT_EQ(b_->stop(), 0);

  const std::string b_home = b_->home();
  b_ = std::make_unique<e2e::Device>(pair_->b(), b_home, e2e::Run::services_only);
  ASSERT_FALSE(b_->start().empty());
  const Json stored = json::parse(b_->command("api /chat_info " + json::dump(Json{{"id", "chat-before-stop"}})));
  EXPECT_EQ(json::get_string(stored, "data"), "kept through a stop");
  EXPECT_EQ(json::get_string(stored, "sender"), a_->id());
  EXPECT_EQ(received_rows("select count(*) from files_to_receive where download_id = ?", upload),
            (std::vector<std::vector<std::string>>{{"3000"}}));

  EXPECT_EQ(a_->stop(), 0);
  EXPECT_EQ(b_->stop(), 0);
}

}  // namespace
