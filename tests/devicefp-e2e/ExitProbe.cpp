// devicefp_exit_probe <library>: loads the library, sets it up for
// environment 0 and refreshes, prints "refreshing", then returns from main
// when a line arrives on stdin. An exit handler registered before the
// library was loaded runs after the library's own; it prints "joined" once
// no worker of the library is left, and "callback" is printed if the
// refresh ever calls back.
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "NerithDeviceFpSDK/NerithDeviceFpSDK.h"

namespace {

void say(const char* text) {
  const std::string line = std::string(text) + "\n";
  (void)!::write(1, line.data(), line.size());
}

// Workers carry the pool's name, cut to 15 bytes.
int libraryThreads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("NerithSDKThread", 0) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

void afterLibrary() {
  // A joined thread leaves /proc/self/task a moment after its join returns.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (libraryThreads() == 0) {
      say("joined");
      return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 30) break;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  say("threads left");
  std::_Exit(3);
}

void onRefreshed(const char*) { say("callback"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::atexit(afterLibrary);
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto setup = reinterpret_cast<void (*)(const DeviceFpConfig*)>(dlsym(handle, "NerithDeviceFpSDK_Setup"));
  auto refresh = reinterpret_cast<void (*)(DeviceFpRefreshCallback)>(dlsym(handle, "NerithDeviceFpSDK_Refresh"));
  if (!setup || !refresh) return 2;
  DeviceFpConfig config;
  std::memset(&config, 0, sizeof config);
  config.platform = 3;
  std::strcpy(config.appName, "QLT_global");
  setup(&config);
  refresh(&onRefreshed);
  say("refreshing");
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
