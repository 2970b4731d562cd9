/*
 * Checks the requests that show or open local files, reset the downloads folder and wake the
 * window. Each test starts with one sent and one received file on disk and a matching row for each
 * in the store. Showing a file ends as a call to a fake file manager on a private bus, opening one
 * ends at a fake opener, and the tests compare both the reply and the paths that got there. Page
 * events are read from the recorded native events, which a test clears before the step it wants to
 * judge.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <string>
#include <vector>

#include "api/api.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "store/downloads.h"
#include "store/pending.h"
#include "store/settings.h"
#include "store/transfer_files.h"
#include "store/uploads.h"
#include "support/fake_bus.h"
#include "support/fake_opener.h"
#include "support/page_events.h"
#include "support/wait.h"
#include "support/peer_fixture.h"
#include "support/test_files.h"

namespace {

namespace database = quorlin::database;
namespace json = quorlin::json;
using peer_test::kPeer;
using quorlin::Json;
using quorlin::api::request;
using quorlin::test::FakeOpener;
using store_test::transfer_file;
using Arguments = FakeOpener::Arguments;

const std::string kSuccess = R"({"status": "success"})";
const std::string kError = R"({"status": "error"})";
const std::string kNotFound = R"({"error_code": "not_found", "status": "error"})";

// Writes an empty file and returns its full path. The folder name holds a space, so even a plain
// file name makes a path that needs correct quoting.
std::string make_file(const std::string& relative) {
  return test_support::write_file(test_support::test_root() + "/local files/" + relative, "");
}

std::string id_body(const std::string& id) { return json::dump(Json{{"id", id}}); }

class LocalFilesTest : public peer_test::PeerTest {
 protected:
  // The base fixture comes first, because the device id and the store it prepares are used for the
  // two rows below.
  void SetUp() override {
    PeerTest::SetUp();
    ASSERT_TRUE(bus_.ok());
    // A name that a shell or an option parser would take apart.
    sent_ = make_file("sent/-rf \"it's\" $HOME `x`.txt");
    received_ = make_file("received/r;ls *.txt");
    const std::string self = quorlin::settings::get_deviceid();
    // The directions are opposite: the upload goes from this device to kPeer, the download from
    // kPeer to this device. The ids sent-id and received-id are what the requests look up.
    database::create_upload("", "up", self, kPeer, {transfer_file("sent-id", "s.txt", "0", sent_)});
    database::create_download("", "down", kPeer, self, {transfer_file("received-id", "r.txt", "0", received_)});
  }

  // Paths the file browser was asked to show, after waiting (bounded) for count of them.
  std::vector<std::string> shown(size_t count) {
    std::vector<std::string> paths;
    // The first argument of each call is a list of file URIs. Turning them back into local paths
    // undoes the escaping, so tests can compare with the names as they are on disk.
    for (const QDBusMessage& call : manager_.wait_for_calls(count)) {
      for (const QString& uri : call.arguments().value(0).toStringList())
        paths.push_back(QUrl(uri).toLocalFile().toStdString());
    }
    return paths;
  }

  // The order of these members matters: the addresses and the fake service are built from the bus,
  // so it must be declared before them and is destroyed after them.
  quorlin::test::PrivateBus bus_;
  quorlin::test::BusAddresses addresses_{bus_.address()};
  quorlin::test::FakeService manager_{bus_, "org.freedesktop.FileManager1"};
  FakeOpener opener_;
  std::string sent_, received_;
};

TEST_F(LocalFilesTest, EachLookupFindsOnlyItsOwnKindAndHandsOnItsPath) {
  // Ids of the other kind, a missing id, a body that is not JSON, an empty body and an id that is
  // a number all get the plain error, without the error code used for a missing file.
  const struct {
    const char* path;
    std::string body;
  } refused[] = {
      {"/show_uploaded_file", id_body("received-id")}, {"/show_downloaded_file", id_body("sent-id")},
      {"/open_downloaded_file", id_body("sent-id")},   {"/show_uploaded_file", "{}"},
      {"/show_downloaded_file", "not json"},           {"/open_downloaded_file", ""},
      {"/open_downloaded_file", R"({"id": 5})"},
  };
  for (const auto& c : refused) EXPECT_EQ(request(c.path, c.body, "from_ui"), kError) << c.path << " " << c.body;

  EXPECT_EQ(request("/show_uploaded_file", id_body("sent-id"), "from_ui"), kSuccess);
  EXPECT_EQ(request("/show_downloaded_file", id_body("received-id"), "from_ui"), kSuccess);
  // The exact list also covers the refused requests above: a path shown by one of them would stand
  // before these two.
  EXPECT_EQ(shown(2), (std::vector<std::string>{sent_, received_}));
  EXPECT_EQ(request("/open_downloaded_file", id_body("received-id"), "from_ui"), kSuccess);
  EXPECT_EQ(opener_.wait_for_calls(1), std::vector<Arguments>{{received_}});
}

TEST_F(LocalFilesTest, FileWhoseDownloadHasNotFinishedIsFoundButNothingOpensAndTheReplySaysSo) {
  // The row stays while the file goes, so the lookup succeeds and the reply is not_found, not the
  // plain error of an unknown id.
  QFile::remove(QString::fromStdString(received_));
  EXPECT_EQ(request("/show_downloaded_file", id_body("received-id"), "from_ui"), kNotFound);
  EXPECT_EQ(request("/open_downloaded_file", id_body("received-id"), "from_ui"), kNotFound);
  // What does arrive shows that nothing came before it.
  request("/show_uploaded_file", id_body("sent-id"), "from_ui");
  request("/open_file", json::dump(Json{{"file", sent_}}), "from_ui");
  EXPECT_EQ(shown(1), std::vector<std::string>{sent_});
  EXPECT_EQ(opener_.wait_for_calls(1), std::vector<Arguments>{{sent_}});
}

TEST_F(LocalFilesTest, OnlyExistingAbsolutePathsAreOpened) {
  const std::string folder = QFileInfo(QString::fromStdString(sent_)).absolutePath().toStdString();
  const QString old_current = QDir::currentPath();
  // From the file's own folder the relative name, the ../sent/ path and the dot all lead to
  // something that exists. They are refused for being relative, not for being missing.
  QDir::setCurrent(QString::fromStdString(folder));
  const std::string relative = QFileInfo(QString::fromStdString(sent_)).fileName().toStdString();
  for (const std::string& body :
       {json::dump(Json{{"file", relative}}), json::dump(Json{{"file", sent_ + ".gone"}}),
        json::dump(Json{{"file", "../sent/" + relative}}), std::string("{}"), json::dump(Json{{"folder", "."}})}) {
    EXPECT_EQ(request("/open_file", body, "from_ui"), kNotFound) << body;
    EXPECT_EQ(request("/open_folder", body, "from_ui"), kNotFound) << body;
  }
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  QDir::setCurrent(old_current);

  EXPECT_EQ(request("/open_file", json::dump(Json{{"file", sent_}}), "from_ui"), kSuccess);
  ASSERT_EQ(opener_.wait_for_calls(1).size(), 1u);
  EXPECT_EQ(request("/open_folder", json::dump(Json{{"folder", folder}}), "from_ui"), kSuccess);
  auto calls = opener_.wait_for_calls(2);
  // The folder is a prefix of the file's path, so after sorting it comes first whatever order the
  // calls were noted in.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Arguments>{{folder}, {sent_}}));
}

// A machine without a program for the item (or without a file manager) must not
// look as if it showed it: an opener that gives up tells the page, and no opener
// at all is said in the reply.
TEST_F(LocalFilesTest, AnOpenerThatFailsTellsThePageAndAMissingOneIsSaidInTheReply) {
  const std::string folder = QFileInfo(QString::fromStdString(sent_)).absolutePath().toStdString();
  {
    // Lives in this block alone, so it is gone before PATH is replaced below.
    FakeOpener refusing(3);
    quorlin::platform::clear_recorded_native_events();
    const struct {
      const char* path;
      std::string body;
      const char* what;
      std::string item;
    } cases[] = {
        {"/open_file", json::dump(Json{{"file", sent_}}), "open", sent_},
        {"/open_downloaded_file", id_body("received-id"), "open", received_},
    };
    for (const auto& c : cases) {
      // The request succeeds even though the opener then gives up; that failure reaches the page
      // as a separate event, so it is polled for instead of read from the reply.
      EXPECT_EQ(request(c.path, c.body, "from_ui"), kSuccess) << c.path;
      const Json told{{"action", "open_failed"}, {"path", c.item}, {"reason", "refused"}, {"what", c.what}};
      EXPECT_TRUE(test_support::wait_until([&] {
        for (const Json& event : test_support::page_events("open_failed"))
          if (json::dump(event) == json::dump(told)) return true;
        return false;
      })) << c.path;
    }
    EXPECT_EQ(refusing.wait_for_calls(2).size(), 2u);
  }
  // No opener on the path at all.
  const QByteArray path = qgetenv("PATH");
  // PATH now names just the folder of the sent file, where there is no opener to find.
  qputenv("PATH", QByteArray::fromStdString(folder));
  const std::string no_opener = R"({"error_code": "no_opener", "status": "error"})";
  EXPECT_EQ(request("/open_file", json::dump(Json{{"file", sent_}}), "from_ui"), no_opener);
  EXPECT_EQ(request("/open_folder", json::dump(Json{{"folder", folder}}), "from_ui"), no_opener);
  // The environment is shared by the whole process; later tests need their programs again.
  qputenv("PATH", path);
}

TEST_F(LocalFilesTest, ResetDownloadsFolderForgetsTheChoiceAndTellsThePage) {
  // Runs once with a chosen folder and once with none, since a reset with nothing to forget must
  // still succeed and send its event.
  for (const std::string chosen : {"/home/someone/Chosen", ""}) {
    quorlin::settings::set_downloads_folder(chosen);
    quorlin::platform::clear_recorded_native_events();
    EXPECT_EQ(request("/reset_downloads_folder", "{}", "from_ui"), kSuccess);
    EXPECT_EQ(quorlin::settings::get_downloads_folder(), "");
    EXPECT_EQ(store_test::single("select config_value from config where config_key = 'downloads_folder'"), "");
    EXPECT_EQ(quorlin::platform::recorded_native_events(), std::vector<std::string>{R"({"action": "device_updated"})"});
  }
}

TEST_F(LocalFilesTest, WakeUpShowsThePendingFilesThenRaisesTheWindow) {
  std::vector<std::vector<std::string>> events_seen_by_window;
  // Copies the events recorded at the moment the window is raised. An event found in the copy was
  // therefore sent before the window came up, which is how the order is proved.
  quorlin::platform::install_wake_up_hook(
      [&] { events_seen_by_window.push_back(quorlin::platform::recorded_native_events()); });

  EXPECT_EQ(request("/wake_up", "", "127.0.0.1"), kSuccess);
  database::add_pending_files({"/x/a.txt"});
  database::add_pending_folder("/x/dir");
  // Without this the second copy would also hold the event of the first wake-up.
  quorlin::platform::clear_recorded_native_events();
  EXPECT_EQ(request("/wake_up", "", "127.0.0.1"), kSuccess);
  // The hook refers to a local vector, so it must be removed before the test returns; it also sets
  // up the case without a window below.
  quorlin::platform::install_wake_up_hook(nullptr);

  ASSERT_EQ(events_seen_by_window.size(), 2u);
  EXPECT_EQ(events_seen_by_window[0], std::vector<std::string>{R"({"action": "pending_files_updated", "files": []})"});
  EXPECT_EQ(events_seen_by_window[1],
            std::vector<std::string>{R"({"action": "pending_files_updated", "files": [{"is_folder": 0, "path": )"
                                     R"("/x/a.txt"}, {"is_folder": 1, "path": "/x/dir"}]})"});

  // Without a window nothing more happens.
  EXPECT_EQ(request("/wake_up", "", "127.0.0.1"), kSuccess);
  EXPECT_EQ(request("/show_file_picker", "{}", "from_ui"), kSuccess);
}

}  // namespace
