// The bridge's dialogs as the page opens them: a cancelled dialog leaves no trace.

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "shell/bridge.h"
#include "store/settings.h"

namespace {

const QString kPeer(64, 'e');

// Acts on the dialog as soon as it is up (the dialog's own loop runs meanwhile);
// a dialog that the act did not end is cancelled, so that a fault fails the test
// instead of hanging it. The watch belongs to owner: the test usually ends before
// its next tick, and it must not outlive the test.
void when_dialog_shows(QObject& owner, std::function<void(QFileDialog&)> act) {
  auto* timer = new QTimer(&owner);
  auto acted_on = std::make_shared<QPointer<QFileDialog>>();
  auto acted = std::make_shared<bool>(false);
  QObject::connect(timer, &QTimer::timeout, [timer, act, acted, acted_on] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (*acted) {
      // Done once the dialog it acted on is no longer the one up.
      if (dialog && dialog == acted_on->data() && dialog->isVisible()) {
        ADD_FAILURE() << "the dialog stayed open";
        dialog->reject();
      }
      timer->deleteLater();
      return;
    }
    if (!dialog) return;
    *acted = true;
    *acted_on = dialog;
    act(*dialog);
  });
  timer->start(200);
}

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::platform::install_native_sink(nullptr);
    quorlin::platform::clear_recorded_native_events();
    QSettings().clear();
  }
  ZelkBridgeQt bridge_{nullptr};
  QObject watches_;
};

TEST_F(Dialogs, ACancelledFileDialogRaisesNothingStoresNothingAndPostsNothing) {
  when_dialog_shows(watches_, [](QFileDialog& dialog) { dialog.reject(); });
  bridge_.show_file_picker({{"to", kPeer}});
  EXPECT_TRUE(quorlin::platform::recorded_native_events().empty());
  EXPECT_FALSE(QSettings().contains("file_dialog_last_location"));
}

TEST_F(Dialogs, ACancelledFolderDialogChangesNeitherTheDownloadsFolderNorSendsAFolder) {
  const std::string before = quorlin::settings::get_downloads_folder();
  when_dialog_shows(watches_, [](QFileDialog& dialog) { dialog.reject(); });
  bridge_.change_downloads_folder();
  EXPECT_EQ(quorlin::settings::get_downloads_folder(), before);

  when_dialog_shows(watches_, [](QFileDialog& dialog) { dialog.reject(); });
  bridge_.show_file_picker({{"to", kPeer}, {"type", "folder"}});
  EXPECT_TRUE(quorlin::platform::recorded_native_events().empty());
}

}  // namespace
