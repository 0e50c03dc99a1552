/*
 * Supplies the engine's time from a replaceable function or the system clock, and limits it to the
 * 32-bit range of due dates.
 */
#include "Core/EngineClock.h"

#include <atomic>
#include <ctime>

namespace mapstore {

namespace {

std::atomic<ClockFunction> g_clock{nullptr};

uint32_t clamp32(int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds >= int64_t(UINT32_MAX)) return UINT32_MAX;
  return uint32_t(seconds);
}

}  // namespace

void setEngineClock(ClockFunction clock) { g_clock.store(clock); }

int64_t engineTime() {
  const ClockFunction clock = g_clock.load();
  return clock ? clock() : int64_t(::time(nullptr));
}

uint32_t engineNow32() { return clamp32(engineTime()); }

uint32_t dueDateAfter(uint32_t lifetime) {
  if (lifetime == 0) return 0;
  // Added in 64 bits so that it cannot wrap: 4294967000 plus 1000 is held at 4294967295.
  return clamp32(int64_t(engineNow32()) + int64_t(lifetime));
}

}  // namespace mapstore
