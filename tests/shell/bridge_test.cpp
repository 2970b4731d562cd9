// The bridge in the real web view: the page finds it before its first script,
// reaches the dispatcher through it, and gets the core's events in order on the
// GUI thread, and only while the bridge exists.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/web_view.h"
#include "shell_support.h"
#include "store/settings.h"

namespace {

using quorlin::Json;
namespace json = quorlin::json;
using shell_test::js;

class BridgeInPage : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::shell::install_event_sink();
    view_ = std::make_unique<webkitview>(nullptr, shell_test::fixture("bridge_probe.html"), nullptr);
    QSignalSpy finished(view_.get(), &QWebView::loadFinished);
    ASSERT_TRUE(shell_test::loaded(finished));
  }
  void TearDown() override {
    view_.reset();
    quorlin::shell::remove_event_sink();
  }

  // The actions the page's handler has seen so far, in order.
  QStringList page_actions() { return js(*view_, "window.actions").toStringList(); }

  std::unique_ptr<webkitview> view_;
};

TEST_F(BridgeInPage, TheFirstScriptFindsTheBridgeAndReachesTheDispatcher) {
  EXPECT_EQ(js(*view_, "window.bridge_at_start").toString(), "object");
  EXPECT_EQ(js(*view_, "window.hello_at_start").toString(), "{\"status\": \"success\"}");

  // A new document gets an emptied window object: the bridge is there again.
  QSignalSpy finished(view_.get(), &QWebView::loadFinished);
  view_->reload();
  ASSERT_TRUE(shell_test::loaded(finished));
  EXPECT_EQ(js(*view_, "window.bridge_at_start").toString(), "object");
}

TEST_F(BridgeInPage, RequestsReturnTheDispatchersReplyUnchanged) {
  const Json who = json::parse(js(*view_, "ZelkBridgeQtImpl.from_ui2('/who_am_i', {})").toString().toStdString());
  EXPECT_EQ(json::get_string(who, "device_id"), quorlin::settings::get_deviceid());
  EXPECT_EQ(json::get_string(who, "status"), "success");

  EXPECT_EQ(js(*view_, "ZelkBridgeQtImpl.from_ui2('/no_such_thing', {})").toString().toStdString(),
            "{\"endpoint\": \"/no_such_thing\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}");
}

// Takes a map from the page as from_ui2 does, and keeps its JSON text.
class MapProbe : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void take(QVariantMap message) { seen = json::dump(quorlin::shell::variant_to_json(message)); }
  std::string seen;
};

TEST_F(BridgeInPage, PageValuesBecomeJsonOfTheSameKinds) {
  MapProbe probe;
  view_->page()->mainFrame()->addToJavaScriptWindowObject("probe", &probe);
  js(*view_, "probe.take({list: [{n: 1.5, k: 2}, 'x'], flag: true, none: null, empty: '', text: 'caf\\u00e9'})");
  EXPECT_EQ(probe.seen,
            "{\"empty\": \"\", \"flag\": true, \"list\": [{\"k\": 2, \"n\": 1.5}, \"x\"], \"none\": null, \"text\": \"caf\xc3\xa9\"}");
}

// The worker goes on while the page takes its events: the hand-over alone orders
// what the worker wrote before what the GUI thread reads (the thread sanitizer
// sees it; a join before the reads would hide a hand-over it cannot see).
TEST_F(BridgeInPage, EventsFromAWorkerThreadArriveInOrderOnTheGuiThread) {
  std::atomic<bool> done{false};
  std::thread worker([&done] {
    for (int i = 0; i < 100; ++i)
      quorlin::platform::to_native(json::dump(Json{{"action", "event_" + std::to_string(i)}}));
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const bool arrived = shell_test::wait_for([&] { return page_actions().size() >= 100; });
  done = true;
  worker.join();
  ASSERT_TRUE(arrived);
  const QStringList actions = page_actions();
  ASSERT_EQ(actions.size(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(actions[i], QStringLiteral("event_%1").arg(i));
}

TEST_F(BridgeInPage, EventsRaisedOnTheGuiThreadArriveBeforeTheCallReturns) {
  quorlin::platform::to_native("{\"action\": \"now\"}");
  EXPECT_EQ(page_actions(), QStringList{"now"});
}

TEST_F(BridgeInPage, OnlyObjectsWithAnActionReachThePageAndTheCounterHasItsOwnSignal) {
  ZelkBridgeQt* bridge = view_->bridge();
  QSignalSpy to_ui(bridge, &ZelkBridgeQt::to_ui);
  QSignalSpy counter(bridge, &ZelkBridgeQt::update_global_counter);
  struct Case {
    const char* text;
    int to_ui;
    int counter;
  };
  const Case cases[] = {
      {"not json", 0, 0},
      {"[1, 2]", 0, 0},
      {"{\"x\": 1}", 0, 0},
      {"{\"action\": \"update_global_counter\", \"counter\": 5}", 0, 1},
      {"{\"action\": \"alone\"}", 1, 0},
  };
  for (const Case& c : cases) {
    to_ui.clear();
    counter.clear();
    quorlin::platform::to_native(c.text);
    EXPECT_EQ(to_ui.count(), c.to_ui) << c.text;
    EXPECT_EQ(counter.count(), c.counter) << c.text;
  }
  to_ui.clear();
  quorlin::platform::to_native("{\"action\": \"alone\"}");
  ASSERT_EQ(to_ui.count(), 1);
  EXPECT_EQ(to_ui.at(0).at(0).toMap(), (QVariantMap{{"action", "alone"}}));
  counter.clear();
  quorlin::platform::to_native("{\"action\": \"update_global_counter\", \"counter\": 5}");
  ASSERT_EQ(counter.count(), 1);
  EXPECT_EQ(counter.at(0).at(0).toString(), "5");
}

TEST_F(BridgeInPage, AfterTheBridgeIsGoneEventsAreDropped) {
  // Posted before the bridge goes, processed after: dropped on arrival, never
  // handed to the destroyed object.
  std::thread([] { quorlin::platform::to_native("{\"action\": \"late\"}"); }).join();
  view_.reset();
  EXPECT_EQ(_zelk_bridge, nullptr);
  quorlin::platform::to_native("{\"action\": \"after\"}");
  std::thread([] { quorlin::platform::to_native("{\"action\": \"after\"}"); }).join();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();

  // A bridge made later gets only what is raised from then on.
  webkitview again(nullptr, shell_test::fixture("bridge_probe.html"), nullptr);
  QSignalSpy to_ui(again.bridge(), &ZelkBridgeQt::to_ui);
  QCoreApplication::processEvents();
  EXPECT_EQ(to_ui.count(), 0);
  quorlin::platform::to_native("{\"action\": \"fresh\"}");
  EXPECT_EQ(to_ui.count(), 1);
}

}  // namespace

#include "bridge_test.moc"
