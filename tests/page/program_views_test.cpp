// The views in the program's own web view (offscreen) with the whole core as device
// A, and a headless device B in the other namespace of the pair (in_namespace.sh
// names it in ZELK_NETNS_B): events reach the views through the real bridge.

#include <QApplication>
#include <QTest>
#include <QWebFrame>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "api/api.h"
#include "api/chat_creation.h"
#include "api/folder_sender.h"
#include "e2e/transfer_files.h"
#include "engine/delivery.h"
#include "engine/lifecycle.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/time_random.h"
#include "net/sessions.h"
#include "platform/platform.h"
#include "receive/engine.h"
#include "receive/task.h"
#include "shell/bridge.h"
#include "shell/file_picker.h"
#include "shell/web_view.h"
#include "shell/shell_support.h"
#include "store/chat_summary.h"
#include "store/chats.h"
#include "store/downloads.h"
#include "store/downloads_path.h"
#include "store/file_details.h"
#include "store/pending.h"
#include "store/settings.h"
#include "support/fake_opener.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using shell_test::wait_for;

// Whether some file under folder is named name and holds what original holds.
bool arrived_whole(const std::string& folder, const std::string& original) {
  const std::string name = std::filesystem::path(original).filename().string();
  const std::string digest = e2e::sha256_of_file(original);
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (it->path().filename() == name && e2e::sha256_of_file(it->path().string()) == digest) return true;
  }
  return false;
}

class ProgramViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* netns_b = std::getenv("ZELK_NETNS_B");
    if (!netns_b) return;
    opener_ = new quorlin::test::FakeOpener;
    b_ = new e2e::Device(netns_b, qEnvironmentVariable("HOME").toStdString() + "/device-b");
    if (b_->start().empty()) return;
    quorlin::shell::install_event_sink();
    quorlin::init_core();
    view_ = new webkitview(nullptr);
    view_->resize(1000, 700);
    view_->show();
  }
  static void TearDownTestSuite() {
    if (view_) {
      quorlin::shell::finish_uploads();
      delete view_;
      view_ = nullptr;
      quorlin::stop_core();
      quorlin::shell::remove_event_sink();
    }
    delete b_;
    b_ = nullptr;
    delete opener_;
    opener_ = nullptr;
  }
  void SetUp() override {
    if (!std::getenv("ZELK_NETNS_B")) GTEST_SKIP() << "needs the namespace pair of in_namespace.sh";
    ASSERT_NE(view_, nullptr) << "device B did not start";
    // The chat view outlives a test: what an earlier test typed does not stay in its box.
    js("var box = document.querySelector('chat .message_box');"
       "if (box) { box.value = ''; angular.element(box).triggerHandler('input'); }");
  }

  static QVariant js(const QString& code) { return view_->page()->mainFrame()->evaluateJavaScript(code); }
  static bool holds(const QString& code) { return js(code).toBool(); }

  static void shot(const QString& name) {
    const QString shots = qEnvironmentVariable("ZELK_SCREENSHOTS");
    if (!shots.isEmpty()) view_->grab().save(shots + "/views-program-" + name + ".png");
  }

  // Opens B's chat from the peer list.
  static bool open_b() { return open_b_at(b_row()); }
  // The same from B's row found before (a paused B cannot tell its alias).
  static bool open_b_at(const QString& row) {
    if (!wait_for([&] { return holds("!!" + row); })) return false;
    // The chat reloads its history once the choice of peer is announced: the test
    // goes on after that reload is in place, as a person would.
    js("(function () { var root = angular.element(document.body).injector().get('$rootScope');"
       "  var $timeout = angular.element(document.body).injector().get('$timeout');"
       "  window.zelk_test_opened = false;"
       "  var off = root.$on('chat_peer_changed', function () { off();"
       "    $timeout(function () { $timeout(function () { window.zelk_test_opened = true; }); }); }); })()");
    js(row + ".click()");
    if (!wait_for([] { return holds("window.zelk_test_opened && !!document.querySelector('chat .message_box')"); }))
      return false;
    // What an earlier test left typed for B is kept for B: each test starts without it.
    js("var box = document.querySelector('chat .message_box'); box.value = '';"
       "angular.element(box).triggerHandler('input');");
    return true;
  }

  // The text of a page expression.
  static std::string text_of(const QString& code) { return js(code).toString().toStdString(); }
  static QString quoted(const std::string& text) { return QString::fromStdString(json::dump(Json(text))); }

  // The single-file item of this name in the chat (a page expression).
  static QString item(const std::string& name) {
    return "Array.from(document.querySelectorAll('chat single-file')).filter(function (f) {"
           "  return f.querySelector('.file_name') && f.querySelector('.file_name').textContent === " + quoted(name) +
           "; })[0]";
  }
  // B's row in the peer list (a page expression; undefined when not listed).
  static QString b_row() {
    return "Array.from(document.querySelectorAll('home tr.devicesection')).filter(function (r) {"
           "  return r.querySelector('.peer_alias').textContent === " + quoted(b_alias()) + "; })[0]";
  }
  // B's row's second line (a page expression).
  static QString b_row_message() {
    return "(function () { var row = " + b_row() + "; return row ? row.querySelector('.peer_message').textContent.trim()"
           " : ''; })()";
  }
  // Offers these files of B's to A, as B's file picker and delivery do.
  static bool b_offers(const std::string& seed, std::vector<e2e::offered_file> files) {
    return e2e::store_upload(*b_, quorlin::settings::get_deviceid(), e2e::upload_id(seed), files);
  }

  // The texts that the element shown (a page expression) shows from now until the
  // page has handled a progress event of file 0 of download (complete, told with
  // the count of the other files taken when it began: none yet) and has looked at
  // the store looks times since (each view that shows the transfer ended looks
  // once), or the texts gave way (a page expression over window.zelk_test_texts).
  // Such an event comes when a lane closes its file after another lane's file of
  // that transfer failed.
  static std::string late_progress_shown(const std::string& download, const std::vector<e2e::offered_file>& files,
                                         const QString& shown, int looks, const QString& gave_way) {
    js("(function () { var injector = angular.element(document.body).injector();"
       "  var bridge = injector.get('ZelkBridge'), root = injector.get('$rootScope'), $timeout = injector.get('$timeout');"
       "  var message = " + shown + ";"
       "  window.zelk_test_texts = [message.textContent.trim()];"
       "  var observer = new MutationObserver(function () {"
       "    var text = message.textContent.trim();"
       "    if (window.zelk_test_texts[window.zelk_test_texts.length - 1] !== text)"
       "      window.zelk_test_texts.push(text); });"
       "  observer.observe(message, { childList: true, subtree: true, characterData: true });"
       "  window.zelk_test_handled = false; window.zelk_test_looked = 0;"
       "  var request = bridge.request;"
       "  bridge.request = function (path, body, callback) {"
       "    return request.call(bridge, path, body, function (reply) {"
       "      if (callback) callback(reply);"
       // Counted once what the reply changes is in place.
       "      if (path === '/chat_info' && body.id === " + quoted(download) + ")"
       "        setTimeout(function () { window.zelk_test_looked++; }, 0); }); };"
       // The rows hear the event after the root does: three turns on, each row has handled it.
       "  var off = root.$on('update_bytes_transferred', function () {"
       "    off(); $timeout(function () { $timeout(function () { $timeout(function () {"
       "      window.zelk_test_handled = true; }); }); }); });"
       "  window.zelk_test_unspy = function () { observer.disconnect(); bridge.request = request; }; })()");
    quorlin::standard_file_output closed;
    closed.file_id = files[0].id;
    closed.download_id = download;
    closed.sender_id = b_->id();
    closed.filename = files[0].name;
    closed.filesize = closed.bytes_transferred = files[0].size;
    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    closed.other_files = Json{{"bytes_transferred", "0"}, {"number_of_files", std::to_string(files.size())},
                              {"size_of_files", std::to_string(total)}};
    js("window.zelk_test_looked = 0");
    quorlin::send_download_progress(closed, closed.filename);
    const bool settled = wait_for([&] {
      return holds("window.zelk_test_handled && (window.zelk_test_looked >= " + QString::number(looks) + " || " +
                   gave_way + ")");
    });
    const std::string texts = text_of("JSON.stringify(window.zelk_test_texts)");
    js("window.zelk_test_unspy()");
    return settled ? texts : "the page did not handle the event: " + texts;
  }
  static std::string late_progress_shown_in_b_row(const std::string& download,
                                                  const std::vector<e2e::offered_file>& files) {
    return late_progress_shown(download, files, b_row() + ".querySelector('.peer_message')", 1,
                               "window.zelk_test_texts.length > 1");
  }

  static std::string b_alias() { return json::get_string(json::parse(b_->command("api /who_am_i")), "alias"); }

  // B goes away: it stops answering, and A forgets its session as when a connection
  // fails; true once B's row no longer shows it reachable. B's row is found before,
  // by its alias, which a paused B cannot tell. B answers again when the returned
  // guard ends, unless resumed before.
  struct b_back_at_the_end {
    ~b_back_at_the_end() { b_->resume(); }
  };
  static bool b_goes_away(const QString& row) {
    if (!b_->pause()) return false;
    quorlin::sessions::unregister_session(b_->id());
    const QString b_reachable = "!!(" + row + " || { querySelector: function () { return null; } })"
                                ".querySelector('.peer_online')";
    return wait_for([&] { return !holds(b_reachable); });
  }

  // The peer list built anew, as after a restart (through the small layout and
  // back): no event tells of any transfer.
  static bool peer_list_built_anew() {
    view_->resize(600, 700);
    if (!wait_for([] { return !holds("!!document.querySelector('#panel_left home')"); })) return false;
    view_->resize(1000, 700);
    return wait_for([] { return holds("!!document.querySelector('#panel_left home tr.devicesection')"); });
  }

  // Whether a chat block holds text (and, when sent, its check mark).
  static bool chat_shown(const QString& text, bool sent) {
    return holds("Array.from(document.querySelectorAll('chat .chat_block')).some(function (b) {"
                 "  return b.textContent.indexOf(" + QString::fromStdString(json::dump(Json(text.toStdString()))) +
                 ") !== -1" + (sent ? QString(" && !!b.querySelector('.chat_sent')") : QString()) + "; })");
  }

  static quorlin::test::FakeOpener* opener_;
  static e2e::Device* b_;
  static webkitview* view_;
};

quorlin::test::FakeOpener* ProgramViews::opener_ = nullptr;
e2e::Device* ProgramViews::b_ = nullptr;
webkitview* ProgramViews::view_ = nullptr;

TEST_F(ProgramViews, AChatTypedAndSentWithEnterReachesBAndGetsItsMarkAndBsChatShows) {
  ASSERT_TRUE(open_b());
  // Typed as a person types: the model follows the box, and Enter sends.
  js("var box = document.querySelector('chat .message_box');"
     "box.value = 'typed in A'; angular.element(box).triggerHandler('input');"
     "angular.element(box).triggerHandler(jQuery.Event('keydown', { which: 13, keyCode: 13 }));");
  EXPECT_TRUE(wait_for([] { return b_->printed(std::vector<std::string>{"\"new_chat\"", "typed in A"}); }));
  EXPECT_TRUE(wait_for([] { return chat_shown("typed in A", true); })) << "no check mark on A";
  EXPECT_EQ(js("document.querySelector('chat .message_box').value").toString(), "");

  const Json chat{{"id", quorlin::string_utils::random_uuid()},
                  {"sender", b_->id()},
                  {"receiver", quorlin::settings::get_deviceid()},
                  {"type", "text"},
                  {"data", "typed in B"}};
  b_->command("api /create_chat " + json::dump(chat));
  EXPECT_TRUE(wait_for([] { return chat_shown("typed in B", false); }));
  shot("chat");
}

