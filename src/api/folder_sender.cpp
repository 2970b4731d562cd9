/*
 * Offers the files of a folder to a peer as one upload. send_folder fixes the upload's id and
 * starts a detached thread; there walk_and_post turns each file found into an entry, reports
 * progress to the page and passes every filled batch to its callback, which posts it through the
 * dispatcher. The batches belong together only by that id, so it is made once, before the walk,
 * and stays the same when the walk runs past the hour.
 */
#include "api/folder_sender.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <exception>
#include <iostream>
#include <thread>

#include "api/api.h"
#include "api/chat_creation.h"
#include "foundation/identifiers.h"
#include "foundation/json.h"
#include "foundation/quitting.h"
#include "foundation/time_random.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace quorlin {
namespace platform {
namespace folder_sending {

namespace {

const std::uint64_t kProgressIntervalMs = 1000;
const std::uint64_t kHourMs = 3600000;

QDir folder_dir(const std::string& folder) { return QDir(QString::fromUtf8(folder.data(), int(folder.size()))); }

std::string upload_request(const Json::array_t& files, const std::string& id, const std::string& receiver) {
  return json::dump(Json{{"files", files}, {"id", id}, {"receiver", receiver}, {"sender", settings::get_deviceid()}});
}

}  // namespace

std::string upload_id(const std::string& folder, const std::string& receiver, std::uint64_t now) {
  const std::string name = folder_dir(folder).dirName().toUtf8().toStdString();
  // Whole division gives the hour: now = 7199999 yields 1 and 7200000 yields 2, so a repeat just
  // after the hour changes gets another id.
  return string_utils::hash(name + ";7" + std::to_string(now / kHourMs) + receiver);
}

void walk_and_post(const std::string& folder, const std::string& receiver, const std::string& id,
                   const std::function<void(const std::string& body)>& post) {
  const QDir dir = folder_dir(folder);
  const std::string name = dir.dirName().toUtf8().toStdString();
  const QString root = dir.absolutePath();
  Json::array_t batch;
  std::uint64_t entries = 0;
  std::uint64_t last_progress = 0;

  // The folder's own filter: files and folders, nothing hidden, no system entries.
  QDirIterator walk(dir, QDirIterator::Subdirectories);
  while (walk.hasNext()) {
    if (quitting()) return;
    walk.next();
    ++entries;
    const QFileInfo info = walk.fileInfo();
    // Folders are counted in entries but not offered themselves, so an empty one leaves no trace
    // in the upload.
    if (info.isDir() || walk.fileName() == "." || walk.fileName() == "..") continue;

    const std::uint64_t now = milliseconds_since_epoch();
    // With last_progress at 0 the first file reports at once; a stretch of folders alone reports
    // nothing.
    if (now - last_progress > kProgressIntervalMs) {
      last_progress = now;
      to_native(json::dump(Json{{"action", "feedback_for_peer"},
                                {"feedback", name + "; Files: " + std::to_string(entries)},
                                {"peer_id", receiver}}));
    }

    const QString path = info.absoluteFilePath();
    // The part of path after root keeps its leading slash: root "/home/u/Photos" and path
    // "/home/u/Photos/2016/a.jpg" give "Photos" + "/2016/a.jpg".
    batch.push_back(Json{{"filename", name + path.mid(root.size()).toUtf8().toStdString()},
                         {"filesize", std::to_string(info.size())},
                         {"fileurl", path.toUtf8().toStdString()},
                         {"isDirectory", "0"}});
    if (batch.size() == kBatchSize) {
      post(upload_request(batch, id, receiver));
      batch.clear();
    }
  }
  // 2500 files make posts of 1000, 1000 and 500; exactly 2000 make 1000, 1000 and an empty one.
  if (!quitting()) post(upload_request(batch, id, receiver));
}

}  // namespace folder_sending

void send_folder(std::string folder, std::string receiver) {
  const std::string id = folder_sending::upload_id(folder, receiver, milliseconds_since_epoch());
  std::thread([folder, receiver, id] {
    // An exception that left the thread's function would end the process; caught here, it ends
    // just this send.
    try {
      folder_sending::walk_and_post(folder, receiver, id, [](const std::string& body) {
        // This device's uploads never wait for room at the chat worker: the folder
        // waits for its last batch instead, so that a large one is not held whole.
        api::wait_for_handed_over_chats();
        api::request("/create_upload", body, "from_ui");
      });
    } catch (const std::exception& error) {
      std::cout << "sending the folder " << folder << " stopped: " << error.what() << std::endl;
    }
  }).detach();
}

}  // namespace platform
}  // namespace quorlin
