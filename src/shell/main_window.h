#pragma once
// The program's one top-level window: it holds the web view, keeps its geometry
// between runs, takes dropped files and folders into the pending list and comes
// to the front when a second copy of the program is started.

#include <QMainWindow>
#include <QString>

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void readPositionSettings();
  void writePositionSettings();

 signals:
  void wake_up_call();
  void update_badge_call(QString value);

 public slots:
  void process_wake_up_call();
  void emit_wake_up_call();
  void process_update_badge_call(QString value);
  void emit_update_badge_call(QString value);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The window, or null; read and written on the GUI thread only.
extern MainWindow* window_instance;

namespace quorlin {
namespace shell {

// Makes the window the target of the core's wake-up calls, on the GUI thread.
void install_wake_up();
void remove_wake_up();

}  // namespace shell
}  // namespace quorlin
