// The page in the program's own web view (offscreen) with the whole core running:
// it loads from the program's resources, takes the desktop bridge, and events that
// the core raises reach its views. The core discovers peers, so the test runs in a
// network namespace of its own (in_namespace.sh).

#include <QApplication>
#include <QWebFrame>
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "engine/lifecycle.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/shell_support.h"
#include "shell/web_view.h"
#include "store/settings.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;

using shell_test::wait_for;

const char* const kRoot = "angular.element(document.getElementById('mainbody')).injector().get('$rootScope')";

class ProgramPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    quorlin::shell::install_event_sink();
    quorlin::init_core();
    view_ = new webkitview(nullptr);
    view_->resize(800, 600);
    view_->show();
  }
  static void TearDownTestSuite() {
    delete view_;
    view_ = nullptr;
    quorlin::stop_core();
    quorlin::shell::remove_event_sink();
  }

  static QVariant js(const QString& code) { return view_->page()->mainFrame()->evaluateJavaScript(code); }
  static QString root(const QString& member) { return js(QString::fromLatin1(kRoot) + "." + member).toString(); }
  static QString body_text() { return js("document.body.innerText").toString(); }

  static webkitview* view_;
};

webkitview* ProgramPage::view_ = nullptr;

TEST_F(ProgramPage, LoadsFromTheResourcesAndTakesTheDesktopBridge) {
  const QString id = QString::fromStdString(quorlin::settings::get_deviceid());
  ASSERT_TRUE(wait_for([&] { return root("device && " + QString::fromLatin1(kRoot) + ".device.id") == id; }))
      << "the root's device record never held this device's id";
  EXPECT_EQ(view_->url().toString(), "qrc:/www/index.html");
  EXPECT_TRUE(js("angular.element(document.getElementById('mainbody')).injector().get('ZelkBridge').is_desktop").toBool());
  EXPECT_EQ(root("device.alias").toStdString(), quorlin::settings::get_alias());
  // The libraries and pictures came from the resources too.
  EXPECT_TRUE(wait_for([&] { return js("document.querySelector('#large_layout') !== null").toBool(); }));
  EXPECT_TRUE(js("typeof jQuery === 'function' && typeof FastClick === 'function'").toBool());
  EXPECT_TRUE(wait_for([&] {
    return js("Array.from(document.images).some(function (i) { return i.complete && i.naturalWidth > 0; })").toBool();
  }));
}

TEST_F(ProgramPage, AnAliasStoredOnAnotherThreadRefreshesTheHeader) {
  ASSERT_TRUE(wait_for([&] { return !root("device.id").isEmpty(); }));
  // The store raises "device_updated" on the thread that stored the alias; the
  // bridge hands it to the page on the GUI thread, and the header asks again.
  // Markup and expressions in it stay text.
  const QString alias = "Renamed <b>Desk</b> {{1+1}}";
  std::thread([&] { quorlin::settings::set_alias(alias.toStdString()); }).join();
  EXPECT_TRUE(wait_for([&] { return body_text().contains(alias); })) << body_text().toStdString();
  EXPECT_FALSE(js("Array.from(document.querySelectorAll('b')).some(function (e) { return e.textContent === 'Desk'; })").toBool());
  const QString shots = qEnvironmentVariable("ZELK_SCREENSHOTS");
  if (!shots.isEmpty()) view_->grab().save(shots + "/page_program_frame.png");
}

TEST_F(ProgramPage, TheEmptyListSuggestsOnlyWhatThisDeviceCanDo) {
  ASSERT_TRUE(wait_for([&] { return root("device.has_hotspot_feature") == "false"; }));
  const auto hints = [&] {
    return js("Array.from(document.querySelectorAll('home devices-empty p'))"
              ".map(function (p) { return p.innerText.trim(); }).join('|')")
        .toString()
        .toStdString();
  };
  // Once translated: no hotspot, which this device cannot make.
  const std::string expected =
      "1. Connect your devices to the same network, by cable or Wi-Fi.|2. Launch Zelk on all your devices.";
  EXPECT_TRUE(wait_for([&] { return hints() == expected; })) << hints();
}

