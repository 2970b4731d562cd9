// The hand-over of page events to whoever shows the page.
#include "platform/platform.h"

#include <deque>
#include <mutex>

namespace quorlin {
namespace platform {
namespace {

const size_t kRecordedLimit = 1000;

// Leaf lock: held only to swap the sink or touch the record, never while a sink runs.
std::mutex& sink_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: any thread may emit at exit
  return *m;
}
NativeSink& installed_sink() {
  static NativeSink* sink = new NativeSink;
  return *sink;
}
std::deque<std::string>& recorded() {
  static std::deque<std::string>* events = new std::deque<std::string>;
  return *events;
}

}  // namespace

void to_native(const std::string& ui_event) {
  NativeSink sink;
  {
    std::lock_guard<std::mutex> guard(sink_mutex());
    sink = installed_sink();
    if (!sink) {
      recorded().push_back(ui_event);
      if (recorded().size() > kRecordedLimit) recorded().pop_front();
      return;
    }
  }
  sink(ui_event);
}

void install_native_sink(NativeSink sink) {
  std::lock_guard<std::mutex> guard(sink_mutex());
  installed_sink() = std::move(sink);
}

std::vector<std::string> recorded_native_events() {
  std::lock_guard<std::mutex> guard(sink_mutex());
  return {recorded().begin(), recorded().end()};
}

void clear_recorded_native_events() {
  std::lock_guard<std::mutex> guard(sink_mutex());
  recorded().clear();
}

}  // namespace platform
}  // namespace quorlin
