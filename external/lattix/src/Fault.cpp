/*
 * Lets a test stop, cancel or fail the engine at a named moment. Code passing such a moment calls
 * faultPoint(), which runs the installed hook and may then end the process, or asks writeFault()
 * for an errno to act out. The hooks and the write fault are process-wide, each behind its own
 * mutex, so they can be changed while tasks run. The environment setting is read once, at the
 * first faultPoint().
 */
#include "Fault.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace lattix {
namespace detail {
namespace {

struct FaultSettings {
  std::string name;
  long pass = 1;
};

// A value of "chunk-done:3" gives the name "chunk-done" and pass 3; without a colon, or with a
// number below 1, the pass is 1.
const FaultSettings& faultSettings() {
  static const FaultSettings f = [] {
    FaultSettings out;
    if (const char* at = std::getenv("NR_LATTIX_FAULT_AT")) {
      out.name = at;
      const auto colon = out.name.find(':');
      if (colon != std::string::npos) {
        out.pass = std::max(1L, std::atol(out.name.c_str() + colon + 1));
        out.name.resize(colon);
      }
    }
    return out;
  }();
  return f;
}

std::mutex g_hookMu;
FaultHook g_hook;
std::atomic<long> g_faultPasses{0};

std::atomic<int> g_writeErr{0};
std::mutex g_writeMu;
std::string g_writeMoment;

}  // namespace

void faultPoint(const char* name, CancelToken& cancel) {
  FaultHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMu);
    // Copied so that the hook runs without the lock and may itself call setFaultHook().
    hook = g_hook;
  }
  if (hook) hook(name, cancel);
  const FaultSettings& f = faultSettings();
  // Only passes of the configured name are counted. _exit() runs no destructors or exit handlers,
  // so the disk stays as a sudden kill would leave it.
  if (!f.name.empty() && f.name == name && ++g_faultPasses == f.pass) ::_exit(kFaultExitCode);
}

void faultPoint(const char* name) {
  CancelToken none;
  faultPoint(name, none);
}

namespace {
std::mutex g_verifyMu;
VerifyHook g_verify;
}  // namespace

VerifyHook verifyHook() {
  std::lock_guard<std::mutex> lock(g_verifyMu);
  return g_verify;
}

int writeFault(const char* moment) {
  // With no fault set, writes pay for one atomic load and take no lock.
  if (g_writeErr.load(std::memory_order_relaxed) == 0) return 0;
  std::lock_guard<std::mutex> lock(g_writeMu);
  return g_writeMoment == moment ? g_writeErr.load() : 0;
}

}  // namespace detail

void setWriteFault(const char* moment, int err) {
  std::lock_guard<std::mutex> lock(detail::g_writeMu);
  detail::g_writeMoment = moment ? moment : "";
  detail::g_writeErr = moment ? err : 0;
}

void setVerifyHook(VerifyHook hook) {
  std::lock_guard<std::mutex> lock(detail::g_verifyMu);
  detail::g_verify = std::move(hook);
}

void setFaultHook(FaultHook hook) {
  std::lock_guard<std::mutex> lock(detail::g_hookMu);
  detail::g_hook = std::move(hook);
}

}  // namespace lattix
