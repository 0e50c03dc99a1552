/*
 * Builds the addresses of messaging nodes and connections and turns node addresses into pipe
 * names. The constructor picks one of three forms: a connection id, a node id given by the caller,
 * or a generated id tied to this process. Fields left at their maximum value mark an address as
 * having no pipe name.
 */
#include "Common/IPCAddress.h"

#include "nrplatform/Session.h"

#include <limits>

namespace Nerith::Common {
namespace {

constexpr uint64_t kUnsetNodeId = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kUnset32 = std::numeric_limits<uint32_t>::max();

}  // namespace

std::atomic<uint64_t> IPCAddress::s_nodeIdSeed{0};

IPCAddress::IPCAddress(uint64_t nodeId, uint8_t flags)
    : m_flags(flags), m_nodeId(kUnsetNodeId), m_sessionId(kUnset32), m_processId(kUnset32) {
  // The session stays unset here, so isValid() is false and formatPipeName() returns an empty
  // string for a connection address.
  if (flags & kConnection) {
    m_nodeId = nodeId;
    m_processId = 0;
    return;
  }
  const uint32_t pid = nr::platform::currentProcessId();
  uint32_t session = 0;
  if (!nr::platform::sessionIdOf(pid, session)) session = 0;
  m_sessionId = session;
  if (nodeId == 0) {
    m_nodeId = ++s_nodeIdSeed;
    m_processId = pid;
  } else {
    m_nodeId = nodeId;
    m_processId = 0;
  }
}

IPCAddress& IPCAddress::operator=(const IPCAddress& other) {
  m_flags = other.m_flags;
  m_nodeId = other.m_nodeId;
  m_sessionId = other.m_sessionId;
  m_processId = other.m_processId;
  return *this;
}

bool IPCAddress::isValid() const {
  return m_nodeId != kUnsetNodeId && m_sessionId != kUnset32 && m_processId != kUnset32;
}

std::string IPCAddress::formatPipeName() const {
  if (!isValid()) return std::string();
  std::string name = "\\\\.\\pipe\\{32234789-7fc8-48bd-a98c-3186e6c8768e}";
  // A process id of 0 marks a caller's id: node 7 in session 1 ends in "#sid_1#nid_7", or "#nid_7"
  // with kNoSession.
  if (m_processId != 0) {
    name += "#sid_" + std::to_string(m_sessionId) + "#nid_" + std::to_string(m_nodeId) + "#pid_" +
            std::to_string(m_processId);
  } else {
    if (!(m_flags & kNoSession)) name += "#sid_" + std::to_string(m_sessionId);
    name += "#nid_" + std::to_string(m_nodeId);
  }
  return name;
}

bool IPCAddress::operator<(const IPCAddress& other) const {
  if (m_flags != other.m_flags) return m_flags < other.m_flags;
  if (m_nodeId != other.m_nodeId) return m_nodeId < other.m_nodeId;
  return m_sessionId < other.m_sessionId;
}

}  // namespace Nerith::Common
