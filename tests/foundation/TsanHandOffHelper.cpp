// Hand-offs between threads under ThreadSanitizer. "race": a pool task and
// the main thread write the same variable with nothing ordering them; the
// run must be reported. "pool" and "queued": data handed to a pool task and,
// by a queued call, from a std::thread to the UI thread; nothing to report.
#include "Common/AsyncTask.h"
#include "nrplatform/HandOff.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

namespace AsyncTask = Nerith::Common::AsyncTask;

int g_shared = 0;
// Relaxed: tells the main thread the task has written, without ordering.
std::atomic<bool> g_written{false};

__attribute__((noinline)) void plantedRaceInTask() {
  g_shared = 1;
  g_written.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) void plantedRaceInMain() {
  while (!g_written.load(std::memory_order_relaxed)) std::this_thread::yield();
  g_shared = 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "race") {
    AsyncTask::PostBackgroundTask([] { plantedRaceInTask(); });
    plantedRaceInMain();
    QThreadPool::globalInstance()->waitForDone();
    return 0;
  }
  if (mode == "pool") {
    std::string text = "handed";
    g_shared = 1;
    AsyncTask::PostBackgroundTask([&text] {
      text += " over";
      g_shared += 1;
      AsyncTask::PostMainTask([&text] { QCoreApplication::exit(text == "handed over" && g_shared == 2 ? 0 : 1); });
    });
    return app.exec();
  }
  if (mode == "queued") {
    // A burst: some calls are run before the UI thread wakes up for them.
    constexpr int kCalls = 200;
    std::thread sender([] {
      for (int i = 0; i < kCalls; ++i) {
        auto* payload = new std::string(std::to_string(i) + " from a thread of ours, too long to fit in the string");
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), nr::platform::handedOff([payload, copy = std::string(*payload), i] {
              const bool same = *payload == copy;
              delete payload;
              if (!same) QCoreApplication::exit(1);
              if (i == kCalls - 1) QCoreApplication::exit(0);
            }),
            Qt::QueuedConnection);
      }
    });
    const int code = app.exec();
    sender.join();
    return code;
  }
  return 64;
}