TEST_F(ProgramViews, FilesChosenForBArriveWholeAndTheChatShowsThemCompleteWithOpen) {
  ASSERT_TRUE(open_b());
  const std::string folder = qEnvironmentVariable("HOME").toStdString() + "/chosen";
  const std::vector<std::string> paths = {folder + "/first.bin", folder + "/second.bin"};
  ASSERT_TRUE(e2e::make_file(paths[0], 2 << 20, 11));
  ASSERT_TRUE(e2e::make_file(paths[1], 4000, 12));
  // What the file dialog does with the chosen paths.
  const Json request = quorlin::shell::build_upload_request(paths, b_->id(), quorlin::settings::get_deviceid(),
                                                            quorlin::milliseconds_since_epoch);
  quorlin::shell::post_upload(json::dump(request));

  for (const std::string& path : paths) EXPECT_TRUE(wait_for([&] { return arrived_whole(b_->home(), path); })) << path;
  const QString complete =
      "['first.bin', 'second.bin'].every(function (name) {"
      "  return Array.from(document.querySelectorAll('chat single-file')).some(function (f) {"
      "    return f.querySelector('.file_name').textContent === name && !f.querySelector('.file_counters') &&"
      "      f.querySelector('.file_progress').style.background === 'green'; }); })";
  EXPECT_TRUE(wait_for([&] { return holds(complete); })) << "the chat never showed both files complete";
  shot("files");

  js("Array.from(document.querySelectorAll('chat .single_file')).filter(function (f) {"
     "  return f.querySelector('.file_name').textContent === 'first.bin'; })[0].click()");
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); }));
  js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
     "  return c.textContent === 'Open'; })[0].click()");
  const auto calls = opener_->wait_for_calls(1);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), quorlin::test::FakeOpener::Arguments{paths[0]});
}

// Real key presses in the program's web view: Tab reaches the peer row and the
// message box, Enter opens and sends, Shift+Enter writes a new line.
TEST_F(ProgramViews, KeysAloneOpenBsChatAndSendLinesToB) {
  view_->activateWindow();
  view_->setFocus();
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('home tr.devicesection').length > 0"); }));
  // Presses key (with modifiers) until the focus is where condition (page script) says, at most 40 times.
  const auto press_until = [](Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& condition) {
    for (int i = 0; i < 40; ++i) {
      QTest::keyClick(view_, key, modifiers);
      QCoreApplication::processEvents();
      if (holds(condition)) return true;
    }
    return false;
  };
  const QString on_b_row = "document.activeElement.className.indexOf('devicesection') !== -1 &&"
                           " document.activeElement.querySelector('.peer_alias').textContent === " +
                           QString::fromStdString(json::dump(Json(b_alias())));
  // The list is one Tab stop (the row last reached or chosen, which an earlier test
  // may have left on another peer): the arrows walk it to B's row.
  ASSERT_TRUE(press_until(Qt::Key_Tab, Qt::NoModifier, "document.activeElement.className.indexOf('devicesection') !== -1"));
  QTest::keyClick(view_, Qt::Key_Home);
  for (int i = 0; i < 250 && !holds(on_b_row); ++i) QTest::keyClick(view_, Qt::Key_Down);
  ASSERT_TRUE(holds(on_b_row));
  QTest::keyClick(view_, Qt::Key_Return);
  ASSERT_TRUE(wait_for([] { return holds("!!document.querySelector('chat .message_box')"); }));
  ASSERT_TRUE(press_until(Qt::Key_Tab, Qt::NoModifier,
                          "document.activeElement === document.querySelector('chat .message_box')"));
  // What an earlier test left typed for B is kept for B: this one starts without it.
  js("var box = document.querySelector('chat .message_box'); box.value = '';"
     "angular.element(box).triggerHandler('input');");
  QTest::keyClicks(view_, "first line");
  QTest::keyClick(view_, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(view_, "second line");
  EXPECT_EQ(js("document.querySelector('chat .message_box').value").toString(), "first line\nsecond line");
  QTest::keyClick(view_, Qt::Key_Return);
  EXPECT_TRUE(wait_for([] { return b_->printed(std::vector<std::string>{"\"new_chat\"", "first line\\nsecond line"}); }));
  EXPECT_TRUE(wait_for([] { return chat_shown("second line", true); }));
  shot("keyboard-chat");
}

TEST_F(ProgramViews, ATextLongerThanOneChatStaysInTheBoxWithTheReasonAndTheBoxKeepsTheKeys) {
  ASSERT_TRUE(open_b());
  const QString box = "document.querySelector('chat .message_box')";
  const QString note = "(document.querySelector('chat .message_note') || {}).textContent";
  const auto type_and_send = [&](const QString& text) {
    js("var box = " + box + "; box.focus(); box.value = " + text +
       "; angular.element(box).triggerHandler('input');"
       "angular.element(box).triggerHandler(jQuery.Event('keydown', { which: 13, keyCode: 13 }));");
  };
  // The lengths of the texts that the page hands the core to send: the core would
  // refuse an over-long one too, so only this tells whether the page held it back.
  js("(function () { var bridge = angular.element(document.body).injector().get('ZelkBridge');"
     "  var request = bridge.request; window.zelk_test_sent_lengths = [];"
     "  bridge.request = function (endpoint, body) {"
     "    if (endpoint === '/create_chat') window.zelk_test_sent_lengths.push(String(body.text).length);"
     "    return request.apply(bridge, arguments); };"
     "  window.zelk_test_unspy = function () { bridge.request = request; }; })()");
  const QString sent_lengths = "JSON.stringify(window.zelk_test_sent_lengths)";
  type_and_send("new Array(70 * 64 + 1).join('0123456789abcdef')");
  EXPECT_EQ(js(box + ".value.length").toInt(), 70 * 1024) << "the text stays";
  EXPECT_EQ(text_of(note), "This message is 71,680 bytes long; one message holds at most 65,536 bytes. "
                           "Shorten it or send it in parts.");
  ASSERT_TRUE(holds("!!document.querySelector('chat .send_button')"));
  js("document.querySelector('chat .send_button').click()");
  EXPECT_EQ(js(box + ".value.length").toInt(), 70 * 1024) << "the text stays";
  EXPECT_EQ(text_of(sent_lengths), "[]") << "Enter or the round button asked the core to send the over-long text";
  shot("chat-too-long");

  // A short one goes by the round button, and the keys stay in the box.
  js("var box = " + box + "; box.value = 'short after long'; angular.element(box).triggerHandler('input');");
  ASSERT_TRUE(wait_for([] { return holds("!!document.querySelector('chat .send_button')"); }));
  js("document.querySelector('chat .send_button').click()");
  EXPECT_TRUE(wait_for([] { return b_->printed(std::vector<std::string>{"\"new_chat\"", "short after long"}); }));
  EXPECT_EQ(text_of(sent_lengths), "[16]") << "the one text sent";
  js("window.zelk_test_unspy()");
  EXPECT_EQ(js(box + ".value").toString(), "");
  EXPECT_TRUE(holds("document.activeElement === " + box));
  EXPECT_FALSE(holds("!!document.querySelector('chat .message_note')"));
}

TEST_F(ProgramViews, APhotoThatArrivesInTheOpenChatShowsItsPictureAtOnceInView) {
  ASSERT_TRUE(open_b());
  const std::string photo = b_->home() + "/offered/dawn.png";
  std::filesystem::create_directories(b_->home() + "/offered");
  QImage picture(64, 48, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(QString::fromStdString(photo), "PNG"));
  ASSERT_TRUE(b_offers("dawn", {{"dawn.png", photo, std::filesystem::file_size(photo), ""}}));
  const QString shown =
      "(function () { var item = " + item("dawn.png") + "; var image = item && item.querySelector('.photo_file img');"
      "  if (!image || !/\\/thumbnail\\/v1\\/download\\//.test(image.src) || !image.complete || !image.naturalWidth)"
      "    return false;"
      "  var view = document.querySelector('chat .chatspace2').getBoundingClientRect();"
      "  var box = item.getBoundingClientRect();"
      "  return box.bottom >= view.top && box.bottom <= view.bottom + 1; })()";
  const QString state =
      "(function () { var item = " + item("dawn.png") + "; var image = item && item.querySelector('.photo_file img');"
      "  var view = document.querySelector('chat .chatspace2');"
      "  return JSON.stringify({ complete: image && image.complete, width: image && image.naturalWidth,"
      "    item_bottom: item && item.getBoundingClientRect().bottom, view: view.getBoundingClientRect().bottom,"
      "    scroll_top: view.scrollTop, scroll_height: view.scrollHeight, client_height: view.clientHeight }); })()";
  EXPECT_TRUE(wait_for([&] { return holds(shown); })) << text_of(state) << text_of(item("dawn.png") + ".outerHTML");
  shot("photo-arrived");
}

TEST_F(ProgramViews, AFailedDownloadShowsAsFailedAfterTheChatIsReloadedWithDownloadInView) {
  ASSERT_TRUE(open_b());
  const std::string lost = b_->home() + "/offered/gone.bin";
  ASSERT_TRUE(e2e::make_file(lost, 3000, 21));
  const std::vector<e2e::offered_file> files = {{"gone.bin", lost, 3000, ""}};
  std::filesystem::remove(lost);  // gone before A asks for it
  ASSERT_TRUE(b_offers("gone", files));
  const QString error = "(" + item("gone.bin") + " || { querySelector: function () { return null; } })"
                        ".querySelector('.error_message')";
  // The event's reason, or, when the item was built from the store after the failure,
  // the stored state's words: failed either way, never a bar under way.
  EXPECT_TRUE(wait_for([&] {
    return holds("!!" + error + " && (" + error + ".textContent === 'The file is no longer on the other device.' || " +
                 error + ".textContent === 'The download did not finish.')");
  }));
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - gone.bin"; })) << text_of(b_row_message());

  // Opened again, the chat is read from the store alone.
  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(error + ".textContent === 'The download did not finish.'"); }));
  EXPECT_TRUE(holds(item("gone.bin") + ".querySelector('.download_again').getBoundingClientRect().height > 0"));
  EXPECT_EQ(text_of(item("gone.bin") + ".querySelector('.download_again').textContent"), "Download");
  shot("download-failed-reopened");
}

// B renames itself while its chat is open here: its row and the chat's header
// follow within seconds, with no chat between the two devices.
TEST_F(ProgramViews, APeerRenamedWhileItsChatIsOpenShowsItsNewNameInTheRowAndTheHeader) {
  ASSERT_TRUE(open_b());
  const std::string before = b_alias();
  const std::string renamed = before == "Renamed Heron" ? "Renamed Puffin" : "Renamed Heron";
  // The newest chat with B in the store: what the page shows may still be loading.
  const auto newest_chat = [] {
    const std::vector<Json> chats = quorlin::database::get_chats_for_peer("", b_->id(), 0);
    return chats.empty() ? std::string() : json::get_string(chats.front(), "id");
  };
  const std::string newest_before = newest_chat();
  b_->command("api /new_settings " + json::dump(Json{{"alias", renamed}}));
  ASSERT_EQ(b_alias(), renamed);
  const QString header = "(document.querySelector('peerview .peer_alias') || {}).textContent";
  const QString row = "Array.from(document.querySelectorAll('home tr.devicesection')).filter(function (r) {"
                      "  return r.getAttribute('data-peer-id') === " + quoted(b_->id()) + "; })[0]"
                      ".querySelector('.peer_alias').textContent";
  EXPECT_TRUE(wait_for([&] { return text_of(header) == renamed && text_of(row) == renamed; }))
      << "header: " << text_of(header) << ", row: " << text_of(row);
  EXPECT_EQ(newest_chat(), newest_before) << "a chat came between";
  shot("peer-renamed");
}

