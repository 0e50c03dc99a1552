#pragma once
// Bounds the bytes of whole frames that a node's connections have read and
// its handlers have not yet taken. While the node holds more than the bound,
// a connection with frames of its own waiting stops reading; one with none
// waiting may still read, so a quiet peer is served while others flood, up
// to the bound plus the budget of frames being read. Any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Nerith::Common {

class QueueGate {
 public:
  // One connection's share.
  struct Reader {
    std::atomic<uint64_t> queued{0};
    std::function<void()> resume;  // set while it waits; under the gate's lock
    bool waiting = false;          // under the gate's lock
  };

  explicit QueueGate(uint64_t bound) : m_bound(bound) {}

  void setBound(uint64_t bytes);
  uint64_t bound() const { return m_bound.load(); }

  // A whole frame of `bytes` was read for the handlers.
  void add(Reader& reader, uint64_t bytes);
  // The handlers are done with `bytes` of the reader's frames (or they were
  // dropped): readers that may read again are resumed.
  void release(Reader& reader, uint64_t bytes);
  // Whether the reader may read on. When not, `resume` is kept and called
  // once it may (on the thread that released the bytes).
  bool mayRead(const std::shared_ptr<Reader>& reader, std::function<void()> resume);

  uint64_t queuedBytes() const { return m_queued.load(); }
  uint64_t peakQueuedBytes() const { return m_peak.load(); }
  void resetPeak() { m_peak.store(m_queued.load()); }
  size_t waitingReaders() const;

 private:
  bool allows(const Reader& reader) const;
  void resumeAllowed();

  std::atomic<uint64_t> m_bound;
  std::atomic<uint64_t> m_queued{0};
  std::atomic<uint64_t> m_peak{0};
  mutable std::mutex m_lock;
  std::vector<std::weak_ptr<Reader>> m_waiting;
};

}  // namespace Nerith::Common
