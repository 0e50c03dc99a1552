#pragma once
// The asynchronous node. All pipe work, connection bookkeeping and handler
// calls run on the thread that runs the I/O context; handler calls go in
// addition through the strand that all nodes of a manager share.
//
// Lifetime: held by std::shared_ptr only. While the I/O context lives, a
// listening node's pending accepts keep it alive, so dropping the host's
// references does not stop it. Its pipes refer back to it only weakly:
// once the context is gone (or, for a node that does not listen, once the
// last outside reference goes) the node and all of its sockets are freed.
// The I/O context must outlive the node.
#include "Common/CommonExport.h"
#include "Common/IPCNode.h"
#include "Common/PipeTransport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Nerith::Common {

class ConnectionContexts;
class PipeClient;
class PipeServer;
class QueueGate;

class NR_COMMON_EXPORT IPCNodeImpl : public IPCNode, public std::enable_shared_from_this<IPCNodeImpl> {
 public:
  // Node flag bits.
  static constexpr uint32_t kNoListen = 0x1;
  // Listening instances that wait for peers at all times.
  static constexpr int kListeningInstances = 5;

  // A failed accept (no descriptor left, ...) waits before that instance
  // waits for a peer again: kAcceptBackoffMinMs after the first failure in
  // a row, doubling up to kAcceptBackoffMaxMs. A burst of failures writes
  // one log line; an accepted peer ends the burst.
  static constexpr uint32_t kAcceptBackoffMinMs = 50;
  static constexpr uint32_t kAcceptBackoffMaxMs = 2000;

  // Bytes of whole frames read for the handlers and not yet handled, above
  // which the connections that have frames waiting stop reading until the
  // handlers catch up; a connection with none waiting still reads, up to
  // this bound plus the budget of frames being read.
  static constexpr uint64_t kDefaultQueueBudget = 64u << 20;

  struct PipeAcceptor {
    std::string pipeName;
    unsigned failures = 0;  // accepts failed in a row
  };

  // Nothing starts before start(). The second context argument is unused.
  // With `connections`, each connection reads and writes on a context of
  // those (on a thread of its own); without, on `io`.
  IPCNodeImpl(boost::asio::io_context& io, boost::asio::io_context& io2,
              std::shared_ptr<boost::asio::io_context::strand> strand, const IPCAddress& address,
              uint32_t nodeFlags, std::shared_ptr<ConnectionContexts> connections = nullptr);
  ~IPCNodeImpl() override;
  IPCNodeImpl(const IPCNodeImpl&) = delete;
  IPCNodeImpl& operator=(const IPCNodeImpl&) = delete;

  IPCAddress address() override;
  void send(const IPCAddress& to, const void* data, uint32_t size) override;
  void addMessageHandler(uint64_t id, MessageHandler handler) override;
  void addEventHandler(uint64_t id, EventHandler handler) override;
  void removeMessageHandler(uint64_t id) override;
  void removeEventHandler(uint64_t id) override;
  void clearHandlers() override;

  // Begins listening (posted to the I/O thread). Called once.
  void start();
  // Delivers nothing more, drops the handlers and forgets every connection;
  // the listening instances stay. Any thread.
  void stop();

  // Listening instances currently waiting for a peer. Any thread.
  int pendingAccepts() const { return m_pendingAccepts.load(); }
  // Accepts that failed since the start, and the wait after the latest
  // failure (0 once a peer was accepted again). Any thread.
  uint64_t acceptFailures() const { return m_acceptFailures.load(); }
  uint32_t acceptBackoffMs() const { return m_acceptBackoffMs.load(); }
  // The bound of frames waiting for the handlers (kDefaultQueueBudget until
  // changed), the bytes waiting now and the most since the start or the
  // last reset, and the connections holding back their reads. Any thread.
  void setQueueBudget(uint64_t bytes);
  uint64_t queuedBytes() const;
  uint64_t peakQueuedBytes() const;
  void resetPeakQueuedBytes();
  size_t pausedConnections() const;