// A folder of 30 from B of which 11 arrived, one failed and the rest never began:
// reopened, the chat counts every file that did not arrive.
TEST_F(ProgramViews, AFolderThatFailedAfterAFewFilesCountsEveryMissingFileWhenReopened) {
  ASSERT_TRUE(open_b());
  std::vector<e2e::offered_file> files;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "part" + std::to_string(100 + i) + ".bin";
    const std::string path = b_->home() + "/folder30/" + name;
    // The first 11 are there to send; the 12th is gone when asked for.
    if (i < 12) {
      ASSERT_TRUE(e2e::make_file(path, 2000 + i, 40 + i));
    }
    files.push_back({name, path, static_cast<std::uint64_t>(2000 + i), ""});
  }
  std::filesystem::remove(files[11].path);
  for (int i = 12; i < 30; ++i) files[i].path += ".never-made";
  const std::string download = e2e::upload_id("folder30");
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, files));
  // The 11 arrive, the others fail where they are asked for.
  const auto states = [&] {
    std::map<std::string, int> count;
    for (const auto& file : files) ++count[json::get_string(quorlin::database::info_file(file.id, "download"), "state")];
    return count;
  };
  // Complete, and then the sender told so.
  ASSERT_TRUE(wait_for([&] {
    auto count = states();
    return count["complete"] + count["complete_sent"] == 11 && count["error"] == 19;
  }))
      << json::dump(Json(states()));
  // Live, B's row tells that it failed, and a progress event of that transfer that
  // comes after the failure does not turn it back into a percentage.
  ASSERT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - 30 files"; })) << text_of(b_row_message());
  EXPECT_EQ(late_progress_shown_in_b_row(download, files), "[\"Failed - 30 files\"]");

  // The last 18 never began: as when the sender went away after the 12th.
  for (int i = 12; i < 30; ++i) quorlin::database::change_status_file_to_receive(files[i].id, download, "");

  ASSERT_TRUE(open_b());
  const QString summary = "Array.from(document.querySelectorAll('chat many-files')).filter(function (m) {"
                          "  return m.textContent.indexOf('part100.bin') !== -1; })[0]";
  const QString error = "((" + summary + " || {}).querySelector ? " + summary +
                        ".querySelector('.error_message').textContent : '')";
  EXPECT_TRUE(wait_for([&] { return text_of(error) == "19 files were not received."; })) << text_of(error);
  EXPECT_EQ(text_of(summary + ".querySelector('.download_again').textContent"), "Download");
  shot("folder-failed-reopened");

  // The peer list is built anew, as after a restart: B's row still says how it
  // ended, not that files came.
  ASSERT_TRUE(peer_list_built_anew());
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - 30 files"; })) << text_of(b_row_message());
  shot("folder-failed-row-rebuilt");
}

// Download pressed while B is away: the file says it waits for B, not a progress box
// as if bytes came; once B is back its bytes come and it shows complete, and B's
// row, which told the failure, tells that it arrived.
TEST_F(ProgramViews, DownloadPressedWhileTheSenderIsAwayWaitsForItAndArrivesWhenItReturns) {
  ASSERT_TRUE(open_b());
  const std::string path = b_->home() + "/offered/returning.bin";
  ASSERT_TRUE(e2e::make_file(path, 300000, 41));
  std::vector<e2e::offered_file> files = {{"returning.bin", path, 300000, ""}};
  std::filesystem::remove(path);  // gone when A first asks for it
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), e2e::upload_id("returning"), files));
  const QString file = item("returning.bin");
  const QString again =
      "(" + file + " || { querySelector: function () { return null; } }).querySelector('.download_again')";
  ASSERT_TRUE(wait_for([&] { return holds("!!" + again); }));
  ASSERT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - returning.bin"; })) << text_of(b_row_message());
  ASSERT_TRUE(e2e::make_file(path, 300000, 41));

  const QString row = b_row();
  b_back_at_the_end back;
  ASSERT_TRUE(b_goes_away(row));

  js(again + ".click()");
  const QString note = "(" + file + ".querySelector('.waiting_note') || {}).textContent";
  EXPECT_TRUE(wait_for([&] {
    return text_of(note) == "Waiting for the sender to be reachable. The download starts when it is.";
  })) << text_of(file + ".outerHTML");
  EXPECT_FALSE(holds(file + ".querySelector('.file_counters')")) << "counters as if bytes came";
  EXPECT_FALSE(holds(file + ".querySelector('.download_again')"));
  EXPECT_EQ(text_of(file + ".querySelector('.error_message').textContent"), "");
  EXPECT_EQ(json::get_string(quorlin::database::info_file(files[0].id, "download"), "state"), "queued");
  // B's row tells what the item tells, not the failure before.
  const QString row_message = "(" + row + ").querySelector('.peer_message').textContent.trim()";
  EXPECT_TRUE(wait_for([&] { return text_of(row_message) == "Waiting - returning.bin"; })) << text_of(row_message);
  shot("download-waits-for-sender");

  // B is back: it announces itself, A fetches the file, and both views follow.
  ASSERT_TRUE(b_->resume());
  const QString complete = "!" + file + ".querySelector('.waiting_note') && !" + file +
                           ".querySelector('.file_counters') && " + file +
                           ".querySelector('.file_progress').style.background === 'green'";
  EXPECT_TRUE(wait_for([&] { return holds(complete); })) << text_of(file + ".outerHTML");
  const std::string downloads =
      std::filesystem::path(quorlin::platform::downloads_path_for_file("returning.bin")).parent_path();
  EXPECT_TRUE(wait_for([&] { return arrived_whole(downloads, path); }));
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - returning.bin"; }))
      << text_of(b_row_message());
  shot("download-after-sender-returned");
}

// Open on a machine where no program takes the file: the page says so, in its words.
TEST_F(ProgramViews, OpenThatNoProgramTakesIsReportedInThePage) {
  ASSERT_TRUE(open_b());
  const std::string path = b_->home() + "/offered/unopened.bin";
  ASSERT_TRUE(e2e::make_file(path, 1500, 31));
  ASSERT_TRUE(b_offers("unopened", {{"unopened.bin", path, 1500, ""}}));
  const QString complete = "!!" + item("unopened.bin") + " && !" + item("unopened.bin") +
                           ".querySelector('.file_counters') && " + item("unopened.bin") +
                           ".querySelector('.file_progress').style.background === 'green'";
  ASSERT_TRUE(wait_for([&] { return holds(complete); }));
  quorlin::test::FakeOpener refusing(3);
  js(item("unopened.bin") + ".querySelector('.single_file').click()");
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); }));
  js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
     "  return c.textContent === 'Open'; })[0].click()");
  EXPECT_EQ(refusing.wait_for_calls(1).size(), 1u);
  const QString toast = "Array.from(document.querySelectorAll('.toast')).map(function (t) { return t.textContent; })"
                        ".join('|')";
  EXPECT_TRUE(wait_for([&] {
    const std::string shown = text_of(toast);
    return shown.find("Could not open it") != std::string::npos &&
           shown.find("No program on this computer takes it") != std::string::npos;
  })) << text_of(toast);
  shot("open-refused");
}

// A received file shows complete only once it stands at its place, so Open pressed
// the moment it shows complete finds it there. Its bytes all in are not enough: it
// then waits under its temporary name for its batch. The test's own engine takes
// the core's place, and the test runs its turns: the batch waits while the page is
// given every chance to show the file complete.
TEST_F(ProgramViews, AReceivedFileOpensTheMomentItShowsCompleteEvenWhileItsBatchWaits) {
  ASSERT_TRUE(open_b());
  quorlin::download_engine::options options;
  options.wake_delivery = quorlin::trigger_send_unsent_chats;
  const auto held = std::make_shared<quorlin::download_engine>(std::move(options));
  quorlin::use_download_engine(held);
  struct core_engine_again {
    ~core_engine_again() {
      quorlin::use_download_engine(nullptr);
      quorlin::start_download_engine();
    }
  } again;

  // A name and ids of this run's own: a repeated run finds the earlier file complete.
  const std::string stamp = std::to_string(quorlin::milliseconds_since_epoch());
  const std::string name = "held-" + stamp + ".bin";
  const std::string path = b_->home() + "/offered/" + name;
  ASSERT_TRUE(e2e::make_file(path, 70000, 51));
  std::vector<e2e::offered_file> files = {{name, path, 70000, ""}};
  const std::string download = e2e::upload_id("held " + stamp);
  const auto state = [&] { return json::get_string(quorlin::database::info_file(files[0].id, "download"), "state"); };
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, files));
  ASSERT_TRUE(wait_for([&] { return state() == "queued"; })) << state();

  js("(function () { var injector = angular.element(document.body).injector();"
     "  var root = injector.get('$rootScope'), $timeout = injector.get('$timeout');"
     "  window.zelk_test_closed = false;"
     // Handlers of native events run a turn after their event: two turns on, the page
     // has handled every event that came before this one.
     "  var off = root.$on('zelk_test_closed', function () { off();"
     "    $timeout(function () { $timeout(function () { window.zelk_test_closed = true; }); }); }); })()");
  // The engine's turns for this file: fetched and closed, then its batch waits until released.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::thread turns([&] {
    const auto output = std::make_shared<quorlin::standard_file_output>();
    const quorlin::sender_connection_handle connection = quorlin::new_sender_connection();
    quorlin::process_download_task(*output, *connection, *held, files[0].id, download);
    held->close_download(output);
    quorlin::platform::to_native(json::dump(Json{{"action", "zelk_test_closed"}}));
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait_for(guard, std::chrono::seconds(60), [&] { return release; });
    }
    held->commit_received_files();
    quorlin::close_sender_connection(*connection);
  });
  const auto let_the_batch_go = [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
    }
    changed.notify_all();
  };
  struct joined {
    std::thread& thread;
    std::function<void()> release;
    ~joined() {
      release();
      thread.join();
    }
  } join_turns{turns, let_the_batch_go};

  ASSERT_TRUE(wait_for([] { return holds("window.zelk_test_closed"); }));
  // Every byte is in, under the temporary name; the page has heard what the engine told.
  EXPECT_EQ(state(), "arrived");
  const QString file = item(name);
  const QString complete = "!!" + file + " && !" + file + ".querySelector('.file_counters') && " + file +
                           ".querySelector('.file_progress').style.background === 'green'";
  ASSERT_TRUE(wait_for([&] { return holds("!!" + file); }));
  EXPECT_FALSE(holds(complete)) << "complete while it waits under its temporary name";
  shot("received-file-in-its-batch");

  // A person who sees it complete presses Open at once.
  quorlin::test::FakeOpener opener;
  bool opened = false;
  const auto open_once_complete = [&] {
    if (opened || !holds(complete)) return opened;
    js(file + ".querySelector('.single_file').click()");
    opened = wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); });
    js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
       "  return c.textContent === 'Open'; })[0].click()");
    return opened;
  };
  open_once_complete();
  let_the_batch_go();
  ASSERT_TRUE(wait_for(open_once_complete)) << text_of(file + ".outerHTML");
  const std::string placed = json::get_string(quorlin::database::get_file_to_receive(files[0].id), "received_path");
  EXPECT_TRUE(state() == "complete" || state() == "complete_sent") << state();
  const auto calls = opener.wait_for_calls(1);
  const QString toast = "Array.from(document.querySelectorAll('.toast')).map(function (t) { return t.textContent; })"
                        ".join('|')";
  ASSERT_EQ(calls.size(), 1u) << "the page says: " << text_of(toast);
  EXPECT_EQ(calls[0], quorlin::test::FakeOpener::Arguments{placed});
  EXPECT_TRUE(arrived_whole(std::filesystem::path(placed).parent_path(), path));
  shot("received-file-opened");
}

// The row of peer id in the home view's list (a page expression).
QString home_row(const std::string& id) {
  return "document.querySelector('home tr.devicesection[data-peer-id=\"" + QString::fromStdString(id) + "\"]')";
}

// Real key presses: with 200 peers the list is one Tab stop and the arrows walk it.
TEST_F(ProgramViews, KeysWalkTwoHundredPeersAndComeBackToTheMessageBox) {
  for (int i = 0; i < 200; ++i) {
    const Json peer{{"alias", "Peer " + std::to_string(1000 + i)},
                    {"id", quorlin::string_utils::hash("program peer " + std::to_string(i))},
                    {"sys_info", "Linux"}};
    ASSERT_EQ(json::get_string(json::parse(quorlin::api::request("/create_device", json::dump(peer), "from_ui")),
                               "status"),
              "success");
  }
  // Devices stored by hand announce nothing: the page is told as discovery tells it.
  quorlin::platform::to_native(R"({"action": "peers_updated"})");
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('home tr.devicesection').length >= 201"); }));
  view_->activateWindow();
  view_->setFocus();
  const QString index = "Array.prototype.indexOf.call(document.querySelectorAll('home tr.devicesection'),"
                        " document.activeElement)";
  // The list's one stop is the row last reached: B's here, whatever row an earlier
  // test reached or chose.
  js(home_row(b_->id()) + ".focus()");
  const int stop = js(index).toInt();
  ASSERT_GE(stop, 0);
  js("document.querySelector('home .settings_button').focus()");
  QTest::keyClick(view_, Qt::Key_Tab);
  EXPECT_EQ(js(index).toInt(), stop);
  QTest::keyClick(view_, Qt::Key_Down);
  QTest::keyClick(view_, Qt::Key_Down);
  EXPECT_EQ(js(index).toInt(), stop + 2);
  QTest::keyClick(view_, Qt::Key_End);
  EXPECT_EQ(js(index).toInt(), js("document.querySelectorAll('home tr.devicesection').length").toInt() - 1);
  QTest::keyClick(view_, Qt::Key_Up);
  QTest::keyClick(view_, Qt::Key_Tab);
  EXPECT_EQ(js(index).toInt(), -1) << "one Tab leaves the list";

  // Back to B's row by the keys, then to the message box in a few Tabs.
  js("document.querySelector('home .settings_button').focus()");
  QTest::keyClick(view_, Qt::Key_Tab);
  QTest::keyClick(view_, Qt::Key_Home);
  const QString on_b = "document.activeElement.getAttribute('data-peer-id') === " + quoted(b_->id());
  for (int i = 0; i < 201 && !holds(on_b); ++i) QTest::keyClick(view_, Qt::Key_Down);
  ASSERT_TRUE(holds(on_b));
  QTest::keyClick(view_, Qt::Key_Return);
  ASSERT_TRUE(wait_for([] { return holds("!!document.querySelector('chat .message_box')"); }));
  int tabs = 0;
  while (!holds("document.activeElement === document.querySelector('chat .message_box')") && tabs < 25) {
    QTest::keyClick(view_, Qt::Key_Tab);
    ++tabs;
  }
  EXPECT_LT(tabs, 25) << "the message box is more than 25 Tabs away";
  QTest::keyClicks(view_, "through two hundred");
  QTest::keyClick(view_, Qt::Key_Return);
  EXPECT_TRUE(wait_for([] { return b_->printed(std::vector<std::string>{"\"new_chat\"", "through two hundred"}); }));
  EXPECT_TRUE(holds("document.activeElement === document.querySelector('chat .message_box')"));
  shot("keyboard-many-peers");
}

