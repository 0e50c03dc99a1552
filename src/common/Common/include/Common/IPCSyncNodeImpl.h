#pragma once
// The blocking node: every call opens its own connection to the target's
// pipe, works on it with blocking calls and closes it again. No state but
// the address, so any number of threads may use one node at once.
#include "Common/CommonExport.h"
#include "Common/IPCSyncNode.h"

#include <memory>

namespace Nerith::Common {

class NR_COMMON_EXPORT IPCSyncNodeImpl : public IPCSyncNode, public std::enable_shared_from_this<IPCSyncNodeImpl> {
 public:
  explicit IPCSyncNodeImpl(const IPCAddress& address);
  ~IPCSyncNodeImpl() override;

  IPCAddress address() override;
  // A negative size, or no bytes for a positive size, sends nothing.
  void send(const IPCAddress& to, const void* data, int32_t size) override;
  // Refuses a negative size. Reads until the whole reply has arrived; a
  // reply above the frame length bound is refused.
  std::shared_ptr<std::vector<uint8_t>> request(const IPCAddress& to, const void* data, int32_t size,
                                                int32_t timeoutMs) override;

 private:
  int __connect(const IPCAddress& to);
  bool __write(int handle, const void* data, uint32_t size);
  bool __read(int handle, void* buffer, size_t count, uint32_t timeoutMs, size_t& bytesRead, bool waitFirst);

  IPCAddress m_address;
};

}  // namespace Nerith::Common