 private:
  // One connection's share of the frames waiting for the handlers.
  struct Flow;
  // Payloads that a connection's thread has read and the I/O thread has
  // not yet taken. The connection's thread posts once per read turn, and
  // before it reports the connection's end; the I/O thread takes all that
  // piled up in one go, in order.
  using Inbox = Handover<Payload>;
  // Frames that send has made and the I/O thread has not yet taken, in
  // the order of the calls.
  using Outbox = Handover<std::pair<IPCAddress, PipeFrame::Frame>>;
  template <class H>
  struct Registry {
    std::mutex lock;                     // guards handlers
    std::recursive_mutex calling;        // held while handlers of this side run
    std::unordered_map<uint64_t, std::shared_ptr<const H>> handlers;
  };

  void __start_listening();
  void __create_server_connection(const std::shared_ptr<PipeAcceptor>& acceptor);
  void __on_accept(const boost::system::error_code& error, const std::shared_ptr<PipeAcceptor>& acceptor,
                   const std::shared_ptr<PipeServer>& instance);
  void __on_server_connected(uint64_t connection, const std::shared_ptr<PipeServer>& instance);
  void __on_server_disconnected(uint64_t connection, const std::shared_ptr<PipeServer>& instance);
  // Connection thread: hands the payloads read so far to the I/O thread.
  void __post_server_messages(uint64_t connection, const std::shared_ptr<PipeServer>& instance,
                              const std::shared_ptr<Inbox>& inbox, const std::shared_ptr<Flow>& flow);
  // `frame`: header and payload (PipeFrame::makeFrame).
  void __do_send(const IPCAddress& to, PipeFrame::Frame frame);
  void __send_pending();
  void __on_client_error(const std::shared_ptr<PipeClient>& client);
  void __on_client_message(const std::shared_ptr<PipeClient>& client, std::vector<Payload> payloads,
                           const std::shared_ptr<Flow>& flow);
  void __raise_event(int code, const IPCAddress& peer);
  // The payloads reach the handlers one after the other, in one strand turn.
  // Each payload's bytes go back to `flow` once the handlers are done with
  // it (or it is dropped).
  void __deliver_messages(const IPCAddress& peer, std::vector<Payload> payloads, const std::shared_ptr<Flow>& flow);
  // Gives the bytes of payloads[from...] back to the flow.
  void releasePayloads(Flow& flow, const std::vector<Payload>& payloads, size_t from);
  void __drop_connections(bool emptyPipeHandlers);

  template <class H, class... Args>
  void call(Registry<H>& registry, const Args&... args);
  template <class H>
  void put(Registry<H>& registry, uint64_t id, H handler);
  template <class H>
  void erase(Registry<H>& registry, uint64_t id);
  template <class H>
  void clear(Registry<H>& registry);

  const IPCAddress m_address;
  const uint32_t m_nodeFlags;
  std::atomic<bool> m_stopped{false};
  Registry<MessageHandler> m_messageHandlers;
  Registry<EventHandler> m_eventHandlers;
  Outbox m_outbox;
  boost::asio::io_context& m_io;
  std::shared_ptr<boost::asio::io_context::strand> m_strand;
  const std::shared_ptr<ConnectionContexts> m_connections;
  const std::shared_ptr<QueueGate> m_gate;
  // I/O thread only from here on.
  std::list<std::shared_ptr<PipeAcceptor>> m_acceptors;
  std::map<uint64_t, std::shared_ptr<PipeServer>> m_serverConnections;
  std::unordered_map<uint64_t, IPCAddress> m_serverPeers;
  std::map<IPCAddress, std::shared_ptr<PipeClient>> m_clientConnections;
  std::unordered_map<uint64_t, IPCAddress> m_clientPeers;
  std::atomic<int> m_pendingAccepts{0};
  std::atomic<uint64_t> m_acceptFailures{0};
  std::atomic<uint32_t> m_acceptBackoffMs{0};
};

}  // namespace Nerith::Common
