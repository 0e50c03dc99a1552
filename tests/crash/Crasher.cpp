// orrelis_crasher <dump folder> <catch: 1|0> <segv|abort|overflow|fpe|exit>
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orrelis/Orrelis.h"

namespace {

// Loads libOrrelis.so from the program's own folder, calls its entry points in the order init,
// config, install, start, and then ends as the last argument says. Exit codes 2, 3 and 4 stand for
// too few arguments, a library that did not load and a missing entry point.
volatile int g_sink = 0;

// Deep enough to run off the stack; the frame cannot be optimised away.
int recurse(int depth) {
  if (depth < 0) return 0;
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  // Adding pad[0] after the call leaves work for this frame, so the call cannot become a loop.
  return recurse(depth + 1) + pad[0];
}

// A real fault, not a report of the undefined-behaviour checker.
__attribute__((noinline, no_sanitize("undefined", "address"))) void storeToNull() {
  // Both the pointer and its target are volatile, so the compiler may neither assume the null nor
  // drop the store.
  volatile int* volatile p = nullptr;
  *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string self = argv[0];
  // "/b/orrelis_crasher" gives "/b/". Without a slash npos + 1 wraps to 0 and the folder is empty.
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  void* module = dlopen((dir + "libOrrelis.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto init = reinterpret_cast<Orrelis_Init_t>(dlsym(module, "Orrelis_Init"));
  auto setConfig = reinterpret_cast<Orrelis_SetConfig_t>(dlsym(module, "Orrelis_SetConfig"));
  auto install = reinterpret_cast<Orrelis_InstallFaultrelay_t>(dlsym(module, "Orrelis_InstallFaultrelay"));
  auto start = reinterpret_cast<Orrelis_Start_t>(dlsym(module, "Orrelis_Start"));
  if (!init || !setConfig || !install || !start) return 4;
  init("/modules", 1, 1, 200);
  setConfig(R"({"app_id":"a1","channel":"QLT"})");
  const std::string crash = std::string(R"({"dump_path":")") + argv[1] +
                            R"(","enable_catch_exception":)" + (std::strcmp(argv[2], "1") == 0 ? "true" : "false") +
                            R"(,"is_launch_report":false})";
  install(crash.c_str());
  start();
  const std::string mode = argv[3];
  if (mode == "segv") {
    storeToNull();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "overflow") {
    g_sink = recurse(0);
  } else if (mode == "fpe") {
    std::raise(SIGFPE);
  }
  return 0;
}