TEST_F(ProgramPage, ANotificationFromAPeerShowsItsTextsAsTextUnderTheWholeNameOnOneLine) {
  ASSERT_TRUE(wait_for([&] { return !root("device.id").isEmpty(); }));
  // Toasts are recorded as asked for, and kept until clicked so that their look can be read.
  js("var toaster = angular.element(document.getElementById('mainbody')).injector().get('toaster');"
     "var pop = window.real_pop = toaster.pop; window.popped = [];"
     "toaster.pop = function (toast) { window.popped.push(angular.extend({}, toast));"
     "  return pop.call(toaster, angular.extend({}, toast, {timeout: 0})); };");
  const std::string hostile = "<img src=x onerror=\"window.__ran=1\">{{constructor.constructor('window.__ran=2')()}}";
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += "Küchenrechner im Wohnzimmer ünd Büro \xF0\x9F\x98\x80 ";
  long_name.pop_back();
  struct Case {
    std::string alias, title, description, body;
  };
  const Case cases[] = {{hostile, "Mail", "3 new", "Mail 3 new"}, {long_name, "Calendar", "", "Calendar"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json event = {{"action", "mirror_notification"}, {"alias", c.alias}, {"title", c.title},
                        {"description", c.description}};
    std::thread([&] { quorlin::platform::to_native(json::dump(event)); }).join();
    ASSERT_TRUE(wait_for([&] { return js("window.popped.length").toInt() == static_cast<int>(i) + 1; })) << c.alias;
    const QString popped = QString("window.popped[%1].").arg(i);
    EXPECT_EQ(js(popped + "title").toString().toStdString(), c.alias);
    EXPECT_EQ(js(popped + "body").toString().toStdString(), c.body);
    EXPECT_EQ(js(popped + "timeout").toInt(), 2000);
    // Shown: the whole name as text, on one line inside the toast, cut with an ellipsis
    // when it does not fit.
    const QString find = "Array.from(document.querySelectorAll('.toast')).filter(function (t) {"
                         "  return t.querySelector('.toast-title').textContent === window.popped[" + QString::number(i) +
                         "].title; })[0]";
    ASSERT_TRUE(wait_for([&] { return js("!!" + find).toBool(); })) << c.alias;
    const QString look = QString(
        "(function () {"
        "  var toast = %1, title = toast.querySelector('.toast-title'), style = getComputedStyle(title);"
        "  var box = toast.getBoundingClientRect(), line = title.getBoundingClientRect();"
        "  return [toast.querySelector('.toast-message').textContent.trim(),"
        "    style.textOverflow === 'ellipsis' && style.whiteSpace === 'nowrap' && style.overflow === 'hidden',"
        "    line.height < 2 * parseFloat(style.fontSize),"
        "    line.left >= box.left && line.right <= box.right && box.right <= window.innerWidth].join('|');"
        "})()").arg(find);
    EXPECT_EQ(js(look).toString().toStdString(), c.body + "|true|true|true") << c.alias;
  }
  EXPECT_TRUE(js("var long = Array.from(document.querySelectorAll('.toast-title')).filter(function (t) {"
                 "  return t.textContent.length > 100; })[0]; !!long && long.scrollWidth > long.clientWidth").toBool());
  EXPECT_TRUE(js("window.__ran === undefined && document.querySelectorAll('img[src=\"x\"]').length === 0").toBool());
  const QString shots = qEnvironmentVariable("ZELK_SCREENSHOTS");
  if (!shots.isEmpty()) view_->grab().save(shots + "/page_program_peer_toasts.png");
  js("var toaster = angular.element(document.getElementById('mainbody')).injector().get('toaster');"
     "toaster.pop = window.real_pop; " + QString::fromLatin1(kRoot) + ".$apply(function () { toaster.clear(); });");
  EXPECT_TRUE(wait_for([&] { return js("document.querySelectorAll('.toast').length === 0").toBool(); }));
}

TEST_F(ProgramPage, EachHelpSlideFillsTheRightPanelWhileItIsCurrent) {
  ASSERT_TRUE(wait_for([&] { return js("document.querySelectorAll('help2 li.slide').length === 3").toBool(); }));
  const QString shots = qEnvironmentVariable("ZELK_SCREENSHOTS");
  for (int index : {1, 2, 0}) {
    js(QString("var s = angular.element(document.querySelector('help2 .help2')).scope();"
               "s.$apply(function () { s.slide_index = %1; });").arg(index));
    // The slide lies over the whole panel, fully opaque, and is what shows at its centre.
    const QString shown = QString(
        "(function () {"
        "  var panel = document.getElementById('panel_right').getBoundingClientRect();"
        "  var slide = document.querySelectorAll('help2 li.slide')[%1];"
        "  var box = slide.getBoundingClientRect();"
        "  var hit = document.elementFromPoint((panel.left + panel.right) / 2, (panel.top + panel.bottom) / 2);"
        "  return Math.abs(box.left - panel.left) <= 1 && Math.abs(box.top - panel.top) <= 1 &&"
        "    Math.abs(box.right - panel.right) <= 1 && Math.abs(box.bottom - panel.bottom) <= 1 &&"
        "    Number(getComputedStyle(slide).opacity) === 1 && !!hit && slide.contains(hit);"
        "})()").arg(index);
    EXPECT_TRUE(wait_for([&] { return js(shown).toBool(); })) << "slide " << index + 1;
    if (!shots.isEmpty()) view_->grab().save(shots + QString("/page_program_help_slide_%1.png").arg(index + 1));
  }
}

// Every peer-list reply carries every known peer: a burst of chats from many peers
// must cost the page a few pulls, not one per chat and view. The time until the
// last chat shows is printed, as a figure to read.
TEST_F(ProgramPage, ABurstOfChatsFromManyPeersShowsAfterAFewPeerPulls) {
  ASSERT_TRUE(wait_for([&] { return !root("device.id").isEmpty(); }));
  const std::string self = quorlin::settings::get_deviceid();
  const int peer_count = 202, chats = 200;
  std::vector<std::string> peers;
  for (int i = 0; i < peer_count; ++i) {
    peers.push_back(quorlin::string_utils::hash("burst peer " + std::to_string(i)));
    const Json device{{"id", peers.back()}, {"alias", "Burst peer " + std::to_string(i)}, {"sys_info", "linux"}};
    quorlin::api::request("/create_device", json::dump(device), "from_ui");
  }
  const QString rows = "Array.from(document.querySelectorAll('home tr.devicesection'))";
  const auto row_holds = [&](const QString& text) {
    return js(rows + ".some(function (r) { return r.textContent.indexOf('" + text + "') !== -1; })").toBool();
  };
  // Whether the list holds text, a pull followed the last chat event, and no pull of
  // the home view runs or waits.
  const auto settled = [&](const QString& text) {
    return row_holds(text) &&
           js("var pull = angular.element(document.querySelector('home')).scope().$$peer_pull;"
              "window.pulled_since_chat && !!pull && !pull.running")
               .toBool();
  };
  js("var injector = angular.element(document.getElementById('mainbody')).injector();"
     "var bridge = injector.get('ZelkBridge'), send = bridge.request;"
     "window.peer_pulls = 0; window.pulled_since_chat = false; window.chat_events = 0;"
     "injector.get('$rootScope').$on('new_chat', function () {"
     "  window.chat_events += 1; window.pulled_since_chat = false; });"
     "bridge.request = function (path, body, callback) {"
     "  if (path === '/get_recently_changed_devices') { window.peer_pulls += 1; window.pulled_since_chat = true; }"
     "  return send(path, body, callback); };");
  // The list is asked again on the next event; a chat brings one.
  const Json first{{"id", quorlin::string_utils::random_uuid()}, {"sender", peers[0]}, {"receiver", self},
                   {"type", "text"}, {"data", "before the burst"}};
  quorlin::api::request("/create_chat", json::dump(first), "from_ui");
  ASSERT_TRUE(wait_for([&] { return row_holds("Burst peer " + QString::number(peer_count - 1)); }));
  ASSERT_TRUE(wait_for([&] { return js("window.chat_events === 1").toBool() && settled("before the burst"); }));

  // Stored on another thread, as the peer server stores them; their events are held
  // until all 200 are raised and then reach the page together, as a burst does while
  // the page is busy.
  struct Held {
    std::mutex lock;
    std::condition_variable raised;
    std::vector<std::string> events;
    int chat_events = 0;
  };
  const auto held = std::make_shared<Held>();
  quorlin::platform::install_native_sink([held](const std::string& event) {
    std::lock_guard<std::mutex> guard(held->lock);
    held->events.push_back(event);
    if (event.find("\"action\": \"new_chat\"") != std::string::npos) ++held->chat_events;
    held->raised.notify_all();
  });
  std::thread burst([&] {
    for (int i = 0; i < chats; ++i) {
      const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", peers[i + 1]}, {"receiver", self},
                      {"type", "text"}, {"data", "burst chat " + std::to_string(i)}};
      quorlin::api::request("/create_chat", json::dump(chat), "from_ui");
    }
  });
  burst.join();
  std::vector<std::string> events;
  {
    std::unique_lock<std::mutex> guard(held->lock);
    const bool all = held->raised.wait_for(guard, std::chrono::seconds(60), [&] { return held->chat_events == chats; });
    events = held->events;
    quorlin::shell::install_event_sink();
    ASSERT_TRUE(all) << held->chat_events << " chat events raised";
  }
  js("window.peer_pulls = 0");
  QElapsedTimer clock;
  clock.start();
  // Raised on the page's own thread, each reaches the page before the next is raised.
  for (const std::string& event : events) quorlin::platform::to_native(event);
  ASSERT_TRUE(wait_for([&] { return settled("burst chat " + QString::number(chats - 1)); }));
  const qint64 shown_at = clock.elapsed();
  const int pulls = js("window.peer_pulls").toInt();
  std::cout << "peer pulls: " << pulls << " for " << chats << " chats among " << peer_count
            << " peers; the last chat showed " << shown_at << " ms after the burst reached the page" << std::endl;
  // The first event's pull, and one for all that came while it ran; the hidden
  // pending-files layer asks nothing.
  EXPECT_EQ(pulls, 2);
}

}  // namespace
