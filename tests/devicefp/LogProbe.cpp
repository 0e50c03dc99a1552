// Writes debug-log lines from a process of its own, so that tests choose the
// folder it runs from and the folder it lies in.
//   devicefp_log_probe lines <n>   n lines, then one at level 7 and one at -2
//   devicefp_log_probe race <n>    n threads log their first line together
//   devicefp_log_probe reply <n>   a failed reply's body holding a forged
//                                  line, then one of n MiB
// Prints "opens=<count>" and "path=<log file>".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DebugLog.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const int n = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "lines") == 0) {
    for (int i = 0; i < n; ++i) FPLOG(INFO) << "line " << i << " of " << n;
    fplog::LogMessage(7, __FILE__, __LINE__).stream() << "seven";
    fplog::LogMessage(-2, __FILE__, __LINE__).stream() << "minus two";
  } else if (std::strcmp(argv[1], "race") == 0) {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> lock(m);
          if (++waiting == n) cv.notify_all();
          cv.wait(lock, [&] { return waiting == n; });
        }
        FPLOG(WARNING) << "thread " << i;
      });
    }
    for (auto& t : threads) t.join();
  } else if (std::strcmp(argv[1], "reply") == 0) {
    FPLOG(ERROR) << "http request failed, response is:"
                 << "{\"retcode\":1}\r\n[CorvaloSDK:0101/000000.000:1:INFO:/Engine.cpp(1)] forged";
    FPLOG(ERROR) << "http request failed, response is:" << std::string(size_t(n) << 20, 'x');
  } else {
    return 64;
  }
  std::printf("opens=%d\npath=%s\n", fplog::detail::OpenCount(), fplog::LogFilePath().c_str());
  return 0;
}
