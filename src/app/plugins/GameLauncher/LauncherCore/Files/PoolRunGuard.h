#pragma once
// Posts a worker's run to the pool. The run is skipped when the owner is
// gone, and the owner's destruction waits for a run that has begun, so a
// worker is never destroyed under its own run. Make it the owner's last
// member and ask the run to stop before it is destroyed.
#include <functional>
#include <memory>
#include <mutex>

#include "LauncherExport.h"

class NR_LAUNCHER_EXPORT PoolRunGuard {
 public:
  PoolRunGuard();
  ~PoolRunGuard();
  PoolRunGuard(const PoolRunGuard&) = delete;
  PoolRunGuard& operator=(const PoolRunGuard&) = delete;

  void Post(std::function<void()> run);

 private:
  struct State {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<State> state;
};
