// test-guard [--limit SECONDS] [--grace SECONDS] -- COMMAND [ARG...]: runs
// COMMAND in a process group of its own and leaves nothing of it running.
// It is the reaper of everything COMMAND starts, also of what is started
// detached (a new session) by a program that ends before it: such orphans
// are handed to test-guard instead of the machine's init.
//   - At the limit (0: none), on SIGTERM, SIGINT or SIGHUP it sends SIGTERM
//     to COMMAND's group, so that a script's own clean-up runs; after the
//     grace time (10 s) everything still running below it gets SIGKILL.
//   - When COMMAND has ended, every process still running below test-guard
//     is named on standard error ("test-guard: left running: PID NAME"),
//     sent SIGTERM and, after the grace time, SIGKILL.
// Exit status: COMMAND's (128 + signal when it was killed), 70 when
// something of it was left running, 124 at the limit, 64 on a usage error.
// COMMAND sees NR_TEST_GUARD=<pid of test-guard>.
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char kUsage[] = "usage: test-guard [--limit SECONDS] [--grace SECONDS] -- COMMAND [ARG...]\n";

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The parent and the name of a process from /proc/PID/stat; false when gone.
bool readStat(pid_t pid, pid_t& parent, std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return false;
  name = line.substr(open + 1, close - open - 1);
  const char state = line[close + 2];
  if (state == 'Z' || state == 'X') return false;  // ended, only not reaped yet
  parent = pid_t(std::atol(line.c_str() + close + 4));
  return true;
}

// Every live process below `self`, with its name.
std::map<pid_t, std::string> descendants(pid_t self) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      pid_t parent = 0;
      std::string name;
      if (readStat(pid_t(pid), parent, name)) all[pid_t(pid)] = {parent, name};
    }
    closedir(dir);
  }
  std::map<pid_t, std::string> below;
  std::set<pid_t> frontier{self};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (const auto& [pid, info] : all) {
      if (frontier.count(info.first) && !below.count(pid)) {
        below[pid] = info.second;
        next.insert(pid);
      }
    }
    frontier.swap(next);
  }
  return below;
}

void reapAll(pid_t child, int& childStatus, bool& childDone) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == child) {
      childStatus = status;
      childDone = true;
    }
  }
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

bool parseSeconds(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  double limit = 0, grace = 10;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string arg = argv[at];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--") {
      ++at;
      break;
    }
    if ((arg == "--limit" || arg == "--grace") && at + 1 < argc) {
      if (!parseSeconds(argv[++at], arg == "--limit" ? limit : grace)) {
        std::fprintf(stderr, "test-guard: %s needs a number of seconds\n%s", arg.c_str(), kUsage);
        return 64;
      }
      continue;
    }
    std::fprintf(stderr, "test-guard: unexpected argument '%s'\n%s", arg.c_str(), kUsage);
    return 64;
  }
  if (at >= argc) {
    std::fprintf(stderr, "test-guard: no command\n%s", kUsage);
    return 64;
  }

  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    std::perror("test-guard: prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  const pid_t self = getpid();
  setenv("NR_TEST_GUARD", std::to_string(self).c_str(), 1);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);

  const pid_t child = fork();
  if (child < 0) {
    std::perror("test-guard: fork");
    return 1;
  }
  if (child == 0) {
    setpgid(0, 0);
    sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    execvp(argv[at], argv + at);
    std::fprintf(stderr, "test-guard: cannot run %s: %s\n", argv[at], std::strerror(errno));
    _exit(127);
  }
  setpgid(child, child);

  const double started = monotonic();
  double killAt = 0;  // when everything below gets SIGKILL
  bool childDone = false, timedOut = false;
  int childStatus = 0;
  // Until COMMAND ends: its limit and the signals that end it early.
  while (!childDone) {
    reapAll(child, childStatus, childDone);
    if (childDone) break;
    const double now = monotonic();
    if (killAt > 0 && now >= killAt) {
      for (const auto& entry : descendants(self)) kill(entry.first, SIGKILL);
      killAt = now + 3600;  // once; what is left is reaped below
    }
    if (limit > 0 && !timedOut && killAt == 0 && now - started >= limit) {
      std::fprintf(stderr, "test-guard: time limit of %.0f s reached, ending %s\n", limit, argv[at]);
      timedOut = true;
      kill(-child, SIGTERM);
      killAt = now + grace;
    }
    double wait = 1.0;
    if (limit > 0 && !timedOut) wait = std::min(wait, std::max(0.01, started + limit - now));
    if (killAt > 0) wait = std::min(wait, std::max(0.01, killAt - now));
    timespec ts{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
    const int sig = sigtimedwait(&watched, nullptr, &ts);
    if ((sig == SIGTERM || sig == SIGINT || sig == SIGHUP) && killAt == 0) {
      kill(-child, SIGTERM);
      killAt = monotonic() + grace;
    }
  }

  // What COMMAND left behind.
  int status = timedOut ? 124 : statusOf(childStatus);
  auto left = descendants(self);
  if (!left.empty()) {
    for (const auto& [pid, name] : left) {
      std::fprintf(stderr, "test-guard: left running: %d %s\n", int(pid), name.c_str());
      kill(pid, SIGTERM);
    }
    if (!timedOut) status = 70;
    const double deadline = monotonic() + grace;
    while (!(left = descendants(self)).empty() && monotonic() < deadline) {
      reapAll(child, childStatus, childDone);
      timespec ts{0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    for (const auto& entry : left) kill(entry.first, SIGKILL);
    while (!descendants(self).empty()) {
      reapAll(child, childStatus, childDone);
      timespec ts{0, 20 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
  }
  reapAll(child, childStatus, childDone);
  return status;
}
