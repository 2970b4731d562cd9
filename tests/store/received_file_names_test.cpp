#include "store/received_file_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "store/downloads_folder_fixture.h"
#include "support/test_files.h"

namespace {

using namespace std::string_literals;
using test_support::repeated;

TEST(ReceivedFileNames, RefusesNamesThatCouldLeaveTheFolder) {
  const std::vector<std::string> refused = {
      "",        "/etc/x",     "/",          "..",          "../x",        "a/../../x", "a/..",
      "a/../b",  "x/..",       "a\0b"s,      "a\nb",        "tab\there",   "del\x7f",   "\x1b[31m",
  };
  for (const auto& name : refused) {
    EXPECT_FALSE(quorlin::is_acceptable_received_name(name)) << name;
  }
  const std::vector<std::string> accepted = {
      "photo.jpg", "Holiday/img.png", "ünïcødé ✓.txt", "a/./b.txt", "..a", "a..b", "a\\b.jpg", "...", "sub/",
  };
  for (const auto& name : accepted) {
    EXPECT_TRUE(quorlin::is_acceptable_received_name(name)) << name;
  }
}

// Names that would show as something else, or carry control codes, are cleaned
// character by character; bytes that are no UTF-8 stay as they are and never form
// one of those characters. A name that still holds one is refused as a path.
TEST(ReceivedFileNames, MisleadingCharactersBecomeUnderscores) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},                     // right-to-left override
      {"\u202A\u202B\u202C\u202D.txt", "____.txt"},                  // embeddings, pop, left-to-right override
      {"a\u2066b\u2067c\u2068d\u2069.txt", "a_b_c_d_.txt"},          // isolates
      {"mark\u200E\u200F\u061C.txt", "mark___.txt"},                  // direction marks
      {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF.txt", "zero_width____.txt"},
      {"tab\there\nnew\x01\x1b[31m\x7f.txt", "tab_here_new__[31m_.txt"},
      {"nul\0byte.txt"s, "nul_byte.txt"},
      {"c1\xC2\x85\xC2\x9F.txt", "c1__.txt"},                             // C1 controls
      {"ünïcødé ✓ \u2028 日本.txt", "ünïcødé ✓ \u2028 日本.txt"},       // ordinary characters stay
      {"\xE2\x80.txt", "\xE2\x80.txt"},                                // a cut sequence stays as bytes
      {"\xE2\xE2\x80\xAE.txt", "\xE2_.txt"},                          // a stray lead byte, then U+202E
      {"\xE0\x80\xAE\xC0\xAE\xF0\x82\x80\xAE.txt", "\xE0\x80\xAE\xC0\xAE\xF0\x82\x80\xAE.txt"},  // overlong forms
      {"\xED\xA0\x80\xFF.txt", "\xED\xA0\x80\xFF.txt"},              // a surrogate, a byte never in UTF-8
  };
  for (const auto& [name, cleaned] : cases) {
    EXPECT_EQ(quorlin::clean_received_name(name), cleaned) << name;
    EXPECT_EQ(quorlin::is_acceptable_received_name(name), name == cleaned) << name;
    EXPECT_TRUE(quorlin::is_acceptable_received_name(cleaned)) << cleaned;
  }
}

const std::string kSun82 = repeated("\xE6\x97\xA5", 82), kSun83 = kSun82 + "\xE6\x97\xA5";

TEST(ReceivedFileNames, NumberedNamesGoBesideInTheDesktopsForm) {
  const std::vector<std::tuple<std::string, unsigned, std::string>> cases = {
      {"/d/invoice.pdf", 0, "/d/invoice.pdf"},
      {"/d/invoice.pdf", 1, "/d/invoice (1).pdf"},
      {"/d/archive.tar.gz", 12, "/d/archive.tar (12).gz"},
      {"/d/README", 2, "/d/README (2)"},
      {"/d/.profile", 1, "/d/.profile (1)"},
      {"/d.old/README", 1, "/d.old/README (1)"},
      // A name that the counter would take past 255 bytes loses its end, not its extension.
      {"/d/" + std::string(247, 'a') + ".pdf", 1, "/d/" + std::string(247, 'a') + " (1).pdf"},
      {"/d/" + std::string(248, 'a') + ".pdf", 1, "/d/" + std::string(247, 'a') + " (1).pdf"},
      {"/d/" + std::string(251, 'a') + ".pdf", 12, "/d/" + std::string(246, 'a') + " (12).pdf"},
      {"/d/" + std::string(255, 'r'), 1, "/d/" + std::string(251, 'r') + " (1)"},
      // ... and never half a character: 82 three-byte characters are 246 bytes, 83 would be 249.
      {"/d/" + kSun83 + ".txt", 1, "/d/" + kSun82 + " (1).txt"},
      // An extension that leaves no room: the counter goes at the end of what fits.
      {"/d/x." + std::string(253, 'e'), 1, "/d/x." + std::string(249, 'e') + " (1)"},
  };
  for (const auto& [path, n, numbered] : cases) {
    EXPECT_EQ(quorlin::numbered_received_path(path, n), numbered) << path << " " << n;
    EXPECT_TRUE(quorlin::is_numbered_received_path(numbered, path)) << numbered;
    EXPECT_LE(numbered.size() - numbered.rfind('/') - 1, std::max<std::size_t>(path.size() - path.rfind('/') - 1, 255));
  }
  for (const std::string other : {"/d/invoice ().pdf", "/d/invoice (x).pdf", "/d/invoice (01).pdf",
                                  "/d/invoice (1).pdf.pdf", "/d/other (1).pdf", "/e/invoice (1).pdf",
                                  "/d/invoice(1).pdf"}) {
    EXPECT_FALSE(quorlin::is_numbered_received_path(other, "/d/invoice.pdf")) << other;
  }
}

