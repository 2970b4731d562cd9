// The views in the program's own web view (offscreen) with the whole core as device
// A, and a headless device B in the other namespace of the pair (in_namespace.sh
// names it in ZELK_NETNS_B): events reach the views through the real bridge.

#include <QApplication>
#include <QTest>
#include <QWebFrame>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "e2e/transfer_files.h"
#include "engine/lifecycle.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/time_random.h"
#include "shell/bridge.h"
#include "shell/file_picker.h"
#include "shell/web_view.h"
#include "shell/shell_support.h"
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
  }

  static QVariant js(const QString& code) { return view_->page()->mainFrame()->evaluateJavaScript(code); }
  static bool holds(const QString& code) { return js(code).toBool(); }

  static void shot(const QString& name) {
    const QString shots = qEnvironmentVariable("ZELK_SCREENSHOTS");
    if (!shots.isEmpty()) view_->grab().save(shots + "/views-program-" + name + ".png");
  }

  // Opens B's chat from the peer list.
  static bool open_b() {
    const QString row = "Array.from(document.querySelectorAll('home tr.devicesection')).filter(function (r) {"
                        "  return r.querySelector('.peer_alias').textContent === " +
                        QString::fromStdString(json::dump(Json(b_alias()))) + "; })[0]";
    if (!wait_for([&] { return holds("!!" + row); })) return false;
    js(row + ".click()");
    return wait_for([] { return holds("!!document.querySelector('chat .message_box')"); });
  }

  static std::string b_alias() { return json::get_string(json::parse(b_->command("api /who_am_i")), "alias"); }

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
  ASSERT_TRUE(press_until(Qt::Key_Tab, Qt::NoModifier, on_b_row));
  QTest::keyClick(view_, Qt::Key_Return);
  ASSERT_TRUE(wait_for([] { return holds("!!document.querySelector('chat .message_box')"); }));
  ASSERT_TRUE(press_until(Qt::Key_Tab, Qt::NoModifier,
                          "document.activeElement === document.querySelector('chat .message_box')"));
  QTest::keyClicks(view_, "first line");
  QTest::keyClick(view_, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(view_, "second line");
  EXPECT_EQ(js("document.querySelector('chat .message_box').value").toString(), "first line\nsecond line");
  QTest::keyClick(view_, Qt::Key_Return);
  EXPECT_TRUE(wait_for([] { return b_->printed(std::vector<std::string>{"\"new_chat\"", "first line\\nsecond line"}); }));
  EXPECT_TRUE(wait_for([] { return chat_shown("second line", true); }));
  shot("keyboard-chat");
}

}  // namespace
