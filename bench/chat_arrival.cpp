// The cost of one chat arriving in an open chat, in the program's own web view with
// the whole core, when the chat already holds a few items and when it holds many.
// A peer's chats are stored as the peer server stores them and their events reach
// the page through the real bridge; the clock of an arrival starts before the chat
// is handed to the core and stops when the page shows it. For each level it prints
// the median, min and max of single arrivals (each waited for before the next), the
// time the page spent in its update cycles for one, and the time a burst takes to show; "ratio"
// is the level's median over the first level's (1.0: the cost does not grow).
//
//   bench_chat_arrival [--levels N,N,...] [--singles N] [--burst N]
//
// Defaults: levels 20 and 400 items, 21 single arrivals and a burst of 100 at each.
// The core discovers peers, so the program runs itself inside a network namespace
// of its own (tests/page/in_namespace.sh); it exits with 77 (skipped) where that
// cannot be made.

#include <QApplication>
#include <QElapsedTimer>
#include <QWebFrame>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "api/api.h"
#include "engine/lifecycle.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "selftest/harness.h"
#include "shell/bridge.h"
#include "shell/web_view.h"
#include "store/settings.h"
#include "support/private_home.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
constexpr int kSkipped = 77;

struct Options {
  std::vector<int> levels{20, 400};
  int singles = 21;
  int burst = 100;
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (flag == "--levels") {
      options.levels.clear();
      std::size_t at = 0;
      while (at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const int level = std::atoi(value.substr(at, comma - at).c_str());
        if (level <= 0) return false;
        options.levels.push_back(level);
        at = comma + 1;
      }
      if (!std::is_sorted(options.levels.begin(), options.levels.end())) return false;
    } else if (flag == "--singles") {
      options.singles = std::atoi(value.c_str());
    } else if (flag == "--burst") {
      options.burst = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return options.singles > 0 && options.burst >= 0 && !options.levels.empty();
}

// Runs the event loop until condition holds, without sleeping (the figures are
// latencies); false after 60 s.
bool spin_until(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  return true;
}

class Bench {
 public:
  explicit Bench(webkitview& view) : view_(view) {}

  QVariant js(const QString& code) { return view_.page()->mainFrame()->evaluateJavaScript(code); }

  bool open_peer() {
    self_ = quorlin::settings::get_deviceid();
    peer_ = quorlin::string_utils::hash("bench peer");
    const Json device{{"id", peer_}, {"alias", "Bench peer"}, {"sys_info", "Linux"}};
    quorlin::api::request("/create_device", json::dump(device), "from_ui");
    const QString row = "document.querySelector('home tr.devicesection[data-peer-id=\"" +
                        QString::fromStdString(peer_) + "\"]')";
    js("angular.element(document.body).injector().get('$rootScope').$broadcast('peers_updated', {})");
    if (!spin_until([&] { return js("!!" + row).toBool(); })) return false;
    js(row + ".click()");
    return spin_until([&] { return js("!!document.querySelector('chat .message_box')").toBool(); });
  }

  // Counts the page's update cycles and the time they take.
  void watch_updates() {
    js("(function () { var root = angular.element(document.body).injector().get('$rootScope');"
       "  var digest = root.$digest; window.bench_updates = { count: 0, ms: 0 };"
       "  root.$digest = function () { var start = performance.now();"
       "    try { return digest.apply(this, arguments); }"
       "    finally { window.bench_updates.count += 1; window.bench_updates.ms += performance.now() - start; } }; })()");
  }
  double update_ms() { return js("window.bench_updates.ms").toDouble(); }
  int updates() { return js("window.bench_updates.count").toInt(); }

  // Stores the peer's next chat as the peer server does.
  void arrive() {
    const std::string text = "bench chat " + std::to_string(++sent_);
    const Json chat{{"id", quorlin::string_utils::random_uuid()}, {"sender", peer_}, {"receiver", self_},
                    {"type", "text"}, {"data", text}};
    quorlin::api::request("/create_chat", json::dump(chat), "from_ui");
  }