using FreeNames = store_test::DownloadsFolderTest;

// Free names go on from the last number the search took, past names it handed out
// but not yet taken, and back to the name itself once that is free.
TEST_F(FreeNames, TheSearchGoesOnFromTheLastNumberTaken) {
  const std::string wanted = at("x.txt");
  quorlin::free_name_search search;
  auto next = [&] { return quorlin::next_free_received_path(search, wanted); };
  auto stand = [](const std::string& path) { std::ofstream(path) << "taken"; };
  EXPECT_EQ(next(), at("x.txt"));
  EXPECT_EQ(next(), at("x (1).txt")) << "a name handed out counts as taken";
  stand(at("x.txt"));
  stand(at("x (1).txt"));
  stand(at("x (3).txt"));
  EXPECT_EQ(next(), at("x (2).txt"));
  stand(at("x (2).txt"));
  std::remove(at("x (1).txt").c_str());
  EXPECT_EQ(next(), at("x (4).txt")) << "numbers below the last one taken are not asked again";
  search.handed.clear();  // as after a batch: what was handed out stands in the folder now
  std::remove(at("x.txt").c_str());
  EXPECT_EQ(next(), at("x.txt"));
  // A new search starts from the first free number.
  quorlin::free_name_search fresh;
  stand(at("x.txt"));
  EXPECT_EQ(quorlin::next_free_received_path(fresh, wanted), at("x (1).txt"));
}

TEST(ReceivedFileNames, LexicalNormalForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/../c", "/a/c"}, {"/a/./b//c/", "/a/b/c"}, {"/../a", "/a"}, {"a/../../b", "../b"},
      {"", "."},             {"./", "."},              {"/", "/"},      {"a/b/..", "a"},
  };
  for (const auto& [path, normal] : cases) {
    EXPECT_EQ(quorlin::lexically_normal(path), normal) << path;
  }
}

using ReceivedFilePath = store_test::DownloadsFolderTest;

TEST_F(ReceivedFilePath, AcceptedNamesStayBelowTheFolderAndRefusedOnesGiveNoPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo.jpg"},
      {"Holiday/2016/img.png", "Holiday/2016/img.png"},
      {"a/./b.txt", "a/b.txt"},
      {"ünïcødé ✓.txt", "ünïcødé ✓.txt"},
      {".", ""},
      {"./", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/passwd", ""},
      {"", ""},
      {"evil\0name"s, ""},
  };
  for (const auto& [name, below] : cases) {
    const std::string path = quorlin::received_file_path(name);
    EXPECT_EQ(path, below.empty() ? "" : folder + "/" + below) << name;
  }
}

// A received name that a file system cannot hold is cut between characters, its
// extension kept; one that has a temporary file's form is shifted out of it, so that
// no received file can stand where a download gathers its bytes. Others stay as they are.
TEST_F(ReceivedFilePath, NamesAreFittedToTheFileSystemAndNeverTakeTheTemporaryForm) {
  const std::string sun = "\xE6\x97\xA5";  // 3 bytes
  const std::string digest(quorlin::temporary_digest_length, 'a');
  const std::string mark = quorlin::temporary_name_mark(digest);
  const std::string shifted = "." + digest + "_tmp";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"photo.jpg", "photo.jpg"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(296, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {repeated(sun, 100) + ".txt", repeated(sun, 83) + ".txt"},  // 253 bytes: no character cut in two
      {repeated(sun, 100), repeated(sun, 85)},
      {std::string(300, 'f') + "/x.txt", std::string(255, 'f') + "/x.txt"},
      {"x." + std::string(300, 'e'), ("x." + std::string(300, 'e')).substr(0, 255)},  // no type is that long
      {"doc.txt" + mark + ".txt", "doc.txt" + shifted + ".txt"},
      {"README" + mark, "README" + shifted},
      {"a" + mark + mark, "a" + shifted + shifted},
      {"folder" + mark + "/x.txt", "folder" + mark + "/x.txt"},  // only a file is ever temporary
      {"doc.txt." + std::string(31, 'a') + ".tmp", "doc.txt." + std::string(31, 'a') + ".tmp"},
      {"doc.txt." + std::string(32, 'A') + ".tmp", "doc.txt." + std::string(32, 'A') + ".tmp"},
      {"doc.txt" + mark + "x", "doc.txt" + mark + "x"},
  };
  for (const auto& [name, fitted] : cases) {
    SCOPED_TRACE(name.substr(0, 60) + " (" + std::to_string(name.size()) + " bytes)");
    EXPECT_EQ(quorlin::fitted_received_name(name), fitted);
    EXPECT_FALSE(quorlin::has_temporary_form(fitted));
    EXPECT_EQ(quorlin::received_file_path(name), folder + "/" + fitted);
  }
  // A temporary file's own name is taken as it stands.
  EXPECT_TRUE(quorlin::has_temporary_form("doc.txt" + mark + ".txt"));
  EXPECT_EQ(quorlin::received_temp_path("doc.txt" + mark + ".txt"), folder + "/doc.txt" + mark + ".txt");
}

}  // namespace