TEST_F(ProgramViews, ADropWhileTheReceiversLoadFocusesNothingThatDiscardsAndEscapeReturnsToTheChat) {
  ASSERT_TRUE(open_b());
  js("var box = document.querySelector('chat .message_box'); box.focus(); box.value = 'typed before the drop';"
     "angular.element(box).triggerHandler('input');");
  // The layer's receivers are not loaded yet (an earlier test may have shown it),
  // and they load slowly: their pulls wait until released.
  js("(function () { var layer = angular.element(document.querySelector('pending-files-to-send')).scope();"
     "  layer.$apply(function () { layer.data_peers = {}; layer.all_peer_ids = []; layer.last_pull_devices = 0; });"
     "})()");
  js("(function () { var bridge = angular.element(document.body).injector().get('ZelkBridge');"
     "  var request = bridge.request; var held = []; var holding = true;"
     "  bridge.request = function (endpoint) {"
     "    if (holding && endpoint === '/get_recently_changed_devices') { held.push(arguments); return; }"
     "    return request.apply(bridge, arguments); };"
     "  window.zelk_test_release = function () { holding = false;"
     "    held.splice(0).forEach(function (args) { request.apply(bridge, args); }); }; })()");
  const std::string dropped = qEnvironmentVariable("HOME").toStdString() + "/dropped/dropped.bin";
  ASSERT_TRUE(e2e::make_file(dropped, 100, 22));
  quorlin::api::request("/pending_files_updated", json::dump(Json{{"files", Json::array({dropped})}}), "from_ui");
  quorlin::api::request("/wake_up", "{}", "from_ui");
  ASSERT_TRUE(wait_for([] {
    return holds("document.getElementById('pending_files_layer').offsetHeight > 0 &&"
                 " document.getElementById('pending_files_layer').contains(document.activeElement)");
  }));
  EXPECT_EQ(js("document.querySelectorAll('#pending_files_layer tr.devicesection').length").toInt(), 0);
  EXPECT_TRUE(holds("document.activeElement.className.indexOf('pending_send') !== -1"))
      << text_of("document.activeElement.className");
  js("window.zelk_test_release()");
  EXPECT_TRUE(wait_for([] {
    return holds("document.querySelectorAll('#pending_files_layer tr.devicesection').length > 0");
  }));
  shot("pending-slow-receivers");

  view_->activateWindow();
  view_->setFocus();
  QTest::keyClick(view_, Qt::Key_Escape);
  EXPECT_TRUE(wait_for([] { return holds("document.getElementById('pending_files_layer').offsetHeight === 0"); }));
  EXPECT_TRUE(wait_for([] { return holds("document.activeElement === document.querySelector('chat .message_box')"); }));
  EXPECT_EQ(js("document.querySelector('chat .message_box').value").toString(), "typed before the drop");
  EXPECT_EQ(json::array_items(json::member(json::parse(quorlin::api::request("/get_pending_files", "{}", "from_ui")),
                                           "files")).size(),
            0u);
}

// A peer of A's own making, listed in the page; its id. Each call makes a new peer,
// so that a test run again (--gtest_repeat) starts without the chats and drafts of
// the run before.
std::string listed_peer(const std::string& alias) {
  const std::string id = quorlin::string_utils::hash("program peer " + quorlin::string_utils::random_uuid());
  const Json peer{{"alias", alias}, {"id", id}, {"sys_info", "Linux"}};
  quorlin::api::request("/create_device", json::dump(peer), "from_ui");
  quorlin::platform::to_native(R"({"action": "peers_updated"})");
  return id;
}

const QString kBox = "document.querySelector('chat .message_box')";

// What is typed for a peer stays with it through the pending-files layer, which
// builds the chat anew, through other peers' chats and arriving chats, until sent.
TEST_F(ProgramViews, ATypedMessageStaysThroughThePendingFilesLayerAndPeerSwitchesUntilItIsSent) {
  const std::string c = listed_peer("Draft peer C");
  ASSERT_TRUE(open_b());
  const auto type = [](const QString& text) {
    js("var box = " + kBox + "; box.focus(); box.value = " + quoted(text.toStdString()) +
       "; angular.element(box).triggerHandler('input');");
  };
  const auto box_text = [] { return text_of(kBox + " ? " + kBox + ".value : null"); };
  const auto open_row = [](const std::string& id) {
    if (!wait_for([&] { return holds("!!" + home_row(id)); })) return false;
    js(home_row(id) + ".click()");
    return wait_for([&] { return holds("!!" + kBox + " && angular.element(" + kBox + ").scope().$root.selected_peer === " +
                                       quoted(id)); });
  };
  type("half a thought for B");

  // Files dropped now are sent to B from the layer: the layer closes onto B's chat.
  const std::string dropped = qEnvironmentVariable("HOME").toStdString() + "/dropped/draft.bin";
  ASSERT_TRUE(e2e::make_file(dropped, 100, 23));
  quorlin::api::request("/pending_files_updated", json::dump(Json{{"files", Json::array({dropped})}}), "from_ui");
  quorlin::api::request("/wake_up", "{}", "from_ui");
  const QString layer_row = "document.querySelector('#pending_files_layer tr.devicesection[data-peer-id=\"" +
                            QString::fromStdString(b_->id()) + "\"]')";
  ASSERT_TRUE(wait_for([&] {
    return holds("document.getElementById('pending_files_layer').offsetHeight > 0 && !!" + layer_row);
  }));
  shot("draft-pending-layer");
  js(layer_row + ".click()");
  js("document.querySelector('#pending_files_layer .pending_send').click()");
  ASSERT_TRUE(wait_for([] { return holds("document.getElementById('pending_files_layer').offsetHeight === 0"); }));
  EXPECT_TRUE(wait_for([] { return holds("document.activeElement === " + kBox); }));
  EXPECT_EQ(box_text(), "half a thought for B");
  EXPECT_TRUE(wait_for([] { return holds("!!" + item("draft.bin")); })) << "the sent file is in B's chat";
  shot("draft-after-pending-send");

  // Another peer's chat has its own box; B's text comes back with B. The click on C
  // lands while a refresh of the peer list, answered just before it, is still to
  // be put in place: the list then marks C's row alone.
  js("(function () { var injector = angular.element(document.body).injector();"
     "  var bridge = injector.get('ZelkBridge'), $timeout = injector.get('$timeout'), request = bridge.request;"
     "  var row = " + home_row(c) + ";"
     "  window.zelk_test_order = [];"
     "  bridge.request = function (endpoint, body, callback) {"
     "    if (endpoint !== '/get_recently_changed_devices') return request.apply(bridge, arguments);"
     "    bridge.request = request;"
     "    return request.call(bridge, endpoint, body, function (reply) {"
     "      setTimeout(function () { window.zelk_test_order.push('click'); row.click(); }, 0);"
     "      callback(reply);"
     "      $timeout(function () { window.zelk_test_order.push('refreshed'); }, 0, false); }); }; })()");
  quorlin::platform::to_native(R"({"action": "peers_updated"})");
  ASSERT_TRUE(wait_for([] { return text_of("window.zelk_test_order.join()") == "click,refreshed"; }))
      << text_of("window.zelk_test_order.join()");
  ASSERT_TRUE(wait_for([&] {
    return holds("!!" + kBox + " && angular.element(" + kBox + ").scope().$root.selected_peer === " + quoted(c));
  }));
  const auto marked_rows = [] {
    return text_of("Array.from(document.querySelectorAll('home tr.devicesection')).filter(function (r) {"
                   "  return r.style.background !== ''; }).map(function (r) { return r.getAttribute('data-peer-id'); })"
                   ".join()");
  };
  EXPECT_EQ(marked_rows(), c);
  // C has no chats: its chat says so once its history is in.
  EXPECT_TRUE(wait_for([] { return holds("document.querySelectorAll('chat .chat_block').length === 0 && "
                                         "/Chat or Send Files Below/.test(document.querySelector('chat').textContent)"); }));
  shot("draft-c-chosen-as-the-list-refreshes");
  EXPECT_EQ(box_text(), "");
  type("for C only");
  ASSERT_TRUE(open_row(b_->id()));
  EXPECT_EQ(box_text(), "half a thought for B");
  EXPECT_EQ(marked_rows(), b_->id());
  // Chats arriving meanwhile leave it.
  const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", b_->id()},
                  {"receiver", quorlin::settings::get_deviceid()}, {"type", "text"}, {"data", "B says hi meanwhile"}};
  b_->command("api /create_chat " + json::dump(chat));
  ASSERT_TRUE(wait_for([] { return chat_shown("B says hi meanwhile", false); }));
  EXPECT_EQ(box_text(), "half a thought for B");
  // B's chat opened at its end, and the new chat keeps it there.
  const QString history = "document.querySelector('chat .chatspace2')";
  EXPECT_TRUE(wait_for([&] {
    return holds(history + ".scrollTop + " + history + ".clientHeight >= " + history + ".scrollHeight - 2");
  }));
  shot("draft-back-to-b");
  ASSERT_TRUE(open_row(c));
  EXPECT_EQ(box_text(), "for C only");

  // Sent, it is gone: also when B's chat is opened again.
  ASSERT_TRUE(open_row(b_->id()));
  js("angular.element(" + kBox + ").triggerHandler(jQuery.Event('keydown', { which: 13, keyCode: 13 }));");
  EXPECT_TRUE(wait_for([] { return chat_shown("half a thought for B", false); }));
  EXPECT_EQ(box_text(), "");
  ASSERT_TRUE(open_row(c));
  ASSERT_TRUE(open_row(b_->id()));
  EXPECT_EQ(box_text(), "");
  ASSERT_TRUE(open_row(c));
  EXPECT_EQ(box_text(), "for C only");
}

