// UI-thread tasks without a Qt application object, and with one that goes
// away before its event loop ran them: they are dropped, and a thread
// waiting for one is released.
#include "Common/AsyncTask.h"
#include "Common/CondVar.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

int main(int argc, char* argv[]) {
  namespace AsyncTask = Nerith::Common::AsyncTask;
  std::atomic<bool> ran{false};
  AsyncTask::PostMainTask([&] { ran = true; });
  AsyncTask::RunAndWaitMainTask([&] { ran = true; });
  std::thread worker([&] { AsyncTask::RunAndWaitMainTask([&] { ran = true; }); });
  worker.join();
  if (ran) return 1;

  auto app = std::make_unique<QCoreApplication>(argc, argv);
  AsyncTask::PostMainTask([&] { ran = true; });
  Nerith::Common::CondVar posting;
  std::thread waiter([&] {
    posting.Signal();
    AsyncTask::RunAndWaitMainTask([&] { ran = true; });
  });
  posting.Wait();
  app.reset();
  waiter.join();
  if (ran) return 2;
  std::printf("dropped\n");
  return 0;
}
