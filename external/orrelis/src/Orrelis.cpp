// The Orrelis module. The fault handler uses only async-signal-safe calls:
// everything it needs (paths, the configuration text, the alternate stack)
// is prepared when the handlers are installed.
#include "orrelis/Orrelis.h"
#include "nrplatform/BoundedJson.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// One JSON line per entry-point call, appended to $NR_ORRELIS_TRACE.
void trace(const char* call, json args) {
  const char* path = std::getenv("NR_ORRELIS_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  const std::string out =
      json{{"call", call}, {"args", std::move(args)}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  static std::mutex traceMutex;
  std::lock_guard<std::mutex> lock(traceMutex);
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, out.data(), out.size());
  ::close(fd);
}

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxConfig = 16384;
constexpr int kMaxFrames = 64;

// State the handler reads; written only while the handlers are not installed
// (or under the install mutex before sigaction publishes them).
struct FaultState {
  char dumpDir[kMaxPath] = {0};
  char config[kMaxConfig] = {0};
  size_t configLength = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed = false;
  volatile sig_atomic_t handling = 0;
};

FaultState g_state;
std::mutex g_mutex;
std::string g_pendingConfig;  // the last configuration text
void* g_altStack = nullptr;

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "SIGNAL";
  }
}

// Appends the decimal or hexadecimal text of v at p; returns the new end.
char* putNumber(char* p, unsigned long long v, unsigned base) {
  char digits[32];
  int n = 0;
  do {
    const unsigned d = static_cast<unsigned>(v % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= base;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* putText(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

int slotOf(int sig) {
  for (size_t i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return static_cast<int>(i);
  return -1;
}

void onFault(int sig, siginfo_t* info, void*) {
  const int slot = slotOf(sig);
  if (g_state.handling == 0) {
    g_state.handling = 1;
    const int savedErrno = errno;
    // <dump>/crash-<pid>-<unix seconds>.txt
    char path[kMaxPath + 96];
    char* p = putText(path, g_state.dumpDir);
    p = putText(p, "/crash-");
    p = putNumber(p, static_cast<unsigned long long>(::getpid()), 10);
    p = putText(p, "-");
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    p = putNumber(p, static_cast<unsigned long long>(now.tv_sec), 10);
    p = putText(p, ".txt");
    *p = '\0';
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      char head[512];
      char* h = putText(head, "signal: ");
      h = putNumber(h, static_cast<unsigned long long>(sig), 10);
      h = putText(h, " ");
      h = putText(h, signalName(sig));
      h = putText(h, "\ncode: ");
      const int code = info != nullptr ? info->si_code : 0;
      if (code < 0) h = putText(h, "-");
      h = putNumber(h, static_cast<unsigned long long>(code < 0 ? -static_cast<long long>(code) : code), 10);
      h = putText(h, "\naddress: 0x");
      h = putNumber(h, reinterpret_cast<unsigned long long>(info != nullptr ? info->si_addr : nullptr), 16);
      h = putText(h, "\npid: ");
      h = putNumber(h, static_cast<unsigned long long>(::getpid()), 10);
      h = putText(h, "\nbacktrace:\n");
      writeAll(fd, head, static_cast<size_t>(h - head));
      void* frames[kMaxFrames];
      const int n = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, n, fd);
      writeAll(fd, "config: ", 8);
      writeAll(fd, g_state.config, g_state.configLength);
      writeAll(fd, "\n", 1);
      ::fsync(fd);
      ::close(fd);
    }
    errno = savedErrno;
  }
  // Die as the process would have without us: the earlier action comes back
  // and the signal is delivered again once this handler returns (a fault by
  // re-running the instruction, a sent signal by raising it again).
  if (slot >= 0) ::sigaction(sig, &g_state.previous[slot], nullptr);
  if (info == nullptr || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

void copyLimited(char* out, size_t size, const std::string& in) {
  const size_t n = in.size() < size - 1 ? in.size() : size - 1;
  std::memcpy(out, in.data(), n);
  out[n] = '\0';
}

void install(const std::string& dumpDir) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (dumpDir.empty() || dumpDir.size() >= kMaxPath) return;
  ::mkdir(dumpDir.c_str(), 0700);
  if (g_state.installed) {
    // Re-pointing a live handler: block the signals while the texts change.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    copyLimited(g_state.dumpDir, kMaxPath, dumpDir);
    copyLimited(g_state.config, kMaxConfig, g_pendingConfig);
    g_state.configLength = std::strlen(g_state.config);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  copyLimited(g_state.dumpDir, kMaxPath, dumpDir);
  copyLimited(g_state.config, kMaxConfig, g_pendingConfig);
  g_state.configLength = std::strlen(g_state.config);
  // backtrace() loads its unwinder on first use; do that now, not in the handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // An alternate stack for this thread, so a stack overflow can be reported.
  const size_t stackSize = 64 * 1024;
  if (g_altStack == nullptr) g_altStack = std::malloc(stackSize);
  if (g_altStack != nullptr) {
    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = stackSize;
    ::sigaltstack(&ss, nullptr);
  }
  struct sigaction sa {};
  sa.sa_sigaction = &onFault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &g_state.previous[i]);
  g_state.installed = true;
}

// Unloading the module puts the earlier actions back first.
struct Uninstaller {
  ~Uninstaller() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state.installed) return;
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
    g_state.installed = false;
    stack_t current{};
    if (g_altStack != nullptr && ::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_altStack) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
      std::free(g_altStack);
      g_altStack = nullptr;
    }
  }
} g_uninstaller;

template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

extern "C" {

void Orrelis_Init(const char* folder, int mode, int flags, int interval) {
  guarded([&] { trace("Orrelis_Init", json::array({text(folder), mode, flags, interval})); });
}

void Orrelis_SetConfig(const char* config) {
  guarded([&] {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_pendingConfig = text(config);
    }
    trace("Orrelis_SetConfig", json::array({text(config)}));
  });
}

void Orrelis_InstallFaultrelay(const char* config) {
  guarded([&] {
    const json value = nr::platform::parseJsonBounded(text(config));
    if (value.is_object()) {
      const auto dump = value.find("dump_path");
      const auto enable = value.find("enable_catch_exception");
      const bool catchFaults = enable == value.end() || !enable->is_boolean() || enable->get<bool>();
      if (catchFaults && dump != value.end() && dump->is_string()) install(dump->get<std::string>());
    }
    trace("Orrelis_InstallFaultrelay", json::array({text(config)}));
  });
}

void Orrelis_Start(void) {
  guarded([&] { trace("Orrelis_Start", json::array()); });
}

}  // extern "C"
