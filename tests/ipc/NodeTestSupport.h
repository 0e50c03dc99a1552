#pragma once
// What a node's handlers saw, in order, for tests on other threads.
#include "Common/IPCAddress.h"
#include "Common/IPCNode.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nr::test::ipc {

struct Seen {
  int event = 0;  // 0 for a message
  Nerith::Common::IPCAddress peer;
  std::string payload;
  std::shared_ptr<std::vector<uint8_t>> vector;
};

// "e1", "e2" for events, "m:<payload>" for messages.
inline std::string describe(const Seen& s) {
  return s.event ? "e" + std::to_string(s.event) : "m:" + s.payload;
}

inline bool sameAddress(const Nerith::Common::IPCAddress& a, const Nerith::Common::IPCAddress& b) {
  return !(a < b) && !(b < a);
}

class Recorder {
 public:
  // Registers a message and an event handler under `id`.
  void attach(Nerith::Common::IPCNode& node, uint64_t id = 1) {
    node.addMessageHandler(id, [this](const Nerith::Common::IPCAddress& peer, const Nerith::Common::IPCNode::Payload& p) {
      add({0, peer, std::string(p->begin(), p->end()), p});
    });
    node.addEventHandler(id, [this](const Nerith::Common::IPCAddress& peer, int event) { add({event, peer, {}, {}}); });
  }

  void add(Seen s) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back(std::move(s));
    }
    m_changed.notify_all();
  }

  // Waits until at least n entries were recorded.
  bool waitFor(size_t n, int ms = 30000) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_seen.size() >= n; });
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

  std::vector<std::string> described() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(describe(s));
    return out;
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Seen> m_seen;
};

}  // namespace nr::test::ipc
