#pragma once
// How many cores the calling thread may run on: the one count work shared
// out over threads is sized by. A process pinned to three cores of sixteen
// gets three (on Linux its affinity); elsewhere the machine's count.
#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace nr::platform {

inline int usableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace nr::platform
