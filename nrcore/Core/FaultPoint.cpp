/*
 * Ends or pauses the process at named steps, or makes file growth fail, as environment variables
 * direct. The step settings are read once, at the first step passed; the growth switch is read
 * afresh each time.
 */
#include "Core/FaultPoint.h"

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mapstore {

namespace {

struct FaultSettings {
  long failStep = 0;
  std::string failAt;
  std::string pauseAt;
  bool active = false;
};

const FaultSettings& settings() {
  static const FaultSettings s = [] {
    FaultSettings f;
    if (const char* step = std::getenv("NR_KV_FAULT_STEP")) f.failStep = std::atol(step);
    if (const char* at = std::getenv("NR_KV_FAULT_AT")) f.failAt = at;
    if (const char* pause = std::getenv("NR_KV_PAUSE_AT")) f.pauseAt = pause;
    f.active = f.failStep > 0 || !f.failAt.empty() || !f.pauseAt.empty();
    return f;
  }();
  return s;
}

std::atomic<long> g_steps{0};

}  // namespace

void faultPoint(const char* name) {
  const FaultSettings& s = settings();
  if (!s.active) return;
  // The atomic increment gives each step its own number, so just one thread can reach failStep.
  // _exit() runs no exit handlers and flushes no stdio buffers.
  if (s.failStep > 0 && ++g_steps == s.failStep) ::_exit(kFaultExitCode);
  if (s.failAt == name) ::_exit(kFaultExitCode);
  if (!s.pauseAt.empty() && s.pauseAt == name) {
    std::printf("paused %s\n", name);
    std::fflush(stdout);
    char line[64];
    if (!std::fgets(line, sizeof line, stdin)) return;
  }
}

bool growthFails() {
  const char* grow = std::getenv("NR_KV_FAIL_GROW");
  if (!grow || !*grow || std::strcmp(grow, "0") == 0) return false;
  errno = ENOSPC;
  return true;
}

}  // namespace mapstore
