// nr-taskkill: stand-in for "taskkill". It ends a process only when it runs
// as our own user (real, effective, saved and file-system ids) and its
// executable lies below the platform root, so that it can never end a
// process that is not a program of the emulated machine
// (platform/README.md, "Stand-in programs").
#include "nrplatform/Paths.h"
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: nr-taskkill [/F] /PID N [/PID N]... | --self-check | --help\n"
    "Stands in for \"taskkill\": ends a process only when it runs as this user and\n"
    "its program lies below the platform root; records each call.\n"
    "Exit status: 0 ended, 1 access denied or bad syntax, 128 no such process.\n";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The canonical platform root; empty (nothing may be ended) when it does
// not exist, is a top-level folder such as "/" or "/home", or lies in a
// folder of the system's own programs.
std::string canonicalRoot() {
  const std::string r = nr::platform::root();
  if (r.empty()) return r;
  char buf[PATH_MAX];
  if (!::realpath(r.c_str(), buf)) return std::string();
  const std::string c(buf);
  if (std::count(c.begin(), c.end(), '/') < 2) return std::string();
  for (const char* system : {"/usr/", "/bin/", "/sbin/", "/lib", "/etc/", "/boot/", "/proc/", "/sys/", "/dev/"})
    if (c.rfind(system, 0) == 0) return std::string();
  return c;
}

bool ownedByUs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    unsigned long id = 0;
    int n = 0;
    while (ids >> id) {
      if (id != ::getuid()) return false;
      ++n;
    }
    return n == 4;
  }
  return false;
}

bool belowRoot(int pid, const std::string& root) {
  if (root.empty()) return false;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  const std::string exe(buf, size_t(n));
  return exe.compare(0, root.size() + 1, root + "/") == 0 && exe.find(" (deleted)") == std::string::npos;
}

enum Outcome { Ended = 0, Denied = 1, NotFound = 128 };

Outcome endProcess(int pid, bool force, const std::string& root) {
  // The pidfd pins the process first: what is checked below is the process
  // that the signal reaches, even if its id is reused meanwhile.
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return NotFound;
  Outcome result = Denied;
  if (pid != ::getpid() && pid != 1 && ownedByUs(pid) && belowRoot(pid, root)) {
    if (::syscall(SYS_pidfd_send_signal, fd, force ? SIGKILL : SIGTERM, nullptr, 0) == 0)
      result = Ended;
    else if (errno == ESRCH)
      result = NotFound;
  }
  ::close(fd);
  return result;
}

int taskkill(const std::vector<std::string>& args, std::string& out, std::string& err) {
  bool force = false;
  std::vector<std::string> pids;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    if (a == "/f") {
      force = true;
    } else if (a == "/pid" && i + 1 < args.size()) {
      pids.push_back(args[++i]);
    } else {
      err = "ERROR: Invalid argument/option - '" + args[i] + "'.\r\nType \"TASKKILL /?\" for usage.\r\n";
      return 1;
    }
  }
  if (pids.empty()) {
    err = "ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified.\r\n";
    return 1;
  }
  const std::string root = canonicalRoot();
  int code = 0;
  for (const std::string& text : pids) {
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || pid <= 0 || pid > INT_MAX) {
      err += "ERROR: The process \"" + text + "\" not found.\r\n";
      code = code ? code : int(NotFound);
      continue;
    }
    switch (endProcess(int(pid), force, root)) {
      case Ended:
        out += "SUCCESS: The process with PID " + text + " has been terminated.\r\n";
        break;
      case NotFound:
        err += "ERROR: The process \"" + text + "\" not found.\r\n";
        code = code ? code : int(NotFound);
        break;
      case Denied:
        err += "ERROR: The process with PID " + text + " could not be terminated.\r\nReason: Access denied.\r\n";
        code = int(Denied);
        break;
    }
  }
  return code;
}

bool selfCheck() {
  std::string out, err;
  nr::platform::ensureRootDir("bin");
  // Our own process, init and our parent are never ended; a child of ours
  // whose program lies outside the root neither.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  bool ok = taskkill({"/F", "/PID", std::to_string(::getpid()), "/PID", "1", "/PID", std::to_string(::getppid()),
                      "/PID", std::to_string(child)},
                     out, err) == int(Denied) &&
            out.empty();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Above the kernel's largest process id: never a process.
  ok = ok && taskkill({"/F", "/PID", "4194305"}, out, err) == int(NotFound);
  return ok && taskkill({"/IM", "x.exe"}, out, err) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-taskkill", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  // A root that is refused is not written to either.
  if (!canonicalRoot().empty()) nr::platform::recordCall("taskkill", args);
  std::string out, err;
  const int code = taskkill(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
