#include "Common/CondVar.h"

#include <chrono>

namespace Nerith::Common {

CondVar::CondVar() = default;
CondVar::~CondVar() = default;

void CondVar::Signal() {
  // Notify under the lock: a waiter that returns may destroy this object at
  // once, so nothing of it may be touched after the unlock.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_signalled = true;
  m_cond.notify_all();
}

void CondVar::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cond.wait(lock, [this] { return m_signalled.load(); });
}

bool CondVar::WaitFor(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(m_mutex);
  Clock::time_point now = Clock::now();
  Clock::time_point deadline = now;
  if (milliseconds > 0) {
    auto wanted = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(milliseconds));
    deadline = (Clock::time_point::max() - now < wanted) ? Clock::time_point::max() : now + wanted;
  }
  return m_cond.wait_until(lock, deadline, [this] { return m_signalled.load(); });
}

void CondVar::Reset() { m_signalled = false; }

}  // namespace Nerith::Common
