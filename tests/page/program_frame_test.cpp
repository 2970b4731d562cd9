// The page in the program's own web view (offscreen) with the whole core running:
// it loads from the program's resources, takes the desktop bridge, and events that
// the core raises reach its views. The core discovers peers, so the test runs in a
// network namespace of its own (in_namespace.sh).

#include <QApplication>
#include <QWebFrame>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/lifecycle.h"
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

TEST_F(ProgramPage, ANotificationFromAPeerShowsItsTextsAsText) {
  ASSERT_TRUE(wait_for([&] { return !root("device.id").isEmpty(); }));
  const std::string alias = "<img src=x onerror=\"window.__ran=1\">{{constructor.constructor('window.__ran=2')()}}";
  const Json event = {{"action", "mirror_notification"}, {"alias", alias}, {"title", "Mail"}, {"description", "3 new"}};
  std::thread([&] { quorlin::platform::to_native(json::dump(event)); }).join();
  EXPECT_TRUE(wait_for([&] {
    return js("Array.from(document.querySelectorAll('.toast-title')).map(function (e) { return e.textContent; }).join('|')")
               .toString()
               .contains(QString::fromStdString(alias));
  }));
  EXPECT_TRUE(body_text().contains("App Mail 3 new"));
  EXPECT_TRUE(js("window.__ran === undefined && document.querySelectorAll('img[src=\"x\"]').length === 0").toBool());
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

}  // namespace