  // Whether the page shows the latest chat sent.
  bool latest_shown() {
    return js("(function () { var texts = document.querySelectorAll('chat .chat_text');"
              " return texts.length > 0 && texts[texts.length - 1].textContent === 'bench chat " +
              QString::number(sent_) + "'; })()")
        .toBool();
  }

  int items_in_view() { return js("document.querySelectorAll('chat .chat_block').length").toInt(); }
  int sent() const { return sent_; }

 private:
  webkitview& view_;
  std::string self_, peer_;
  int sent_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int argc, char** argv, const Options& options) {
  // The figures go to standard output; the core's own diagnostic lines go nowhere.
  std::fflush(stdout);
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int nowhere = open("/dev/null", O_WRONLY);
  if (!report || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0) return 2;
  close(nowhere);
  const std::string home = test_support::make_private_home();
  if (home.empty()) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Dravinholt"));
  QCoreApplication::setApplicationName(QStringLiteral("Zelk"));
  quorlin::tests::hand_over_hooks();
  quorlin::shell::install_event_sink();
  quorlin::init_core();
  int status = 0;
  {
    webkitview view(nullptr);
    view.resize(1000, 700);
    view.show();
    Bench bench(view);
    if (!spin_until([&] {
          return bench.js("!!window.angular && !!angular.element(document.body).injector() &&"
                          " !!document.querySelector('home .profile')").toBool();
        }) || !bench.open_peer()) {
      std::cerr << "the page never opened the bench peer's chat" << std::endl;
      status = 1;
    }
    if (!status) bench.watch_updates();
    double first_median = 0;
    for (int level : options.levels) {
      if (status) break;
      // Filled up to the level, each chat waited for: a chat held by the store and
      // the page alike.
      while (bench.sent() < level) {
        bench.arrive();
        if (!spin_until([&] { return bench.latest_shown(); })) { status = 1; break; }
      }
      if (status) break;
      std::vector<double> totals, updating;
      int cycles = 0;
      for (int i = 0; i < options.singles && !status; ++i) {
        const double updated_before = bench.update_ms();
        const int cycles_before = bench.updates();
        QElapsedTimer clock;
        clock.start();
        bench.arrive();
        if (!spin_until([&] { return bench.latest_shown(); })) status = 1;
        totals.push_back(clock.nsecsElapsed() / 1e6);
        updating.push_back(bench.update_ms() - updated_before);
        cycles += bench.updates() - cycles_before;
      }
      if (status) break;
      const int in_view = bench.items_in_view();
      QElapsedTimer burst_clock;
      burst_clock.start();
      for (int i = 0; i < options.burst; ++i) bench.arrive();
      if (options.burst > 0 && !spin_until([&] { return bench.latest_shown(); })) { status = 1; break; }
      const double burst_ms = burst_clock.nsecsElapsed() / 1e6;
      const double m = median(totals);
      if (first_median == 0) first_median = m;
      std::fprintf(report, "level %4d items (%3d in view): one chat median %7.2f ms  min %7.2f  max %7.2f  "
                   "page updates %6.2f ms in %.1f cycles  burst of %d %8.0f ms  ratio %.2f\n",
                   level, in_view, m, *std::min_element(totals.begin(), totals.end()),
                   *std::max_element(totals.begin(), totals.end()), median(updating),
                   static_cast<double>(cycles) / options.singles, options.burst, burst_ms, m / first_median);
      std::fflush(report);
    }
    if (status) std::cerr << "a chat never showed" << std::endl;
  }
  quorlin::stop_core();
  quorlin::shell::remove_event_sink();
  test_support::remove_private_home(home);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::cerr << "usage: bench_chat_arrival [--levels N,N,...] [--singles N] [--burst N]" << std::endl;
    return 2;
  }
  // The core's discovery must not reach a real network: run again inside a namespace.
  if (!std::getenv("ZELK_NETNS_A")) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return kSkipped;
    self[length] = '\0';
    std::vector<char*> again{const_cast<char*>(IN_NAMESPACE_SCRIPT), self};
    for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
    again.push_back(nullptr);
    execv(IN_NAMESPACE_SCRIPT, again.data());
    std::perror("in_namespace.sh");
    return kSkipped;
  }
  return run(argc, argv, options);
}
