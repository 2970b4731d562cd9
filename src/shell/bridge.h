#pragma once
// The one object through which the page reaches the core, and the core the page.
// The page calls its invokable methods on the GUI thread; events that the core
// raises on any thread reach the page through its signal to_ui, on the GUI thread,
// in the order each thread raised them.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <string>

#include "foundation/json.h"

class ZelkBridgeQt : public QObject {
  Q_OBJECT
 public:
  explicit ZelkBridgeQt(QObject* parent);
  ~ZelkBridgeQt() override;

  // One event text, on the GUI thread: parsed and emitted to the page.
  void from_core(const std::string& text);
  // The folder dialog, then the folder is sent to the peer on a thread of its own.
  void show_folder_picker(const QString& to);

 signals:
  void to_ui(QVariantMap message);
  void to_ui_background(QVariantMap message);
  void update_global_counter(QString counter);

 public:
  Q_INVOKABLE void debug(QString str);
  Q_INVOKABLE QString from_ui2(QString path, QVariantMap message);
  Q_INVOKABLE void change_downloads_folder();
  Q_INVOKABLE void show_file_picker(QVariantMap message);
  Q_INVOKABLE void show_alert(QString title, QString msg);
};

// The live bridge, or null; read and written on the GUI thread only.
extern ZelkBridgeQt* _zelk_bridge;

// UTF-8 in both directions between the core's strings and the page's.
QString toQString(const std::string& text);
std::string toUtf8String(const QString& text);

namespace quorlin {
namespace shell {

// A value from the page as JSON: texts, numbers, booleans, lists and maps keep
// their kinds, anything empty or of another kind becomes null.
Json variant_to_json(const QVariant& value);
// The other way, for events: null becomes an empty value.
QVariant json_to_variant(const Json& value);

// Makes the bridge the core's event sink: events raised on the GUI thread are
// delivered before to_native returns, others are posted to the GUI thread in order.
// Events find the bridge only while one exists; otherwise they are dropped.
void install_event_sink();
// Gives the core its recording sink back, for the end of the program.
void remove_event_sink();

// Runs job on the GUI thread: at once when called there, otherwise posted to the
// event loop, in order with the other jobs posted by the same thread.
void on_gui_thread(std::function<void()> job);

}  // namespace shell
}  // namespace quorlin