// Real keys: one Tab from the peer list reaches the message box; the history is one
// Tab stop whose items the arrows walk, and the focus never moves it away from
// where the person scrolled.
TEST_F(ProgramViews, OneTabFromTheListReachesTheMessageBoxAndTheHistoryStaysWhereThePersonLeftIt) {
  ASSERT_TRUE(open_b());
  const std::string folder = qEnvironmentVariable("HOME").toStdString() + "/tabbed";
  for (int upload = 0; upload < 6; ++upload) {
    std::vector<std::string> paths;
    for (int file = 0; file < 3; ++file) {
      paths.push_back(folder + "/tab-" + std::to_string(upload) + "-" + std::to_string(file) + ".bin");
      ASSERT_TRUE(e2e::make_file(paths.back(), 1000, 30 + upload * 3 + file));
    }
    const Json request = quorlin::shell::build_upload_request(paths, b_->id(), quorlin::settings::get_deviceid(),
                                                              quorlin::milliseconds_since_epoch);
    quorlin::shell::post_upload(json::dump(request));
  }
  const QString history = "document.querySelector('chat .chatspace2')";
  const QString at_end = history + ".scrollTop + " + history + ".clientHeight >= " + history + ".scrollHeight - 2";
  ASSERT_TRUE(wait_for([&] {
    return holds("Array.from(document.querySelectorAll('chat .single_file')).filter(function (f) {"
                 "  return /^tab-/.test(f.getAttribute('aria-label')) && !f.querySelector('.file_counters') &&"
                 "    f.querySelector('.file_progress').style.background === 'green'; }).length === 18 && " + at_end);
  }));
  ASSERT_TRUE(holds(history + ".scrollHeight > 2 * " + history + ".clientHeight"));
  // All 18 arrived whole, so no more events come for them.
  // Nothing inside the history is a Tab stop: links, files and buttons alike.
  EXPECT_EQ(js("Array.from(" + history + ".querySelectorAll('*')).filter(function (e) { return e.tabIndex >= 0; })"
               ".map(function (e) { return e.className || e.tagName; }).join()").toString(), "");

  // The person scrolls to the middle, then goes to the list.
  js(history + ".scrollTop = Math.floor((" + history + ".scrollHeight - " + history + ".clientHeight) / 2)");
  const int middle = js(history + ".scrollTop").toInt();
  ASSERT_GT(middle, 0);
  view_->activateWindow();
  view_->setFocus();
  js(home_row(b_->id()) + ".focus()");
  ASSERT_TRUE(holds("document.activeElement === " + home_row(b_->id())));
  QTest::keyClick(view_, Qt::Key_Tab);
  EXPECT_TRUE(holds("document.activeElement === " + kBox)) << text_of("document.activeElement.className");
  EXPECT_EQ(js(history + ".scrollTop").toInt(), middle);
  QTest::keyClick(view_, Qt::Key_Tab);
  EXPECT_TRUE(holds("document.activeElement === document.querySelector('chat .message_actions [pressable]')"));
  QTest::keyClick(view_, Qt::Key_Tab);
  EXPECT_TRUE(holds("document.activeElement === " + history)) << text_of("document.activeElement.className");
  EXPECT_EQ(js(history + ".scrollTop").toInt(), middle) << "the history moved when it took the focus";
  shot("tab-history-focused");

  // Down takes the first item in view, without moving the history; Down again the next.
  const QString focused_in_view =
      "(function () { var view = " + history + ".getBoundingClientRect();"
      "  var box = document.activeElement.getBoundingClientRect();"
      "  return " + history + ".contains(document.activeElement) && document.activeElement !== " + history +
      "    && box.top >= view.top - 1 && box.bottom <= view.bottom + 1; })()";
  QTest::keyClick(view_, Qt::Key_Down);
  EXPECT_TRUE(holds(focused_in_view)) << text_of("document.activeElement.outerHTML");
  EXPECT_LE(std::abs(js(history + ".scrollTop").toInt() - middle), js("document.activeElement.offsetHeight").toInt());
  const std::string first = text_of("document.activeElement.outerHTML");
  QTest::keyClick(view_, Qt::Key_Down);
  EXPECT_TRUE(holds(focused_in_view));
  EXPECT_NE(text_of("document.activeElement.outerHTML"), first);
  // On to a file of this test's (other items may be links or buttons).
  const QString on_tab_file = "/^tab-/.test(document.activeElement.getAttribute('aria-label') || '')";
  for (int i = 0; i < 20 && !holds(on_tab_file); ++i) QTest::keyClick(view_, Qt::Key_Down);
  ASSERT_TRUE(holds(on_tab_file));
  EXPECT_TRUE(holds(focused_in_view));
  shot("tab-history-item");

  // Enter opens the item's options; Escape closes them and the focus comes back to
  // the item without moving the history.
  const QString item_label = "document.activeElement.getAttribute('aria-label')";
  const std::string chosen = text_of(item_label);
  const int before_sheet = js(history + ".scrollTop").toInt();
  QTest::keyClick(view_, Qt::Key_Return);
  ASSERT_TRUE(wait_for([] { return holds("document.activeElement.className.indexOf('action_sheet_choice') !== -1"); }));
  const int under_sheet = js(history + ".scrollTop").toInt();
  EXPECT_EQ(under_sheet, before_sheet) << "the history moved when the options opened";
  QTest::keyClick(view_, Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return text_of(item_label) == chosen; }));
  EXPECT_EQ(js(history + ".scrollTop").toInt(), under_sheet);

  // Shift+Tab goes back out the way it came: the history is one stop, whatever
  // has the focus in it.
  QTest::keyClick(view_, Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_TRUE(holds("document.activeElement === document.querySelector('chat .message_actions [pressable]')"))
      << text_of("document.activeElement.className");
  QTest::keyClick(view_, Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_TRUE(holds("document.activeElement === " + kBox)) << text_of("document.activeElement.className");
  EXPECT_EQ(js(history + ".scrollTop").toInt(), under_sheet);
}

// A long chat shows a bounded part of its history: older chats come as the person
// scrolls up, the place read stays in view, and a new chat brings the latest back.
TEST_F(ProgramViews, ALongChatShowsABoundedPartAndScrollingUpBringsOlderChatsInPlace) {
  const std::string d = listed_peer("Long chat peer D");
  const std::string self = quorlin::settings::get_deviceid();
  for (int i = 1; i <= 100; ++i) {
    const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", self}, {"receiver", d}, {"type", "text"},
                    {"data", "long chat " + std::to_string(i)}};
    quorlin::api::request("/create_chat", json::dump(chat), "from_ui");
  }
  quorlin::api::wait_for_handed_over_chats();
  ASSERT_TRUE(wait_for([&] { return holds("!!" + home_row(d)); }));
  // Pages of the history asked for and those the page has taken in: the view opens
  // with two loads of its latest page (its start and the choice of peer), and a
  // scroll must come after both, as a person's would.
  js("(function () { var injector = angular.element(document.body).injector();"
     "  var bridge = injector.get('ZelkBridge'), $timeout = injector.get('$timeout'), request = bridge.request;"
     "  window.zelk_test_pages = { asked: 0, taken: 0 };"
     "  bridge.request = function (endpoint, body, callback, failed) {"
     "    if (endpoint !== '/get_chats_for_peer') return request.apply(bridge, arguments);"
     "    window.zelk_test_pages.asked += 1;"
     "    return request.call(bridge, endpoint, body, function (reply) {"
     "      callback(reply); $timeout(function () { window.zelk_test_pages.taken += 1; }, 0, false); }, failed); };"
     "  window.zelk_test_unspy = function () { bridge.request = request; }; })()");
  const QString settled = "window.zelk_test_pages.asked === window.zelk_test_pages.taken";
  js(home_row(d) + ".click()");
  const QString history = "document.querySelector('chat .chatspace2')";
  // The numbers of the chats shown, in order, as "first-last count".
  const auto shown = [] {
    return text_of("(function () { var n = Array.from(document.querySelectorAll('chat .chat_text')).map(function (t) {"
                   "  return Number(t.textContent.replace('long chat ', '')); });"
                   "  return n.length ? n[0] + '-' + n[n.length - 1] + ' ' + n.length : ''; })()");
  };
  const QString at_end = history + ".scrollTop + " + history + ".clientHeight >= " + history + ".scrollHeight - 2";
  ASSERT_TRUE(wait_for([&] { return shown() == "81-100 20" && holds(settled + " && " + at_end); })) << shown();
  // The top chat now shown, and where it sits in the view.
  const auto top_of = [&](int number) {
    return js("(function () { var t = Array.from(document.querySelectorAll('chat .chat_text')).filter(function (t) {"
              "  return t.textContent === 'long chat " + QString::number(number) + "'; })[0];"
              "  return t ? Math.round(t.getBoundingClientRect().top) : -100000; })()").toInt();
  };
  const auto scroll_to_top = [&](int reading, const std::string& then) {
    js(history + ".scrollTop = 0");

    const int at = top_of(reading);
    EXPECT_TRUE(wait_for([&] { return shown() == then && holds(settled); })) << shown();
    EXPECT_LE(std::abs(top_of(reading) - at), 2) << "chat " << reading << " moved while older chats came";
  };
  scroll_to_top(81, "61-100 40");
  scroll_to_top(61, "41-80 40");
  shot("long-chat-older");
  scroll_to_top(41, "21-60 40");
  // Down again: newer chats come back the same way.
  js(history + ".scrollTop = " + history + ".scrollHeight");
  EXPECT_TRUE(wait_for([&] { return shown() == "41-80 40"; })) << shown();

  // A new chat brings the latest, and the view holds no more than it did.
  const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", self}, {"receiver", d}, {"type", "text"},
                  {"data", "long chat 101"}};
  quorlin::api::request("/create_chat", json::dump(chat), "from_ui");
  EXPECT_TRUE(wait_for([&] { return shown() == "82-101 20"; })) << shown();
  EXPECT_TRUE(wait_for([&] { return holds(at_end); })) << "the latest chat is not in view";
  for (int i = 102; i <= 130; ++i) {
    const Json next{{"id", quorlin::string_utils::random_uuid()}, {"sender", self}, {"receiver", d}, {"type", "text"},
                    {"data", "long chat " + std::to_string(i)}};
    quorlin::api::request("/create_chat", json::dump(next), "from_ui");
  }
  EXPECT_TRUE(wait_for([&] { return shown() == "91-130 40" && holds(at_end); })) << shown();
  js("window.zelk_test_unspy()");
  shot("long-chat-latest");
}

// Real keys: Tab or Shift+Tab from a link in the history leaves the history at
// once, for the stop after it or before it, and the history stays where it was.
TEST_F(ProgramViews, TabFromALinkInTheHistoryLeavesTheHistoryWithoutMovingIt) {
  const std::string e = listed_peer("Links peer E");
  const std::string self = quorlin::settings::get_deviceid();
  for (int i = 1; i <= 20; ++i) {
    const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", self}, {"receiver", e}, {"type", "text"},
                    {"data", "link " + std::to_string(i) + " https://example.com/page-" + std::to_string(i)}};
    quorlin::api::request("/create_chat", json::dump(chat), "from_ui");
  }
  quorlin::api::wait_for_handed_over_chats();
  ASSERT_TRUE(wait_for([&] { return holds("!!" + home_row(e)); }));
  js(home_row(e) + ".click()");
  const QString history = "document.querySelector('chat .chatspace2')";
  const QString at_end = history + ".scrollTop + " + history + ".clientHeight >= " + history + ".scrollHeight - 2";
  ASSERT_TRUE(wait_for([&] {
    return holds("!!" + history + " && " + history + ".querySelectorAll('a[href]').length === 20 && " + at_end);
  }));
  ASSERT_TRUE(holds(history + ".scrollHeight > 2 * " + history + ".clientHeight"));
  const QString actions = "document.querySelector('chat .message_actions [pressable]')";
  const QString in_history = history + ".contains(document.activeElement)";
  const QString on_link = in_history + " && document.activeElement.tagName === 'A'";
  view_->activateWindow();
  view_->setFocus();

  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "Shift+Tab" : "Tab");
    view_->setFocus();
    // Into the history by the keys, then on to the last link in view in its middle:
    // the next one lies below the view.
    js(actions + ".focus()");
    QTest::keyClick(view_, Qt::Key_Tab);
    ASSERT_TRUE(holds("document.activeElement === " + history)) << text_of("document.activeElement.outerHTML");
    js(history + ".scrollTop = Math.floor((" + history + ".scrollHeight - " + history + ".clientHeight) / 2)");
    QTest::keyClick(view_, Qt::Key_Up);
    ASSERT_TRUE(holds(on_link)) << text_of("document.activeElement.outerHTML");
    const int before = js(history + ".scrollTop").toInt();
    ASSERT_GT(before, 0);
    shot(backwards ? "tab-link-before-backwards" : "tab-link-before");

    QTest::keyClick(view_, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    // Nothing follows the history in the page: after it comes the page's first stop.
    const QString next = backwards ? actions : "document.querySelector('home .settings_button')";
    EXPECT_TRUE(holds("document.activeElement === " + next)) << text_of("document.activeElement.outerHTML");
    EXPECT_EQ(js(history + ".scrollTop").toInt(), before) << "the history moved";
    shot(backwards ? "tab-link-left-backwards" : "tab-link-left");
  }
}

