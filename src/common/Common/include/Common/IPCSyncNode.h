#pragma once
// A blocking messaging endpoint: hands one payload to a listening node, or
// asks it something and waits for the answer, on the caller's thread.
#include "Common/CommonExport.h"
#include "Common/IPCAddress.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Nerith::Common {

class NR_COMMON_EXPORT IPCSyncNode {
 public:
  IPCSyncNode();
  IPCSyncNode(const IPCSyncNode&);
  IPCSyncNode& operator=(const IPCSyncNode&);
  virtual ~IPCSyncNode();

  virtual IPCAddress address() = 0;
  // Connects to `to`, writes one frame, closes; the outcome is not reported.
  virtual void send(const IPCAddress& to, const void* data, int32_t size) = 0;
  // Connects, writes one frame and reads one reply frame; the length and
  // the payload each get `timeoutMs` (-1: no limit). Null on any failure,
  // also for an empty reply.
  virtual std::shared_ptr<std::vector<uint8_t>> request(const IPCAddress& to, const void* data, int32_t size,
                                                        int32_t timeoutMs) = 0;
};

}  // namespace Nerith::Common
