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

#include "nrtest/TempEnv.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer: its own locking (futex-based QMutex
// and QSemaphore) is invisible to it, so its internal allocations look racy.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libQt5Core.so.5\n"; }
#endif

#if defined(NR_TEST_GUI) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define NR_TEST_IGNORE_PLATFORM_LEAKS 1
#endif

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // First, so it outlives whatever the tests leave to be destroyed at exit.
  nr::test::processEnv();
#ifdef NR_TEST_GUI
  if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#endif
  ::testing::InitGoogleTest(&argc, argv);
#ifdef NR_TEST_IGNORE_PLATFORM_LEAKS
  // Qt's offscreen platform plug-in never frees its screen objects.
  __lsan_disable();
#endif
  App app(argc, argv);
#ifdef NR_TEST_IGNORE_PLATFORM_LEAKS
  __lsan_enable();
#endif
  return RUN_ALL_TESTS();
}
