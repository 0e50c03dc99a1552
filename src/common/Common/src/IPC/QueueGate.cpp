/*
 * Counts the bytes of frames read but not yet handled, per reader and for the whole gate, and
 * parks readers while there is no room. add() raises both counts and release() lowers them. A
 * reader refused by mayRead() waits with its callback until release() or setBound() lets it go on.
 */
#include "IPC/QueueGate.h"

#include "Common/PipeTransport.h"

#include <utility>

namespace Nerith::Common {

bool QueueGate::allows(const Reader& reader) const {
  const uint64_t queued = m_queued.load();
  const uint64_t bound = m_bound.load();
  if (queued < bound) return true;
  // With a bound of 100 and a budget of 50, a reader with nothing queued may go on at 149 bytes
  // but not at 150.
  return reader.queued.load() == 0 && queued - bound < PipeFrame::bufferBudget();
}

void QueueGate::setBound(uint64_t bytes) {
  m_bound.store(bytes);
  resumeAllowed();
}

void QueueGate::add(Reader& reader, uint64_t bytes) {
  reader.queued.fetch_add(bytes);
  const uint64_t now = m_queued.fetch_add(bytes) + bytes;
  uint64_t peak = m_peak.load();
  while (now > peak && !m_peak.compare_exchange_weak(peak, now)) {
  }
}

void QueueGate::release(Reader& reader, uint64_t bytes) {
  reader.queued.fetch_sub(bytes);
  m_queued.fetch_sub(bytes);
  resumeAllowed();
}

bool QueueGate::mayRead(const std::shared_ptr<Reader>& reader, std::function<void()> resume) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Checked under the lock: release() lowers the counts before taking it, so a release is either
  // seen here or finds the reader parked.
  if (allows(*reader)) return true;
  reader->resume = std::move(resume);
  if (!reader->waiting) {
    reader->waiting = true;
    m_waiting.push_back(reader);
  }
  return false;
}

void QueueGate::resumeAllowed() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_waiting.empty()) return;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      auto reader = it->lock();
      if (reader && !allows(*reader)) {
        ++it;
        continue;
      }
      if (reader) {
        reader->waiting = false;
        due.push_back(std::move(reader->resume));
        reader->resume = nullptr;
      }
      it = m_waiting.erase(it);
    }
  }
  // Called with the lock dropped, since a callback may call mayRead(), which takes it.
  for (auto& resume : due) {
    if (resume) resume();
  }
}

size_t QueueGate::waitingReaders() const {
  std::lock_guard<std::mutex> hold(m_lock);
  size_t n = 0;
  for (const auto& reader : m_waiting) n += reader.expired() ? 0 : 1;
  return n;
}

}  // namespace Nerith::Common
