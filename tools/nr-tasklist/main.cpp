// nr-tasklist: stand-in for "tasklist"; prints this machine's processes in
// tasklist's table form (platform/README.md, "Stand-in programs").
#include "nrplatform/Session.h"
#include "nrplatform/StandIns.h"
#include "nrtool/Cli.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads processes from /proc and lays them out as a fixed-width table. tasklist turns the
// arguments into filters, gets the processes from tasks, drops those that fail a filter and puts
// the text into out or err. main writes these two buffers at the end, which lets the self-check
// run the same path and inspect the text without printing it.
const char* const kUsage =
    "usage: nr-tasklist [/FI \"IMAGENAME eq NAME\" | /FI \"PID eq N\"]... [/NH] | --self-check | --help\n"
    "Stands in for \"tasklist\": this machine's processes in tasklist's table form.\n"
    "Exit status: 0 done, 1 bad syntax.\n";

struct Task {
  int pid = 0;
  std::string image;
  uint32_t session = 0;
  long long memoryKiB = 0;
};

// Empty when the link cannot be read, as for a kernel thread or a process that has ended; tasks
// then leaves the process out. readlink adds no terminator, so the string is built from the count
// n.
std::string imageOf(int pid) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, size_t(n));
  // Linux adds this to the link when the program's file was removed while it runs: "/opt/a.exe
  // (deleted)" must give "a.exe".
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  // Without a slash, npos + 1 wraps to 0 and the whole string is kept.
  return path.substr(path.find_last_of('/') + 1);
}

// The 6 skips "VmRSS:"; atoll then passes over the blanks and stops at the unit. A process without
// that line counts as 0.
long long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// Processes with an executable (kernel threads have none), by id.
std::vector<Task> tasks() {
  std::vector<Task> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Process folders have names made of digits; entries such as "self" or "meminfo" are passed
    // over.
    if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), ::isdigit)) continue;
    Task t;
    t.pid = std::atoi(e->d_name);
    t.image = imageOf(t.pid);
    // A process may end while the list is being built, so a failed lookup skips it and does not
    // end the listing.
    if (t.image.empty() || !nr::platform::sessionIdOf(uint32_t(t.pid), t.session)) continue;
    t.memoryKiB = residentKiB(t.pid);
    out.push_back(t);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.pid < b.pid; });
  return out;
}

std::string thousands(long long v) {
  std::string s = std::to_string(v);
  // Works from the right so that earlier positions stay valid: 1234567 becomes "1234,567" at i = 4
  // and "1,234,567" at i = 1. Stopping at 0 keeps 123456 from getting a leading comma. v must not
  // be negative.
  for (int i = int(s.size()) - 3; i > 0; i -= 3) s.insert(size_t(i), ",");
  return s;
}

// Longer text is not cut, so a long image name pushes the rest of its row to the right.
std::string pad(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A filter "imagename eq <name>" or "pid eq <n>" (keywords in any case).
struct Filter {
  std::string field, value;
};

// Splits at the first two spaces only, so the value may contain spaces: "IMAGENAME eq my app.exe"
// gives "my app.exe". f may be partly filled when the result is false.
bool parseFilter(const std::string& text, Filter& f) {
  const size_t a = text.find(' ');
  if (a == std::string::npos) return false;
  const size_t b = text.find(' ', a + 1);
  if (b == std::string::npos) return false;
  f.field = lower(text.substr(0, a));
  if (lower(text.substr(a + 1, b - a - 1)) != "eq") return false;
  f.value = text.substr(b + 1);
  return f.field == "imagename" || f.field == "pid";
}

// A task must pass all filters; an empty list lets each task through. Process ids are compared as
// text, so "007" does not match 7.
bool matches(const Task& t, const std::vector<Filter>& filters) {
  for (const auto& f : filters) {
    if (f.field == "imagename" && ::strcasecmp(t.image.c_str(), f.value.c_str()) != 0) return false;
    if (f.field == "pid" && std::to_string(t.pid) != f.value) return false;
  }
  return true;
}

int tasklist(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::vector<Filter> filters;
  bool header = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    Filter f;
    // A /FI without a value or with a malformed filter ends up in the error branch, like an
    // unknown option.
    if (a == "/fi" && i + 1 < args.size() && parseFilter(args[i + 1], f)) {
      filters.push_back(f);
      ++i;
    } else if (a == "/nh") {
      header = false;
    } else {
      err = "ERROR: Invalid argument/option - '" + args[i] + "'.\r\nType \"TASKLIST /?\" for usage.\r\n";
      return 1;
    }
  }
  std::string rows;
  for (const Task& t : tasks()) {
    if (!matches(t, filters)) continue;
    // The widths 25, 8, 16, 11 and 12 must agree with the rulers of the header below.
    rows += pad(t.image, 25, false) + " " + pad(std::to_string(t.pid), 8, true) + " " +
            pad(t.session == 0 ? "Services" : "Console", 16, false) + " " + pad(std::to_string(t.session), 11, true) +
            " " + pad(thousands(t.memoryKiB) + " K", 12, true) + "\r\n";
  }
  // Finding nothing is no error: the notice goes to out, without a header, and the status is 0.
  if (rows.empty()) {
    out = "INFO: No tasks are running which match the specified criteria.\r\n";
    return 0;
  }
  out = "\r\n";
  if (header)
    out += "Image Name                     PID Session Name        Session#    Mem Usage\r\n"
           "========================= ======== ================ =========== ============\r\n";
  out += rows;
  return 0;
}

bool selfCheck() {
  std::string out, err;
  const std::string me = imageOf(int(::getpid()));
  if (tasklist({"/FI", "PID eq " + std::to_string(::getpid())}, out, err) != 0) return false;
  // The spaces around the id keep 12 from being found inside 4123.
  if (out.find(me) == std::string::npos || out.find(" " + std::to_string(::getpid()) + " ") == std::string::npos)
    return false;
  if (tasklist({"/FI", "imagename eq no-such-image.exe"}, out, err) != 0 || out.rfind("INFO:", 0) != 0) return false;
  return tasklist({"/XYZ"}, out, err) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--self-check") return nr::tool::runSelfCheck("nr-tasklist", selfCheck);
  if (args.size() == 1 && args[0] == "--help") return nr::tool::help(kUsage);
  std::string out, err;
  const int code = tasklist(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