// A folder from B of which one file fails, open in the chat: a progress event of
// another of its files that comes after the failure leaves the failure shown.
TEST_F(ProgramViews, AFailedFolderStillShowsFailedInTheOpenChatAfterALateProgressEvent) {
  ASSERT_TRUE(open_b());
  std::vector<e2e::offered_file> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "late" + std::to_string(100 + i) + ".bin";
    const std::string path = b_->home() + "/late12/" + name;
    ASSERT_TRUE(e2e::make_file(path, 3000 + i, 60 + i));
    files.push_back({name, path, static_cast<std::uint64_t>(3000 + i), ""});
  }
  std::filesystem::remove(files[11].path);  // gone when asked for
  const std::string download = e2e::upload_id("late12");
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, files));
  const QString box = "Array.from(document.querySelectorAll('chat many-files')).filter(function (m) {"
                      "  return m.textContent.indexOf('late100.bin') !== -1; })[0]";
  const QString error = "((" + box + " || {}).querySelector ? " + box +
                        ".querySelector('.error_message').textContent : '')";
  const QString failed_shown = "!!" + box + " && " + box + ".querySelector('.error_message').textContent !== '' && " +
                               box + ".querySelector('.file_progress').style.background === 'rgb(211, 47, 47)' && !!" +
                               box + ".querySelector('.download_again')";
  ASSERT_TRUE(wait_for([&] { return holds(failed_shown); })) << text_of(error);
  ASSERT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - 12 files"; })) << text_of(b_row_message());

  // The box and B's row each look at the store once. The box may tell the reason
  // or the count of files missing (once files that arrived meanwhile refreshed it
  // from the store), but never nothing.
  const std::string shown = late_progress_shown(download, files, box + ".querySelector('.error_message')", 2,
                                                "window.zelk_test_texts.indexOf('') !== -1");
  const Json texts = json::parse(shown);
  ASSERT_TRUE(texts.is_array()) << shown;
  for (const Json& text : json::array_items(texts)) EXPECT_NE(json::string_value(text), "") << shown;
  EXPECT_TRUE(holds(failed_shown)) << text_of(box + ".outerHTML");
  EXPECT_EQ(text_of(b_row_message()), "Failed - 12 files");
  shot("folder-failed-late-progress");
}

// Only a folder dropped: sent to B, it is one item in B's chat, with no empty item
// of no files beside it.
TEST_F(ProgramViews, AFolderDroppedAloneIsOneItemInTheChatWithNoEmptyOne) {
  ASSERT_TRUE(open_b());
  const std::string folder = qEnvironmentVariable("HOME").toStdString() + "/dropped-" +
                             quorlin::string_utils::random_uuid().substr(0, 8);
  ASSERT_TRUE(e2e::make_file(folder + "/inside.bin", 500, 71));
  const std::string shown_name = std::filesystem::path(folder).filename().string() + "/inside.bin";
  // What the window does with a dropped folder.
  quorlin::database::add_pending_folder(folder);
  quorlin::platform::to_native(json::dump(Json{{"action", "pending_files_updated"}, {"files", Json::array()}}));
  const QString layer_row = "document.querySelector('#pending_files_layer tr.devicesection[data-peer-id=\"" +
                            QString::fromStdString(b_->id()) + "\"]')";
  ASSERT_TRUE(wait_for([&] {
    return holds("document.getElementById('pending_files_layer').offsetHeight > 0 && !!" + layer_row);
  }));
  // The file chats shown with no file in them (a page expression).
  const QString empty_items =
      "Array.from(document.querySelectorAll('chat .chat_block')).filter(function (b) {"
      "  return !b.querySelector('.chat_text') && !b.querySelector('single-file') && !b.querySelector('many-files');"
      "}).length";
  const int empty_before = js(empty_items).toInt();
  const std::vector<Json> before = quorlin::database::get_chats_for_peer("", b_->id(), 0);
  js(layer_row + ".click()");
  js("document.querySelector('#pending_files_layer .pending_send').click()");
  ASSERT_TRUE(wait_for([] { return holds("document.getElementById('pending_files_layer').offsetHeight === 0"); }));
  EXPECT_TRUE(wait_for([&] { return holds("!!" + item(shown_name)); })) << "the folder's item is not in B's chat";
  // An upload of no files would be posted as soon as the folder is handed over,
  // before its walk ends: by now it would be stored and shown.
  quorlin::api::wait_for_handed_over_chats();
  const std::vector<Json> after = quorlin::database::get_chats_for_peer("", b_->id(), 0);
  ASSERT_FALSE(after.empty());
  std::vector<std::string> added;
  for (const Json& chat : after) {
    const std::string id = json::get_string(chat, "id");
    bool known = false;
    for (const Json& earlier : before) known = known || json::get_string(earlier, "id") == id;
    if (!known) added.push_back(json::get_string(json::member(chat, "info"), "number_of_files"));
  }
  EXPECT_EQ(added, std::vector<std::string>{"1"}) << "chats added, by their number of files";
  EXPECT_EQ(js(empty_items).toInt(), empty_before);
  shot("folder-dropped-alone");
}

// Whether some file under folder holds what original holds, under whatever name.
bool arrived_anywhere(const std::string& folder, const std::string& original) {
  const std::string digest = e2e::sha256_of_file(original);
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) return false;
    if (it->is_regular_file() && e2e::sha256_of_file(it->path().string()) == digest) return true;
  }
  return false;
}

// The same two files chosen for B again within the hour join their upload: the
// second send completes as the first did, nothing goes back to 0 bytes, and each
// file is listed once, also when one of them changed before a third send.
TEST_F(ProgramViews, TheSameFilesSentAgainWithinTheHourCompleteAndAreListedOnce) {
  ASSERT_TRUE(open_b());
  // Names of this run's own: a run again within the hour is another upload.
  const std::string tag = quorlin::string_utils::random_uuid().substr(0, 8);
  const std::string folder = qEnvironmentVariable("HOME").toStdString() + "/again";
  const std::vector<std::string> names = {"again-one-" + tag + ".bin", "again-two-" + tag + ".bin"};
  const std::vector<std::string> paths = {folder + "/" + names[0], folder + "/" + names[1]};
  ASSERT_TRUE(e2e::make_file(paths[0], 300000, 51));
  ASSERT_TRUE(e2e::make_file(paths[1], 5000, 52));
  // One hour for every send, whenever the test runs.
  const std::uint64_t at = quorlin::milliseconds_since_epoch();
  const auto send = [&] {
    const Json request =
        quorlin::shell::build_upload_request(paths, b_->id(), quorlin::settings::get_deviceid(), [at] { return at; });
    quorlin::shell::post_upload(json::dump(request));
    return json::get_string(request, "id");
  };
  // The upload as the store tells it: stored (anew, when stored before), offered and whole.
  std::string stored_at;
  const auto whole = [&](const std::string& id, std::uint64_t size) {
    const Json record = quorlin::database::chat_info(id);
    const Json& info = record["info"];
    return json::get_string(record, "date_created") != stored_at && json::get_string(record, "sent") == "1" &&
           json::get_string(info, "number_of_files") == "2" &&
           json::get_string(info, "bytes_transferred") == std::to_string(size) &&
           json::get_string(info, "size_of_files") == std::to_string(size);
  };
  const QString listed_once_complete =
      "[" + quoted(names[0]) + ", " + quoted(names[1]) + "].every(function (name) {"
      "  var items = Array.from(document.querySelectorAll('chat single-file')).filter(function (f) {"
      "    return f.querySelector('.file_name').textContent === name; });"
      "  return items.length === 1 && !items[0].querySelector('.file_counters') &&"
      "    items[0].querySelector('.file_progress').style.background === 'green'; })";
  const auto listed = [&] {
    return text_of("JSON.stringify(Array.from(document.querySelectorAll('chat single-file')).map(function (f) {"
                   "  return f.querySelector('.file_name').textContent + ' ' + f.querySelector('.file_progress')"
                   "    .style.background + ' ' + ((f.querySelector('.file_counters') || {}).textContent || '').trim();"
                   "}).filter(function (t) { return t.indexOf(" + quoted("again-") + ") === 0 && t.indexOf(" +
                   quoted(tag) + ") !== -1; }))");
  };

  const std::string id = send();
  for (const std::string& path : paths) EXPECT_TRUE(wait_for([&] { return arrived_whole(b_->home(), path); })) << path;
  ASSERT_TRUE(wait_for([&] { return whole(id, 305000); })) << json::dump(quorlin::database::chat_info(id));
  stored_at = json::get_string(quorlin::database::chat_info(id), "date_created");

  ASSERT_EQ(send(), id) << "a send within the hour is the same upload";
  EXPECT_TRUE(wait_for([&] { return whole(id, 305000); })) << json::dump(quorlin::database::chat_info(id));
  EXPECT_TRUE(wait_for([&] { return holds(listed_once_complete); })) << listed();
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 2 files"; })) << text_of(b_row_message());
  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(listed_once_complete); })) << listed();
  shot("sent-again-reopened");

  // Changed since: another size, so another file, which takes the place of the old one.
  stored_at = json::get_string(quorlin::database::chat_info(id), "date_created");
  ASSERT_TRUE(e2e::make_file(paths[1], 7000, 53));
  ASSERT_EQ(send(), id);
  EXPECT_TRUE(wait_for([&] { return whole(id, 307000); })) << json::dump(quorlin::database::chat_info(id));
  EXPECT_TRUE(wait_for([&] { return arrived_anywhere(b_->home(), paths[1]); }));
  EXPECT_TRUE(wait_for([&] { return holds(listed_once_complete); })) << listed();
  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(listed_once_complete); })) << listed();
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 2 files"; })) << text_of(b_row_message());
  shot("changed-sent-again-reopened");
}

// The many-files box of a download whose first file is name (a page expression).
QString folder_box(const std::string& name) {
  return "Array.from(document.querySelectorAll('chat many-files')).filter(function (m) {"
         "  return m.querySelector('.file_names').textContent.indexOf(" +
         QString::fromStdString(json::dump(Json(name))) + ") !== -1; })[0]";
}

