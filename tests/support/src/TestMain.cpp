// GoogleTest main with a Qt application object on the main thread, so code
// under test can post to the UI thread and run network requests.
#include <gtest/gtest.h>

#ifdef NR_TEST_GUI
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef NR_TEST_GUI
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  App app(argc, argv);
  return RUN_ALL_TESTS();
}
