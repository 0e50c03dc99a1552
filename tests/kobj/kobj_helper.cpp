// Second process for the named-object and child-process tests.
//   hold-mutex <base>        holds the mutex until stdin closes
//   create-event <base>      holds the event until stdin closes
//   set-event <base>         opens the event and sets it; exit 0 when both worked
//   shm-write <name> <size> <text>  writes text at offset 0, holds until stdin closes
//   first <base>             first instance; prints "first", then "<len>\n<bytes>" per message
//   second <base> [...]      notifies its whole command line; exit 0 sent, 3 no first, 4 failed
//   second-file <base> <f>   notifies the contents of file f
//   race <base>              waits for stdin to close, then first or second
//   exit <code> | sleep <ms> <code> | block | argv <file> | fds <file>
#include "Common/AppSingleton.h"
#include "Common/CmdLineArgs.h"
#include "Common/SharedMem.h"
#include "Common/WinUtils.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace Nerith::Common;

namespace {

void say(const std::string& text) {
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void waitForStdinEof() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

void runFirst(AppSingleton& s, const std::string& base) {
  s.create(base);
  s.setMessageHandler([](const std::string& m) { say(std::to_string(m.size()) + "\n" + m); });
  say("first\n");
}

int sendSecond(AppSingleton& s, const std::string& base, const std::string& message) {
  if (!s.open(base)) return 3;
  return s.notify(message) ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::string arg = argc > 2 ? argv[2] : "";
  if (mode == "hold-mutex") {
    WinUtils::WinMutex m;
    if (!m.create(arg) || !m.acquire(false)) return 1;
    say("held\n");
    waitForStdinEof();
    m.release();
    return 0;
  }
  if (mode == "create-event") {
    WinUtils::WinEvent e;
    if (!e.create(arg, false, false)) return 1;
    say("ready\n");
    waitForStdinEof();
    return 0;
  }
  if (mode == "set-event") {
    WinUtils::WinEvent e;
    return e.open(arg) && e.set() ? 0 : 1;
  }
  if (mode == "shm-write" && argc > 4) {
    SharedMem mem;
    if (!mem.create(arg, static_cast<unsigned>(std::stoul(argv[3])))) return 1;
    auto view = mem.map(0, 0);
    view.copyFrom(reinterpret_cast<const uint8_t*>(argv[4]), std::strlen(argv[4]), 0);
    say("ready\n");
    waitForStdinEof();
    return 0;
  }
  if (mode == "first") {
    AppSingleton s;
    runFirst(s, arg);
    waitForStdinEof();
    s.close();
    return 0;
  }
  if (mode == "second") {
    AppSingleton s;
    return sendSecond(s, arg, CmdLineArgs::parseDefault().getCommandLine());
  }
  if (mode == "second-file" && argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    AppSingleton s;
    return sendSecond(s, arg, ss.str());
  }
  if (mode == "race") {
    waitForStdinEof();
    AppSingleton s;
    if (s.open(arg)) {
      const bool sent = s.notify("from " + std::to_string(::getpid()));
      say(sent ? "second\n" : "lost\n");
      return 0;
    }
    runFirst(s, arg);
    for (;;) ::pause();
  }
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "sleep" && argc > 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    return std::atoi(argv[3]);
  }
  if (mode == "block") {
    for (;;) ::pause();
  }
  if (mode == "argv") {
    std::ofstream out(arg, std::ios::binary);
    for (int i = 3; i < argc; ++i) out << argv[i] << "\n";
    return 0;
  }
  if (mode == "fds") {
    std::string list;
    DIR* d = ::opendir("/proc/self/fd");
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) list += std::to_string(fd) + "\n";
    }
    ::closedir(d);
    std::ofstream(arg, std::ios::binary) << list;
    return 0;
  }
  return 2;
}
