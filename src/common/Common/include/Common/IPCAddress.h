#pragma once
// The address of a messaging node, and the named pipe derived from it.
//
// Three kinds, all made by the one constructor:
//   automatic (node id 0, flag bit 0 clear): next process-wide node id,
//     own session, own process; pipe name with session, node and process;
//   fixed (node id != 0, flag bit 0 clear): the given id, own session,
//     process 0; pipe name with node part, and session part unless flag bit 1;
//   connection (flag bit 0 set): the id of a peer's connection to a node;
//     session unset, so never valid and without a pipe name.
// A plain value: copy it freely between threads.
#include "Common/CommonExport.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Nerith::Common {

class NR_COMMON_EXPORT IPCAddress {
 public:
  // Flag bits.
  static constexpr uint8_t kConnection = 0x01;  // names a peer's connection
  static constexpr uint8_t kNoSession = 0x02;   // fixed pipe name without "#sid_"

  IPCAddress(uint64_t nodeId = 0, uint8_t flags = 0);
  IPCAddress(const IPCAddress&) = default;
  IPCAddress& operator=(const IPCAddress& other);
  ~IPCAddress() = default;

  uint8_t flags() const { return m_flags; }
  uint64_t nodeId() const { return m_nodeId; }

  // No field holds its unset value (all ones).
  bool isValid() const;

  // "\\.\pipe\{32234789-7fc8-48bd-a98c-3186e6c8768e}" + "#sid_S#nid_N#pid_P"
  // (automatic), "#sid_S#nid_N" or "#nid_N" (fixed); empty when not valid.
  std::string formatPipeName() const;

  // Flags, then node id, then session id; the process id takes no part, so
  // addresses that differ only in it are one key.
  bool operator<(const IPCAddress& other) const;

  // Process-wide counter of automatic node ids; the first one is 1.
  static std::atomic<uint64_t> s_nodeIdSeed;

 private:
  uint8_t m_flags;
  uint64_t m_nodeId;
  uint32_t m_sessionId;
  uint32_t m_processId;
};

}  // namespace Nerith::Common
