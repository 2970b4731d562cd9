#include "shell/bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QThread>

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>

#include "api/api.h"
#include "api/folder_sender.h"
#include "platform/platform.h"
#include "shell/file_picker.h"
#include "shell/log.h"
#include "store/settings.h"

ZelkBridgeQt* _zelk_bridge = nullptr;

QString toQString(const std::string& text) { return QString::fromUtf8(text.data(), int(text.size())); }

std::string toUtf8String(const QString& text) { return text.toUtf8().toStdString(); }

namespace quorlin {
namespace shell {

namespace {

// The jobs posted to the GUI thread, in the order they were posted. A job goes over
// in a line of ours under a lock of ours; Qt's event queue carries only an empty
// event per job, which runs the job first in line. Qt's own locking is invisible
// to the thread sanitizer (Qt is not built with it), so a job handed over inside
// Qt's queued call looked like a race; this hand-over it sees. One event per job,
// as a queued call was, so that jobs still run in order inside a nested event loop.
class gui_jobs : public QObject {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      line_.push_back(std::move(job));
    }
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
  }

 protected:
  void customEvent(QEvent*) override {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (line_.empty()) return;
      job = std::move(line_.front());
      line_.pop_front();
    }
    job();
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> line_;
};

// Made on the GUI thread and never destroyed, so that a thread posting at the very
// end finds it still there.
gui_jobs* gui_receiver() {
  static gui_jobs* receiver = [] {
    auto* object = new gui_jobs;
    if (QCoreApplication::instance()) object->moveToThread(QCoreApplication::instance()->thread());
    return object;
  }();
  return receiver;
}

bool on_gui_thread_now() {
  return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void deliver(const std::string& text) {
  if (!_zelk_bridge) return;
  _zelk_bridge->from_core(text);
}

}  // namespace

void on_gui_thread(std::function<void()> job) {
  if (on_gui_thread_now()) {
    job();
    return;
  }
  gui_receiver()->post(std::move(job));
}

void install_event_sink() {
  gui_receiver();  // made here, on the GUI thread
  platform::install_native_sink([](const std::string& text) { on_gui_thread([text] { deliver(text); }); });
}

void remove_event_sink() { platform::install_native_sink(nullptr); }

Json variant_to_json(const QVariant& value) {
  switch (static_cast<QMetaType::Type>(value.type())) {
    case QMetaType::QString:
      // The page's null arrives as a null text; an empty text stays a text.
      if (value.isNull()) return Json();
      return toUtf8String(value.toString());
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
      // Script numbers arrive as doubles; whole ones are written as integers.
      const double number = value.toDouble();
      if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.0e15)
        return static_cast<long long>(number);
      return number;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json array = Json::array();
      for (const QVariant& item : value.toList()) array.push_back(variant_to_json(item));
      return array;
    }
    case QMetaType::QVariantMap: {
      Json object = Json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) object[toUtf8String(it.key())] = variant_to_json(it.value());
      return object;
    }
    default:
      return Json();
  }
}

QVariant json_to_variant(const Json& value) {
  if (value.is_string()) return toQString(json::string_value(value));
  if (value.is_boolean()) return json::bool_value(value);
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) return QVariant::fromValue<qulonglong>(value.get<std::uint64_t>());
    return QVariant::fromValue<qlonglong>(value.get<std::int64_t>());
  }
  if (value.is_number()) return json::number_value(value);
  if (value.is_array()) {
    QVariantList list;
    for (const Json& item : json::array_items(value)) list.append(json_to_variant(item));
    return list;
  }
  if (value.is_object()) {
    QVariantMap map;
    for (const auto& member : json::object_items(value)) map.insert(toQString(member.first), json_to_variant(member.second));
    return map;
  }
  return QVariant();
}

}  // namespace shell
}  // namespace quorlin

using quorlin::Json;

ZelkBridgeQt::ZelkBridgeQt(QObject* parent) : QObject(parent) {
  _zelk_bridge = this;
  connect(this, &ZelkBridgeQt::to_ui_background, this, &ZelkBridgeQt::to_ui);
}

ZelkBridgeQt::~ZelkBridgeQt() {
  SHELL_LOG << "closing bridge";
  if (_zelk_bridge == this) _zelk_bridge = nullptr;
}

void ZelkBridgeQt::from_core(const std::string& text) {
  const Json event = quorlin::json::parse(text);
  if (!event.is_object()) return;
  const QVariantMap map = quorlin::shell::json_to_variant(event).toMap();
  if (!map.contains(QStringLiteral("action"))) return;
  if (map.value(QStringLiteral("action")).toString() == QLatin1String("update_global_counter")) {
    emit update_global_counter(map.value(QStringLiteral("counter")).toString());
    return;
  }
  emit to_ui_background(map);
}

void ZelkBridgeQt::debug(QString) {}

QString ZelkBridgeQt::from_ui2(QString path, QVariantMap message) {
  const std::string body = quorlin::json::dump(quorlin::shell::variant_to_json(message));
  return toQString(quorlin::api::request(toUtf8String(path), body, "from_ui"));
}

namespace {

// The folder dialog shared by the downloads folder and folder sending: folders
// only, symbolic links left as they are; "" when cancelled.
QString choose_folder() {
  return QFileDialog::getExistingDirectory(nullptr, ZelkBridgeQt::tr("Open Directory"), QString(),
                                           QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

}  // namespace

void ZelkBridgeQt::change_downloads_folder() {
  const QString folder = choose_folder();
  if (folder.isEmpty()) return;
  try {
    quorlin::settings::set_downloads_folder(toUtf8String(QDir::toNativeSeparators(QDir(folder).absolutePath())));
  } catch (const std::exception& error) {
    SHELL_LOG << "could not store the downloads folder:" << error.what();
  }
}

void ZelkBridgeQt::show_folder_picker(const QString& to) {
  const QString folder = choose_folder();
  if (folder.isEmpty()) return;
  quorlin::platform::send_folder(toUtf8String(folder), toUtf8String(to));
}

void ZelkBridgeQt::show_file_picker(QVariantMap message) {
  const Json request = quorlin::shell::variant_to_json(message);
  const std::string& to = quorlin::json::get_string(request, "to");
  if (quorlin::json::get_string(request, "type") == "folder") {
    show_folder_picker(toQString(to));
    return;
  }
  quorlin::shell::pick_and_send_files(to);
}

void ZelkBridgeQt::show_alert(QString title, QString msg) {
  quorlin::platform::show_alert(toUtf8String(title), toUtf8String(msg));
}
