#include "receive/sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json.h"
#include "foundation/utf8.h"
#include "receive/committer.h"
#include "receive/temp_files.h"
#include "platform/platform.h"
#include "store/downloads_folder_fixture.h"
#include "store/received_file_names.h"
#include "store/settings.h"
#include "support/page_events.h"
#include "support/test_files.h"

namespace {

using quorlin::standard_file_output;

using test_support::file_size_limit;
using test_support::read_file;
using test_support::repeated;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class DownloadSink : public store_test::DownloadsFolderTest {
 protected:
  std::shared_ptr<standard_file_output> sink(const std::string& file_id, const std::string& name) {
    auto out = std::make_shared<standard_file_output>();
    out->file_id = file_id;
    out->download_id = "download-1";
    out->filename = name;
    return out;
  }

  // Puts the sink's file in place as the engine does: its download closed whole at
  // the count of bytes written, then committed. True when nothing failed.
  static bool put_in_place(const std::shared_ptr<standard_file_output>& out, quorlin::committer& batches) {
    out->filesize = out->bytes_transferred;
    quorlin::close_download(out, batches);
    batches.commit_all();
    return out->error.empty();
  }
  static bool put_in_place(const std::shared_ptr<standard_file_output>& out) {
    quorlin::committer batches(nullptr, nullptr);
    return put_in_place(out, batches);
  }
  // Appends bytes as the transfer client does, counting what was written.
  static std::size_t write(standard_file_output& out, const std::string& bytes) {
    const std::size_t written = out.write_temp_bytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    out.bytes_transferred += written;
    return written;
  }
};

// Each file id has a temporary file of its own, which a later attempt continues.
TEST_F(DownloadSink, EachFileContinuesItsOwnTemporaryFile) {
  const std::string mine = quorlin::download_temp_name("doc.txt", "file-a");
  const std::string theirs = quorlin::download_temp_name("doc.txt", "file-b");
  EXPECT_NE(mine, theirs);
  {
    auto out = sink("file-a", "doc.txt");
    ASSERT_TRUE(out->open_temp_file(mine));
    EXPECT_TRUE(exists(at(mine)));
    EXPECT_EQ(out->write_temp_bytes(std::string(1000, 'a').data(), 1000), 1000u);
  }  // destroyed while open: closed, left in place
  EXPECT_EQ(read_file(at(mine)).size(), 1000u);
  {
    auto other = sink("file-b", "doc.txt");
    ASSERT_TRUE(other->open_temp_file(theirs));
    EXPECT_EQ(other->write_temp_bytes("zz", 2), 2u);
  }
  {
    auto out = sink("file-a", "doc.txt");
    ASSERT_TRUE(out->open_temp_file(mine));
    EXPECT_EQ(out->write_temp_bytes("bc", 2), 2u);
  }
  EXPECT_EQ(read_file(at(mine)), std::string(1000, 'a') + "bc");
  EXPECT_EQ(read_file(at(theirs)), "zz");
}

// True when every byte of text belongs to a whole UTF-8 sequence.
bool whole_characters(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = quorlin::utf8::sequence_at(text, at, c);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Every name that can be received has a temporary name that can be made: within the
// limit of one component, in the final file's folder (also when that is chosen by
// the file's type), cut only between characters, ending in the file's extension
// once and never in a long one, and of the file id's own.
TEST_F(DownloadSink, TemporaryNamesFitTheNameLimitAndTheFinalFilesFolder) {
  struct Case {
    std::string name;
    std::string ends_with;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", ".tmp.jpg"},
      {"README", ".tmp"},
      {"png", ".tmp.png"},  // the whole name is read as the type
      {".profile", ".tmp"},
      {"a.b/c", ".tmp"},
      {std::string(251, 'a') + ".txt", ".tmp.txt"},
      {std::string(255, 'n'), ".tmp"},
      {"sub/" + std::string(251, 'b') + ".jpg", ".tmp.jpg"},
      {repeated("\xE6\x97\xA5", 83) + ".txt", ".tmp.txt"},  // 3-byte characters, 253 bytes
      {repeated("\xE6\x97\xA5", 85), ".tmp"},
      {"x." + std::string(253, 'e'), ".tmp"},  // no type has so long an extension
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)");
    const std::string temp = quorlin::download_temp_name(c.name, "file-a");
    EXPECT_NE(temp, quorlin::download_temp_name(c.name, "file-b"));
    const std::size_t folder_end = c.name.rfind('/') + 1;
    ASSERT_EQ(temp.compare(0, folder_end, c.name, 0, folder_end), 0);
    const std::string last = temp.substr(folder_end);
    EXPECT_LE(last.size(), quorlin::max_name_bytes);
    EXPECT_TRUE(whole_characters(last));
    EXPECT_EQ(last.compare(last.size() - c.ends_with.size(), c.ends_with.size(), c.ends_with), 0) << last;
    // What is kept of the name is where it starts.
    const std::string kept = last.substr(0, last.find(".", std::min<std::size_t>(last.size(), 1)));
    EXPECT_EQ(c.name.compare(folder_end, kept.size(), kept), 0) << last;

    auto out = sink("file-a", c.name);
    ASSERT_TRUE(out->open_temp_file(temp)) << out->error;
    EXPECT_TRUE(out->delete_temp_file());

    quorlin::settings::set_downloads_folder("");
    const std::string final_path = quorlin::received_file_path(c.name);
    const std::string temp_path = quorlin::received_temp_path(temp);
    quorlin::settings::set_downloads_folder(folder);
    ASSERT_FALSE(temp_path.empty());
    EXPECT_EQ(temp_path.substr(0, temp_path.rfind('/')), final_path.substr(0, final_path.rfind('/')));
  }
}

TEST_F(DownloadSink, PuttingInPlaceRenamesOnceAndAnnouncesTheFullPath) {
  auto out = sink("file-a", "x.txt");
  ASSERT_TRUE(out->open_temp_file("x.txt.tmp.txt"));
  write(*out, "new");
  quorlin::committer batches(nullptr, nullptr);
  ASSERT_TRUE(put_in_place(out, batches));
  EXPECT_EQ(read_file(at("x.txt")), "new");
  EXPECT_FALSE(exists(at("x.txt.tmp.txt")));
  EXPECT_EQ(out->final_path(), at("x.txt"));
  batches.commit_all();  // nothing more to put in place, nothing more told

  const auto events = test_support::page_events("download_completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(quorlin::json::get_string(events[0], "filepath"), at("x.txt"));
  EXPECT_EQ(quorlin::json::get_string(events[0], "file_id"), "file-a");
  EXPECT_EQ(quorlin::json::get_string(events[0], "chat_id"), "download-1");
}

TEST_F(DownloadSink, DeleteRemovesAClosedTemporaryFileAndReportsAMissingOne) {
  auto out = sink("file-a", "y.bin");
  ASSERT_TRUE(out->open_temp_file("y.bin.tmp.bin"));
  write(*out, "zz");
  out->flush();
  EXPECT_TRUE(out->delete_temp_file());
  EXPECT_FALSE(exists(at("y.bin.tmp.bin")));
  EXPECT_FALSE(out->delete_temp_file());
}

// Whatever stands at the final name, a file, a link or a folder, stays as it is:
// the received file takes the first free numbered name beside it.
TEST_F(DownloadSink, PuttingInPlaceNeverReplacesAnythingAtTheName) {
  const std::string outside = folder + "-elsewhere";
  write_file(outside, "keep");
  write_file(at("x.txt"), "the user's x");
  ASSERT_EQ(symlink(outside.c_str(), at("x (1).txt").c_str()), 0);
  ASSERT_EQ(mkdir(at("x (2).txt").c_str(), 0700), 0);

  std::vector<std::string> placed;
  for (const std::string content : {"first", "second"}) {
    auto out = sink("file-" + content, "x.txt");
    ASSERT_TRUE(out->open_temp_file(quorlin::download_temp_name("x.txt", out->file_id)));
    write(*out, content);
    ASSERT_TRUE(put_in_place(out)) << out->error;
    placed.push_back(out->final_path());
    EXPECT_EQ(read_file(out->final_path()), content);
  }
  EXPECT_EQ(placed, (std::vector<std::string>{at("x (3).txt"), at("x (4).txt")}));
  EXPECT_EQ(read_file(at("x.txt")), "the user's x");
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(at("x (1).txt")));
  EXPECT_TRUE(std::filesystem::is_directory(at("x (2).txt")));
  const auto events = test_support::page_events("download_completed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(quorlin::json::get_string(events[0], "filepath"), at("x (3).txt"));
  EXPECT_EQ(quorlin::json::get_string(events[1], "filepath"), at("x (4).txt"));
  std::filesystem::remove(outside);
}

TEST_F(DownloadSink, WritesOnlyIntoARegularFileOfItsOwn) {
  const std::string outside = folder + "-outside";
  write_file(outside, "keep");
  ASSERT_EQ(symlink(outside.c_str(), at("a.txt.tmp.txt").c_str()), 0);
  ASSERT_EQ(mkdir(at("b.txt.tmp.txt").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(at("c.txt.tmp.txt").c_str(), 0600), 0);

  for (const std::string name : {"a.txt", "b.txt", "c.txt"}) {
    auto out = sink("file-a", name);
    EXPECT_FALSE(out->open_temp_file(name + ".tmp.txt")) << name;
    EXPECT_FALSE(out->error.empty()) << name;
    EXPECT_EQ(out->write_temp_bytes("x", 1), 0u);
  }
  EXPECT_EQ(read_file(outside), "keep");

  auto refused = sink("file-a", "../escape.txt");
  EXPECT_FALSE(refused->open_temp_file("../escape.txt.tmp.txt"));
  EXPECT_FALSE(exists(folder + "/../escape.txt.tmp.txt"));
}

// Bytes that cannot reach the disk never make a complete file: the failure shows up
// at a write or, for buffered bytes, when the file is put in place. Once one failed,
// the writes after it are refused, so that the engine stops within a few writes
// rather than once the whole file has come.
TEST_F(DownloadSink, BytesThatDoNotReachTheDiskFailTheRename) {
  struct Case {
    const char* what;
    int writes;
    bool write_refused;  // a write must have been refused; else the failure may show at either
  } cases[] = {
      {"a few writes", 4, false},
      {"many megabytes of writes", 256, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = sink("file-a", "big.bin");
    ASSERT_TRUE(out->open_temp_file("big.bin.tmp.bin"));

    file_size_limit limit(32 * 1024);
    ASSERT_TRUE(limit.set);

    const std::string chunk(16384, 'q');
    bool short_write = false;
    for (int i = 0; i < c.writes && !short_write; ++i) short_write = write(*out, chunk) != 16384u;
    // Announced as many bytes as were given to it.
    const std::uint64_t given = out->bytes_transferred + (short_write ? chunk.size() : 0);
    out->filesize = given;
    quorlin::committer batches(nullptr, nullptr);
    quorlin::close_download(out, batches);
    batches.commit_all();
    const bool renamed = exists(at("big.bin"));
    limit.lift();

    if (c.write_refused) {
      EXPECT_TRUE(short_write);
    }
    EXPECT_FALSE(renamed);
    EXPECT_FALSE(out->error.empty());
    EXPECT_TRUE(test_support::page_events("download_completed").empty());
    ASSERT_FALSE(test_support::page_events("download_error").empty());
    out->delete_temp_file();
  }
}

// A large file goes to the disk beside the writer: pieces of any size, a flush midway
// (with a buffer part-filled) and the putting in place leave every byte in order.
TEST_F(DownloadSink, PiecesOfAnySizeArriveInOrderAcrossManyBuffers) {
  std::string bytes(3 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  const std::size_t pieces[] = {1, 4096, 7, 65536, 65535, 70000, 16376};
  auto out = sink("file-a", "large.bin");
  ASSERT_TRUE(out->open_temp_file("large.bin.tmp.bin"));
  std::size_t done = 0;
  bool flushed = false;
  for (std::size_t n = 0; done < bytes.size(); ++n) {
    const std::size_t piece = std::min(pieces[n % (sizeof pieces / sizeof pieces[0])], bytes.size() - done);
    ASSERT_EQ(out->write_temp_bytes(bytes.data() + done, static_cast<std::int32_t>(piece)), piece);
    done += piece;
    if (!flushed && done > bytes.size() / 2) {
      out->flush();
      flushed = true;
      EXPECT_EQ(std::filesystem::file_size(at("large.bin.tmp.bin")), done);
    }
  }
  out->bytes_transferred = done;
  ASSERT_TRUE(put_in_place(out)) << out->error;
  EXPECT_TRUE(read_file(at("large.bin")) == bytes);
}

}  // namespace
