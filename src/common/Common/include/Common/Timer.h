#pragma once
// One-shot and repeating timers. All timers of the process share one timer
// thread, started by the first timer; every callback runs on that thread,
// one at a time. A Timer is a shared handle: copies refer to the same timer,
// which stops when Cancel is called or its last handle goes away. Once
// either returns (on a thread other than the timer thread) the callback is
// not running and never runs again. A callback must not throw.
#include "Common/CommonExport.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Nerith::Common {

class NR_COMMON_EXPORT Timer {
 public:
  class Implementation;

  Timer();
  Timer(const Timer& other);
  Timer& operator=(const Timer& other);
  ~Timer();

  // Calls fn once, ms milliseconds from now. Throws std::system_error when
  // the timer thread cannot be started.
  static Timer delay(uint64_t ms, const std::function<void()>& fn);
  // Calls fn every ms milliseconds, counted from the end of the previous
  // call. Throws std::system_error when the timer thread cannot be started.
  static Timer repeat(uint64_t ms, const std::function<void()>& fn);

  // Stops the timer for good. From another thread it also waits for a
  // callback of this timer that is running at that moment.
  void Cancel() const;
  // Whether the handle refers to a timer (running, done or cancelled).
  bool IsValid() const;

 private:
  Timer(uint64_t ms, const std::function<void()>& fn, bool repeat);

  std::shared_ptr<Implementation> m_impl;
};

}  // namespace Nerith::Common
