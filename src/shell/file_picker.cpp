/*
 * Turns a choice in the file dialog into one JSON upload request and hands its text to a
 * background thread that posts it to the API. Dialog, hashing and size lookups run on the caller's
 * thread; only the serialized body crosses over, through a queue under one mutex. The thread
 * starts with the first post and ends once finish_uploads has set its flag and the queue is empty.
 */
#include "shell/file_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "foundation/identifiers.h"
#include "foundation/time_random.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/log.h"
#include "store/settings.h"

namespace quorlin {
namespace shell {

namespace {

const char* const kLastLocation = "file_dialog_last_location";
constexpr std::uint64_t kHour = 3600000;

void feedback(const std::string& to, const std::string& text) {
  platform::to_native(json::dump(Json{{"action", "feedback_for_peer"}, {"feedback", text}, {"peer_id", to}}));
}

// The upload worker: one thread that posts the queued bodies in order. Never
// destroyed, so that a late post finds it.
struct UploadWorker {
  std::mutex lock;  // leaf lock over the members below
  std::condition_variable changed;
  std::deque<std::string> bodies;
  std::thread* thread = nullptr;
  bool finishing = false;

  void run() {
    for (;;) {
      std::string body;
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return finishing || !bodies.empty(); });
        // While finishing, bodies still queued are posted first; only an empty queue ends the
        // thread.
        if (bodies.empty()) return;
        // Moved out so that the lock is free during the request and a new post need not wait for
        // the network.
        body = std::move(bodies.front());
        bodies.pop_front();
      }
      // The reply is the API's to log; a refused upload is not the picker's to report.
      api::request("/create_upload", body, "from_ui");
    }
  }
};

UploadWorker& upload_worker() {
  static auto* worker = new UploadWorker;
  return *worker;
}

}  // namespace

Json file_entry(const std::string& path) {
  const QString qpath = toQString(path);
  const QFileInfo info(qpath);
  const bool folder = info.isDir();
  return Json{{"filename", toUtf8String(info.fileName())},
              {"filesize", std::to_string(platform::file_size(path))},
              {"fileurl", toUtf8String(QDir::toNativeSeparators(qpath))},
              {"isDirectory", folder ? "1" : "0"}};
}

Json build_upload_request(const std::vector<std::string>& paths, const std::string& to, const std::string& sender,
                          const std::function<std::uint64_t()>& now) {
  const size_t n = paths.size();
  std::string chain;
  std::uint64_t last = now();
  Json files = Json::array();
  size_t i = 0;
  for (const std::string& path : paths) {
    ++i;
    const std::uint64_t time = now();
    // The values are unsigned: if the clock steps back from 5000 to 4000, the difference wraps to
    // a huge number and only the second test stops a report. From 5000, 6000 is too early and 6001
    // reports.
    if (time - last > 1000 && time > last) {
      last = time;
      feedback(to, "processing files: " + std::to_string(i) + "/" + std::to_string(n));
    }
    // Each digest takes in the one before, so order counts: paths a and b end as hash(hash(a) +
    // b).
    chain = string_utils::hash(chain + path);
    files.push_back(file_entry(path));
  }
  feedback(to, "sending files: " + std::to_string(n));
  // Rounded down: 7199999 gives 1, 7200000 gives 2. The same paths in the same order to the same
  // peer keep their id within one clock hour, whatever the files contain.
  const std::uint64_t hour = now() / kHour;
  const std::string id = string_utils::hash(std::to_string(hour) + chain + to);
  return Json{{"files", files}, {"id", id}, {"receiver", to}, {"sender", sender}};
}

void post_upload(std::string body) {
  UploadWorker& worker = upload_worker();
  {
    std::lock_guard<std::mutex> guard(worker.lock);
    if (worker.finishing) {
      SHELL_LOG << "upload dropped: the program is stopping";
      return;
    }
    worker.bodies.push_back(std::move(body));
    // Created under the lock, so two first posts cannot start two threads, and not once finishing
    // is set, so the pointer finish_uploads copies is final.
    if (!worker.thread) worker.thread = new std::thread([&worker] { worker.run(); });
  }
  worker.changed.notify_one();
}

void finish_uploads() {
  UploadWorker& worker = upload_worker();
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(worker.lock);
    worker.finishing = true;
    thread = worker.thread;
  }
  worker.changed.notify_one();
  // Joined outside the lock, which the worker needs to drain the queue. This blocks until the
  // remaining requests are done; if nothing was ever posted there is no thread to wait for.
  if (thread && thread->joinable()) thread->join();
}

void pick_and_send_files(const std::string& to) {
  QSettings settings;
  QFileDialog dialog(nullptr);
  if (settings.contains(kLastLocation)) {
    dialog.setDirectory(settings.value(kLastLocation).toString());
  } else {
    const QStringList pictures = QStandardPaths::standardLocations(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty()) dialog.setDirectory(pictures.last());
  }
  dialog.setFileMode(QFileDialog::ExistingFiles);
  if (!dialog.exec()) return;
  const QStringList chosen = dialog.selectedFiles();
  if (!chosen.isEmpty()) settings.setValue(kLastLocation, dialog.directory().absolutePath());

  std::vector<std::string> paths;
  for (const QString& path : chosen) paths.push_back(toUtf8String(path));
  std::string sender;
  try {
    sender = settings::get_deviceid();
  } catch (const std::exception& error) {
    SHELL_LOG << "no upload: the device id could not be read:" << error.what();
    return;
  }
  const Json request = build_upload_request(paths, to, sender, milliseconds_since_epoch);
  post_upload(json::dump(request));
}

}  // namespace shell
}  // namespace quorlin
