/*
 * Lets one of several threads run a callback while the others poll its atomic token, sleeping a
 * millisecond between looks, until it reads 2.
 */
#include "Core/StoreMutex.h"

#include <chrono>
#include <thread>

#include "Core/EngineLog.h"

namespace mapstore {

void ThreadLock::ThreadOnce(std::atomic<int>* token, const std::function<void()>& callback) {
  if (!token || !callback) return;
  for (;;) {
    // A failed exchange overwrites this with the token's current value.
    int expected = 0;
    if (token->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      callback();
      token->exchange(2, std::memory_order_acq_rel);
      return;
    }
    if (expected == 2) return;
    if (expected != 1) {
      KV_LOG(kLogError, "once token in state %d", expected);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mapstore
