#pragma once
// An asynchronous messaging endpoint: listens on the pipe its address names
// (unless told not to), sends payloads to other nodes, and hands what
// arrives to the handlers the host registered. Made by IPCManager.
#include "Common/CommonExport.h"
#include "Common/IPCAddress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Nerith::Common {

class NR_COMMON_EXPORT IPCNode {
 public:
  // The payload of one received frame; every handler gets the same vector.
  using Payload = std::shared_ptr<std::vector<uint8_t>>;
  using MessageHandler = std::function<void(const IPCAddress& peer, const Payload& payload)>;
  using EventHandler = std::function<void(const IPCAddress& peer, int event)>;

  // Events, raised only for connections that peers opened to this node; the
  // peer is the connection address (flag bit 0 set, node id = connection id).
  enum Event : int {
    Connected = 1,
    Disconnected = 2,
  };

  IPCNode();
  IPCNode(const IPCNode&);
  IPCNode& operator=(const IPCNode&);
  virtual ~IPCNode();

  virtual IPCAddress address() = 0;
  // Copies `size` bytes and queues them for `to` (a node's address, or a
  // connection address to answer a peer); returns before anything is
  // written. Undeliverable payloads are dropped without a report.
  virtual void send(const IPCAddress& to, const void* data, uint32_t size) = 0;
  // Registers under `id`, replacing a handler already there. Handlers run
  // one at a time on the messaging I/O thread; a handler may add, remove or
  // clear handlers, itself included. Removing or replacing from another
  // thread returns once a running call of that side's handlers has ended.
  virtual void addMessageHandler(uint64_t id, MessageHandler handler) = 0;
  virtual void addEventHandler(uint64_t id, EventHandler handler) = 0;
  // An unknown id changes nothing.
  virtual void removeMessageHandler(uint64_t id) = 0;
  virtual void removeEventHandler(uint64_t id) = 0;
  // All message handlers, then all event handlers.
  virtual void clearHandlers() = 0;
};

}  // namespace Nerith::Common