// A folder of 15 from B failed after 8 of its files; Download pressed while B is
// away: the box says it waits, with the bytes of the 8 it holds, also once the chat
// and the peer list are read from the store again; once B is back it arrives whole.
TEST_F(ProgramViews, AFolderAskedForWhileItsSenderIsAwayStaysWaitingWithItsCountWhenReadAgain) {
  ASSERT_TRUE(open_b());
  const std::string tag = quorlin::string_utils::random_uuid().substr(0, 8);
  std::vector<e2e::offered_file> files;
  std::uint64_t whole = 0, total = 0;
  for (int i = 0; i < 15; ++i) {
    const std::string name = "Away-" + tag + "/part" + std::to_string(100 + i) + ".bin";
    const std::string path = b_->home() + "/" + name;
    const std::uint64_t size = 4000 + static_cast<std::uint64_t>(i);
    ASSERT_TRUE(e2e::make_file(path, size, 60 + static_cast<unsigned>(i)));
    files.push_back({name, path, size, ""});
    total += size;
    if (i < 8) whole += size;
  }
  // The last seven are gone when first asked for: as when B went away after the eighth.
  for (int i = 8; i < 15; ++i) std::filesystem::remove(files[static_cast<size_t>(i)].path);
  const std::string download = e2e::upload_id("away " + tag);
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, files));
  const auto states = [&] {
    std::map<std::string, int> count;
    for (const auto& file : files) ++count[json::get_string(quorlin::database::info_file(file.id, "download"), "state")];
    return count;
  };
  ASSERT_TRUE(wait_for([&] {
    auto count = states();
    return count["complete"] + count["complete_sent"] == 8 && count["error"] == 7;
  })) << json::dump(Json(states()));
  ASSERT_TRUE(wait_for([] { return text_of(b_row_message()) == "Failed - 15 files"; })) << text_of(b_row_message());
  for (int i = 8; i < 15; ++i) {
    const auto& file = files[static_cast<size_t>(i)];
    ASSERT_TRUE(e2e::make_file(file.path, file.size, 60 + static_cast<unsigned>(i)));
  }

  const QString row = b_row();
  const QString row_message = "(" + row + ").querySelector('.peer_message').textContent.trim()";
  b_back_at_the_end back;
  ASSERT_TRUE(b_goes_away(row));
  const QString box = folder_box(files[0].name);
  ASSERT_TRUE(wait_for([&] { return holds("!!" + box + " && !!" + box + ".querySelector('.download_again')"); }));
  js(box + ".querySelector('.download_again').click()");

  const QString note = "((" + box + " || {}).querySelector ? ((" + box +
                       ".querySelector('.waiting_note') || {}).textContent || '') : '')";
  const QString count = "((" + box + " || {}).querySelector ? " + box + ".querySelectorAll('.file_text b')[1]"
                        ".textContent.trim() : '')";
  const QString bytes = "angular.element(document.body).injector().get('$filter')('bytes')";
  const std::string counted = text_of(bytes + "(" + QString::number(whole) + ") + ' / ' + " + bytes + "(" +
                                      QString::number(total) + ")");
  const std::string waiting = "Waiting for the sender to be reachable. The download starts when it is.";
  EXPECT_TRUE(wait_for([&] { return text_of(note) == waiting; })) << text_of(box + ".outerHTML");
  EXPECT_TRUE(wait_for([&] { return text_of(row_message) == "Waiting - 15 files"; })) << text_of(row_message);
  // Read again from the store: the chat, then the peer list (as after a restart).
  ASSERT_TRUE(open_b_at(row));
  EXPECT_TRUE(wait_for([&] { return text_of(note) == waiting && text_of(count) == counted; }))
      << text_of(note) << " | " << text_of(count) << " | expected " << counted;
  EXPECT_EQ(text_of("(" + box + ".querySelector('.error_message') || {}).textContent"), "");
  EXPECT_TRUE(wait_for([&] { return text_of(row_message) == "Waiting - 15 files"; }))
      << text_of(row_message) << json::dump(quorlin::database::chat_info(download)["info"]);
  shot("folder-waiting-reopened");
  ASSERT_TRUE(peer_list_built_anew());
  EXPECT_TRUE(wait_for([&] { return text_of(row_message) == "Waiting - 15 files"; })) << text_of(row_message);
  ASSERT_TRUE(open_b_at(row));
  EXPECT_TRUE(wait_for([&] { return text_of(note) == waiting && text_of(count) == counted; }))
      << text_of(note) << " | " << text_of(count);
  shot("folder-waiting-row-rebuilt");

  // B is back: every file comes, and the box and the row say so.
  ASSERT_TRUE(b_->resume());
  const std::string all = text_of(bytes + "(" + QString::number(total) + ") + ' / ' + " + bytes + "(" +
                                  QString::number(total) + ")");
  EXPECT_TRUE(wait_for([&] { return text_of(count) == all && text_of(note).empty(); }))
      << text_of(note) << " | " << text_of(count);
  const std::string downloads =
      std::filesystem::path(quorlin::platform::downloads_path_for_file(files[0].name)).parent_path().parent_path();
  for (const auto& file : files) EXPECT_TRUE(wait_for([&] { return arrived_whole(downloads, file.path); })) << file.name;
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 15 files"; })) << text_of(b_row_message());
  shot("folder-waiting-arrived");
}

// A folder sent again within the hour with one file changed and one added, each
// way: the open chat shows the files as they come, each name once, also when read
// again, and the peer row counts them.
TEST_F(ProgramViews, AFolderSentAgainWithAChangedAndAnAddedFileListsEachNameOnceAndTheRowCountsThem) {
  ASSERT_TRUE(open_b());
  const std::string tag = quorlin::string_utils::random_uuid().substr(0, 8);
  // The names of the folder's items listed in the chat, in order (a page expression).
  const auto listed = [&](const std::string& folder) {
    return text_of("JSON.stringify(Array.from(document.querySelectorAll('chat single-file')).map(function (f) {"
                   "  return f.querySelector('.file_name').textContent; }).filter(function (name) {"
                   "  return name.indexOf(" + quoted(folder + "/") + ") === 0; }).sort())");
  };
  const auto complete = [&](const std::string& name) {
    return holds("Array.from(document.querySelectorAll('chat single-file')).some(function (f) {"
                 "  return f.querySelector('.file_name').textContent === " + quoted(name) + " &&"
                 "    !f.querySelector('.file_counters') &&"
                 "    f.querySelector('.file_progress').style.background === 'green'; })");
  };
  // As the page writes the list of names.
  const auto names_json = [](const std::string& folder, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "[" : ",") + json::dump(Json(folder + "/" + name));
    return list + "]";
  };

  // From B: one upload id for both sends, as B's folder sender gives them within the hour.
  const std::string from_b = "FromB-" + tag;
  std::vector<e2e::offered_file> first;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    const std::string path = b_->home() + "/" + from_b + "/" + name;
    ASSERT_TRUE(e2e::make_file(path, 3000, static_cast<unsigned>(name[0])));
    first.push_back({from_b + "/" + name, path, 3000, ""});
  }
  const std::string download = e2e::upload_id("again " + tag);
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, first));
  for (const auto& file : first) EXPECT_TRUE(wait_for([&] { return complete(file.name); })) << file.name;
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 3 files"; })) << text_of(b_row_message());

  std::vector<e2e::offered_file> second = first;
  ASSERT_TRUE(e2e::make_file(second[1].path, 4500, 98));
  second[1].size = 4500;
  const std::string added = b_->home() + "/" + from_b + "/d.bin";
  ASSERT_TRUE(e2e::make_file(added, 2000, 100));
  second.push_back({from_b + "/d.bin", added, 2000, ""});
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), download, second));
  const std::string four = names_json(from_b, {"a.bin", "b.bin", "c.bin", "d.bin"});
  // Shown in the open chat as they come, then once each when read again.
  EXPECT_TRUE(wait_for([&] {
    return listed(from_b) == four && complete(second[1].name) && complete(second[3].name);
  })) << listed(from_b);
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 4 files"; })) << text_of(b_row_message());
  shot("folder-received-again");
  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return listed(from_b) == four; })) << listed(from_b);
  EXPECT_EQ(json::get_string(quorlin::database::chat_info(download)["info"], "number_of_files"), "4");
  shot("folder-received-again-reopened");

  // To B, from here: the folder sender's walk, twice under one id.
  const std::string to_b = "ToB-" + tag;
  const std::string folder = qEnvironmentVariable("HOME").toStdString() + "/" + to_b;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    ASSERT_TRUE(e2e::make_file(folder + "/" + name, 3000, static_cast<unsigned>(name[0]) + 10));
  }
  const std::string upload = quorlin::string_utils::hash("sent again " + tag);
  const auto send = [&] {
    quorlin::platform::folder_sending::walk_and_post(folder, b_->id(), upload, [](const std::string& body) {
      quorlin::api::request("/create_upload", body, "from_ui");
    });
  };
  const auto sent_whole = [&](const char* files, std::uint64_t size) {
    const Json info = quorlin::database::chat_info(upload)["info"];
    return json::get_string(info, "number_of_files") == files &&
           json::get_string(info, "bytes_transferred") == std::to_string(size) &&
           json::get_string(info, "size_of_files") == std::to_string(size);
  };
  send();
  ASSERT_TRUE(wait_for([&] { return sent_whole("3", 9000); })) << json::dump(quorlin::database::chat_info(upload));
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 3 files"; })) << text_of(b_row_message());
  ASSERT_TRUE(e2e::make_file(folder + "/b.bin", 4500, 99));
  ASSERT_TRUE(e2e::make_file(folder + "/d.bin", 2000, 101));
  send();
  ASSERT_TRUE(wait_for([&] { return sent_whole("4", 12500); })) << json::dump(quorlin::database::chat_info(upload));
  const std::string four_sent = names_json(to_b, {"a.bin", "b.bin", "c.bin", "d.bin"});
  EXPECT_TRUE(wait_for([&] { return listed(to_b) == four_sent && complete(to_b + "/d.bin"); })) << listed(to_b);
  EXPECT_TRUE(wait_for([] { return text_of(b_row_message()) == "Done - 4 files"; })) << text_of(b_row_message());
  shot("folder-sent-again");
}

// A stop cuts an upload after its first chunk: the item and B's row say it stopped,
// with the count that went, also once the chat is read from the store again, until
// the person sends it again and it completes.
TEST_F(ProgramViews, AStoppedUploadShowsStoppedAfterTheChatIsReopenedUntilItIsSentAgain) {
  ASSERT_TRUE(open_b());
  const std::string name = "stopped-" + quorlin::string_utils::random_uuid().substr(0, 8) + ".bin";
  // B's row tells of another transfer first, as it does after any other.
  const std::string before = b_->home() + "/offered/before-" + name;
  ASSERT_TRUE(e2e::make_file(before, 1000, 62));
  ASSERT_TRUE(b_offers("before " + name, {{"before-" + name, before, 1000, ""}}));
  ASSERT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Done - before-" + name; }))
      << text_of(b_row_message());
  const std::string path = qEnvironmentVariable("HOME").toStdString() + "/stopped/" + name;
  ASSERT_TRUE(e2e::make_file(path, 3000000, 61));
  const std::uint64_t at = quorlin::milliseconds_since_epoch();
  const Json request =
      quorlin::shell::build_upload_request({path}, b_->id(), quorlin::settings::get_deviceid(), [at] { return at; });
  const std::string id = json::get_string(request, "id");
  // Stop, as the item's option sends it; asked before any of it is served, it cuts
  // the file at its first chunk, so the test never races the transfer.
  quorlin::api::request("/stop_upload", json::dump(Json{{"id", id}, {"type", "upload"}}), "from_ui");
  quorlin::shell::post_upload(json::dump(request));

  const auto stored_stop = [&] {
    const Json record = quorlin::database::chat_info(id);
    return json::get_string(record["info"], "stopped_files") == "1" &&
           json::get_string(record["info"], "bytes_transferred") != "0";
  };
  ASSERT_TRUE(wait_for(stored_stop)) << json::dump(quorlin::database::chat_info(id));
  const QString file = item(name);
  const QString shown_stopped = "!!" + file + " && !!" + file + ".querySelector('.stopped_note') && " + file +
                                ".querySelector('.stopped_note').textContent === 'Stopped. Resend to send it again.' && " +
                                file + ".querySelector('.file_progress').style.background !== 'blue' && " + file +
                                ".querySelector('.file_counters').textContent.indexOf('/ ') !== -1";
  const auto outer = [&] { return text_of("(" + file + " || {}).outerHTML"); };
  EXPECT_TRUE(wait_for([&] { return holds(shown_stopped); })) << outer();
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Stopped - " + name; }))
      << text_of(b_row_message());
  shot("upload-stopped");

  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(shown_stopped); })) << outer();
  EXPECT_NE(text_of(file + ".querySelector('.file_counters').textContent").find("16.0 kB"), std::string::npos)
      << "not the count that went: " << outer();
  EXPECT_TRUE(stored_stop()) << "B fetched it again by itself";
  EXPECT_EQ(text_of(b_row_message()), "Stopped - " + name);
  shot("upload-stopped-reopened");

  // Resend from the item's options: it goes whole, and says so.
  js(file + ".querySelector('.single_file').click()");
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); }));
  js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
     "  return c.textContent === 'Resend'; })[0].click()");
  EXPECT_TRUE(wait_for([&] { return arrived_whole(b_->home(), path); }));
  EXPECT_TRUE(wait_for([&] {
    return holds("!" + file + ".querySelector('.stopped_note') && !" + file + ".querySelector('.file_counters') && " +
                 file + ".querySelector('.file_progress').style.background === 'green'");
  })) << outer();
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Done - " + name; })) << text_of(b_row_message());
  shot("upload-stopped-sent-again");
}

