// The program's window as a user sees it, with the page from the program's own
// resources, saved as a PNG in the build folder for a reviewer to look at.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "shell/main_window.h"
#include "shell/web_view.h"
#include "shell_support.h"

namespace {

TEST(Screenshot, TheWindowShowsThePageFromTheResources) {
  MainWindow window;
  auto* view = new webkitview(&window);
  window.setCentralWidget(view);
  window.resize(900, 640);
  window.show();
  QSignalSpy finished(view, &QWebView::loadFinished);
  ASSERT_TRUE(shell_test::loaded(*view, finished));
  EXPECT_EQ(view->url().toString(), quorlin::shell::kStartPage);
  // The page's scripts have had their turn when the load finished; one more turn
  // of the loop lets the view paint what they wrote.
  QCoreApplication::processEvents();
  const QString path = QStringLiteral(BUILD_DIR "/zelk_window.png");
  ASSERT_TRUE(window.grab().save(path));
  EXPECT_GT(QImage(path).width(), 0);
}

}  // namespace
