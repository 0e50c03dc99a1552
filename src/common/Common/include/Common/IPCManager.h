#pragma once
// The process-wide entry point of the messaging: owns the I/O context and
// the one I/O thread on which every asynchronous node of the process keeps
// its connections and calls its handlers, the few threads on which the
// connections read and write (each connection on one of them, so its frames
// keep their order), hands out one live asynchronous node per address, and
// makes blocking nodes on request.
//
//   auto& ipc = IPCManager::getInstance();
//   ipc.initialize();
//   auto node = ipc.createNode(IPCAddress(42), 0);
//   ...
//   ipc.releaseNode(node);
//   ipc.uninitialize();
//
// createNode, createSyncNode and releaseNode may be called from any thread,
// handlers included. initialize and uninitialize are called from one thread,
// not at the same time as other calls, and uninitialize never from a handler
// (it throws there). Release every node before uninitialize.
#include "Common/CommonExport.h"
#include "Common/IPCAddress.h"
#include "Common/IPCNode.h"
#include "Common/IPCSyncNode.h"
#include "Common/Singleton.h"

#include <map>
#include <memory>
#include <mutex>

namespace Nerith::Common {

class NR_COMMON_EXPORT IPCManager : public StackSingleton<IPCManager> {
 public:
  // Starts the I/O thread on a new I/O context; does nothing while running.
  // Throws boost::system::system_error or std::system_error when the context
  // or the thread cannot be made.
  void initialize();
  // Stops the I/O context, waits for the thread and frees the context with
  // what is still queued on it. No effect when not running. On the I/O
  // thread it stops the context and throws std::system_error
  // (resource_deadlock_would_occur); a later call from another thread
  // completes the shut-down.
  void uninitialize();

  // The live node for the address (the process id takes no part), or a new
  // started one; nodeFlags bit 0: the node does not listen. Null, with an
  // ERROR log line, when the manager is not running.
  std::shared_ptr<IPCNode> createNode(IPCAddress address, unsigned int nodeFlags);
  // A new blocking node on every call; works whether or not the manager runs.
  std::shared_ptr<IPCSyncNode> createSyncNode(IPCAddress address);
  // Empties the caller's pointer and forgets the address once its node is
  // gone; a node another holder keeps stays registered.
  void releaseNode(std::shared_ptr<IPCNode>& node);

 private:
  friend class StackSingleton<IPCManager>;
  struct IOState;

  IPCManager();
  ~IPCManager();

  std::map<IPCAddress, std::weak_ptr<IPCNode>> m_nodes;
  std::mutex m_nodesLock;
  std::unique_ptr<IOState> m_io;
};

// One manager per process, whichever module asks.
template <>
NR_COMMON_EXPORT IPCManager& StackSingleton<IPCManager>::getInstance();

}  // namespace Nerith::Common
