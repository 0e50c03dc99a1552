#pragma once
// A manual-reset signal: threads wait until it is set; Signal wakes all of
// them and the signal stays set until Reset.
#include "Common/CommonExport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Nerith::Common {

class NR_COMMON_EXPORT CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Sets the signal and wakes every waiter.
  void Signal();
  // Returns when the signal is set (at once when it is set already).
  void Wait();
  // Waits up to `milliseconds` for the signal; returns whether it is set.
  // Zero or a negative time only reports the current state.
  bool WaitFor(int milliseconds);
  // Clears the signal.
  void Reset();

 private:
  std::atomic<bool> m_signalled{false};
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

}  // namespace Nerith::Common