// Resend of an upload that B took whole: B has it already and fetches nothing, but
// tells it again, so the item comes back complete, not at 0 bytes for good.
TEST_F(ProgramViews, AnUploadResentAfterItArrivedShowsCompleteAgain) {
  ASSERT_TRUE(open_b());
  const std::string name = "resent-" + quorlin::string_utils::random_uuid().substr(0, 8) + ".bin";
  const std::string path = qEnvironmentVariable("HOME").toStdString() + "/resent/" + name;
  ASSERT_TRUE(e2e::make_file(path, 200000, 71));
  const Json request = quorlin::shell::build_upload_request({path}, b_->id(), quorlin::settings::get_deviceid(),
                                                            quorlin::milliseconds_since_epoch);
  const std::string id = json::get_string(request, "id");
  quorlin::shell::post_upload(json::dump(request));
  std::string updated_at;
  const auto whole_since = [&] {
    const Json record = quorlin::database::chat_info(id);
    return json::get_string(record, "date_updated") != updated_at && json::get_string(record, "sent") == "1" &&
           json::get_string(record["info"], "bytes_transferred") == "200000";
  };
  ASSERT_TRUE(wait_for(whole_since)) << json::dump(quorlin::database::chat_info(id));
  EXPECT_TRUE(wait_for([&] { return arrived_whole(b_->home(), path); }));
  const QString file = item(name);
  const QString complete = "!!" + file + " && !" + file + ".querySelector('.file_counters') && " + file +
                           ".querySelector('.file_progress').style.background === 'green'";
  ASSERT_TRUE(wait_for([&] { return holds(complete); }));
  updated_at = json::get_string(quorlin::database::chat_info(id), "date_updated");

  js(file + ".querySelector('.single_file').click()");
  ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); }));
  js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
     "  return c.textContent === 'Resend'; })[0].click()");
  EXPECT_TRUE(wait_for(whole_since)) << json::dump(quorlin::database::chat_info(id));
  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(complete); })) << text_of("(" + file + " || {}).outerHTML");
  shot("resent-after-arrival");
}

// The upload goes over a slow cable, is stopped from its item, then sent again: the
// stop note gives way as soon as the file moves again, not once it is whole.
TEST_F(ProgramViews, AStoppedUploadSentAgainShowsStoppedOnlyUntilItsFileMoves) {
  const std::string netns_a = qEnvironmentVariable("ZELK_NETNS_A").toStdString();
  ASSERT_FALSE(netns_a.empty());
  ASSERT_EQ(std::system(("ip netns exec " + netns_a +
                         " tc qdisc add dev veth0 root tbf rate 40mbit burst 64kb latency 400ms").c_str()), 0);
  struct fast_again {
    std::string netns;
    ~fast_again() {
      if (std::system(("ip netns exec " + netns + " tc qdisc del dev veth0 root").c_str()) != 0) {
        std::cout << "the slow cable stays in " << netns << std::endl;
      }
    }
  } restore{netns_a};
  ASSERT_TRUE(open_b());
  const std::string name = "moves-" + quorlin::string_utils::random_uuid().substr(0, 8) + ".bin";
  const std::string path = qEnvironmentVariable("HOME").toStdString() + "/moves/" + name;
  ASSERT_TRUE(e2e::make_file(path, 30 << 20, 64));
  quorlin::shell::post_upload(json::dump(quorlin::shell::build_upload_request(
      {path}, b_->id(), quorlin::settings::get_deviceid(), quorlin::milliseconds_since_epoch)));
  const QString file = item(name);
  const auto choose = [&](const QString& choice) {
    js(file + ".querySelector('.single_file').click()");
    ASSERT_TRUE(wait_for([] { return holds("document.querySelectorAll('action-sheet .action_sheet_choice').length > 0"); }));
    js("Array.from(document.querySelectorAll('action-sheet .action_sheet_choice')).filter(function (c) {"
       "  return c.textContent === '" + choice + "'; })[0].click()");
  };
  ASSERT_TRUE(wait_for([&] { return holds("!!" + file + " && !!" + file + ".querySelector('.file_counters')"); }));
  choose("Stop");
  ASSERT_TRUE(wait_for([&] { return holds("!!" + file + ".querySelector('.stopped_note')"); }));
  shot("upload-stopped-before-it-moves-again");
  // What the item shows from now on: the note, and the count that went.
  js("(function () { var shown = " + file + ", row = " + b_row() + ";"
     "  function state() { var counters = shown.querySelector('.file_counters');"
     "    return { note: !!shown.querySelector('.stopped_note'), count: counters ? counters.textContent.trim() : '',"
     "             row: row.querySelector('.peer_message').textContent.trim() }; }"
     "  window.zelk_test_states = [state()];"
     "  var observer = new MutationObserver(function () { window.zelk_test_states.push(state()); });"
     "  observer.observe(shown, { childList: true, subtree: true, characterData: true, attributes: true });"
     "  observer.observe(row, { childList: true, subtree: true, characterData: true }); })()");
  choose("Resend");
  EXPECT_TRUE(wait_for([&] { return arrived_whole(b_->home(), path); }));
  ASSERT_TRUE(wait_for([&] {
    return holds("!" + file + ".querySelector('.file_counters') && " + file +
                 ".querySelector('.file_progress').style.background === 'green'");
  }));
  const Json states = json::parse(text_of("JSON.stringify(window.zelk_test_states)"));
  const std::string stopped_count = json::get_string(states[0], "count");
  int moving = 0, moving_with_note = 0;
  for (const Json& state : json::array_items(states)) {
    const std::string& count = json::get_string(state, "count");
    if (count.empty() || count == stopped_count) continue;
    ++moving;
    if (json::get_bool(state, "note") || json::get_string(state, "row").rfind("Stopped", 0) == 0) ++moving_with_note;
  }
  EXPECT_GT(moving, 0) << "the file was never seen on its way: " << json::dump(states);
  EXPECT_EQ(moving_with_note, 0) << "the item or B's row said stopped while the file moved: " << json::dump(states);
}

// A stop cuts a download at its first bytes: the item and B's row say it stopped,
// not failed, also once the chat is read from the store again and once the peer
// list is built anew (as after a restart), until Download fetches it whole.
TEST_F(ProgramViews, AStoppedDownloadShowsStoppedAfterTheChatIsReopenedUntilItIsFetchedAgain) {
  ASSERT_TRUE(open_b());
  const std::string name = "halted-" + quorlin::string_utils::random_uuid().substr(0, 8) + ".bin";
  const std::string path = b_->home() + "/offered/" + name;
  ASSERT_TRUE(e2e::make_file(path, 3000000, 63));
  const std::string seed = "halted " + name;
  const std::string download = e2e::upload_id(seed);
  // Stop, as the item's option sends it; asked before any of it comes, it cuts the
  // file at its first bytes, so the test never races the transfer.
  quorlin::api::request("/stop_download", json::dump(Json{{"id", download}, {"type", "download"}}), "from_ui");
  const std::vector<e2e::offered_file> files = {{name, path, 3000000, ""}};
  ASSERT_TRUE(b_offers(seed, files));

  const auto stored_stop = [&] {
    const Json record = quorlin::database::chat_info(download);
    return json::get_string(record["info"], "stopped_files") == "1" &&
           json::get_string(record["info"], "failed_files") == "0";
  };
  ASSERT_TRUE(wait_for(stored_stop)) << json::dump(quorlin::database::chat_info(download));
  const QString file = item(name);
  const QString shown_stopped =
      "!!" + file + " && !!" + file + ".querySelector('.stopped_note') && " + file +
      ".querySelector('.stopped_note').textContent === 'Stopped. Download to fetch it again.' && " + file +
      ".querySelector('.error_message').textContent === '' && " +
      "getComputedStyle(" + file + ".querySelector('.file_progress')).backgroundColor === 'rgb(117, 117, 117)' && " +
      file + ".querySelector('.download_again').textContent === 'Download'";
  const auto outer = [&] { return text_of("(" + file + " || {}).outerHTML"); };
  EXPECT_TRUE(wait_for([&] { return holds(shown_stopped); })) << outer();
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Stopped - " + name; })) << text_of(b_row_message());
  shot("download-stopped");

  ASSERT_TRUE(open_b());
  EXPECT_TRUE(wait_for([&] { return holds(shown_stopped); })) << outer();
  EXPECT_EQ(text_of(b_row_message()), "Stopped - " + name);
  shot("download-stopped-reopened");

  // The peer list built anew: no event tells of the transfer, the store does.
  view_->resize(600, 700);
  ASSERT_TRUE(wait_for([] { return !holds("!!document.querySelector('#panel_left home')"); }));
  view_->resize(1000, 700);
  ASSERT_TRUE(wait_for([] { return holds("!!document.querySelector('#panel_left home tr.devicesection')"); }));
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Stopped - " + name; })) << text_of(b_row_message());
  EXPECT_TRUE(stored_stop()) << "fetched again by itself";
  ASSERT_TRUE(open_b());
  ASSERT_TRUE(wait_for([&] { return holds(shown_stopped); })) << outer();
  shot("download-stopped-row-rebuilt");

  // Download in view: it comes whole, and says so.
  js(file + ".querySelector('.download_again').click()");
  const std::string downloads = std::filesystem::path(quorlin::platform::downloads_path_for_file(name)).parent_path();
  EXPECT_TRUE(wait_for([&] { return arrived_whole(downloads, path); }));
  EXPECT_TRUE(wait_for([&] {
    return holds("!" + file + ".querySelector('.stopped_note') && !" + file + ".querySelector('.file_counters') && " +
                 file + ".querySelector('.file_progress').style.background === 'green'");
  })) << outer();
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Done - " + name; })) << text_of(b_row_message());
  shot("download-stopped-fetched-again");
}

// B ends without a word while it offers a file that A has not taken, so A still
// holds its session. Download then waits for B: the note, "Waiting" in B's row, and
// B shown away, not a failure; once B is back the file comes whole.
TEST_F(ProgramViews, DownloadPressedAfterTheSenderVanishedWaitsForItAndArrivesWhenItIsBack) {
  ASSERT_TRUE(open_b());
  const std::string name = "vanished-" + quorlin::string_utils::random_uuid().substr(0, 8) + ".bin";
  const std::string path = b_->home() + "/offered/" + name;
  ASSERT_TRUE(e2e::make_file(path, 300000, 43));
  std::vector<e2e::offered_file> files = {{name, path, 300000, ""}};
  std::filesystem::remove(path);  // gone when A first asks for it: the item waits for Download
  ASSERT_TRUE(e2e::store_upload(*b_, quorlin::settings::get_deviceid(), e2e::upload_id("vanished " + name), files));
  const QString file = item(name);
  const QString again =
      "(" + file + " || { querySelector: function () { return null; } }).querySelector('.download_again')";
  ASSERT_TRUE(wait_for([&] { return holds("!!" + again); }));
  ASSERT_TRUE(e2e::make_file(path, 300000, 43));

  const QString row = b_row();
  const QString b_reachable = "!!(" + row + " || { querySelector: function () { return null; } })"
                              ".querySelector('.peer_online')";
  ASSERT_TRUE(b_->kill_now());
  bool started_again = false;
  struct back_at_the_end {
    bool& started;
    ~back_at_the_end() {
      if (!started) b_->start();
    }
  } back{started_again};
  // Nothing told A: B's session stands, and its row shows it reachable.
  EXPECT_FALSE(quorlin::sessions::device_ip(b_->id()).empty());
  EXPECT_TRUE(holds(b_reachable));

  js(again + ".click()");
  const QString note = "(" + file + ".querySelector('.waiting_note') || {}).textContent";
  EXPECT_TRUE(wait_for([&] {
    return text_of(note) == "Waiting for the sender to be reachable. The download starts when it is.";
  })) << text_of(file + ".outerHTML");
  EXPECT_EQ(text_of(file + ".querySelector('.error_message').textContent"), "");
  EXPECT_FALSE(holds(file + ".querySelector('.download_again')"));
  EXPECT_EQ(json::get_string(quorlin::database::info_file(files[0].id, "download"), "state"), "queued");
  const QString row_message = "(" + row + ").querySelector('.peer_message').textContent.trim()";
  EXPECT_TRUE(wait_for([&] { return text_of(row_message) == "Waiting - " + name; })) << text_of(row_message);
  EXPECT_FALSE(holds(b_reachable)) << "B still shown reachable";
  shot("download-waits-for-vanished-sender");

  // B starts again: heard again, it is fetched from, and both views follow.
  started_again = true;
  ASSERT_FALSE(b_->start().empty());
  const QString complete = "!" + file + ".querySelector('.waiting_note') && !" + file +
                           ".querySelector('.file_counters') && " + file +
                           ".querySelector('.file_progress').style.background === 'green'";
  EXPECT_TRUE(wait_for([&] { return holds(complete); })) << text_of(file + ".outerHTML");
  const std::string downloads = std::filesystem::path(quorlin::platform::downloads_path_for_file(name)).parent_path();
  EXPECT_TRUE(wait_for([&] { return arrived_whole(downloads, path); }));
  EXPECT_TRUE(wait_for([&] { return text_of(b_row_message()) == "Done - " + name; })) << text_of(b_row_message());
  EXPECT_TRUE(holds(b_reachable));
  shot("download-after-vanished-sender-returned");
}

}  // namespace
