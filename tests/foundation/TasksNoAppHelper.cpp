// Posts main-thread tasks in a process without a Qt application object:
// they must be dropped, and the waiting form must not block.
#include "Common/AsyncTask.h"

#include <cstdio>
#include <thread>

int main() {
  namespace AsyncTask = Nerith::Common::AsyncTask;
  bool ran = false;
  AsyncTask::PostMainTask([&] { ran = true; });
  AsyncTask::RunAndWaitMainTask([&] { ran = true; });
  std::thread worker([&] { AsyncTask::RunAndWaitMainTask([&] { ran = true; }); });
  worker.join();
  if (ran) return 1;
  std::printf("dropped\n");
  return 0;
}
