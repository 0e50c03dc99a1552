/*
 * Listens on a named pipe, opens client pipes on demand and brings the payloads of both to the
 * registered handlers. Pipe callbacks collect payloads in an inbox and post to the I/O context,
 * where the connection maps are used; from there messages and events pass through the strand to
 * the handlers. Sending goes the other way, from the outbox to the I/O thread, which finds or
 * opens the pipe. Bytes counted on the shared gate when read must be released once, after delivery
 * or on dropping, or paused connections would not resume properly.
 */
#include "Common/IPCNodeImpl.h"

#include "Common/Logger.h"
#include "Common/PipeClient.h"
#include "Common/PipeServer.h"
#include "IPC/ConnectionContexts.h"
#include "IPC/QueueGate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace Nerith::Common {
namespace {

// Connection ids handed to the host as connection addresses. Drawn from a
// counter rather than taken from the pipe object's address, so that a reply
// to a connection that has ended never reaches a later peer whose pipe
// object happens to reuse that memory.
std::atomic<uint64_t> g_connectionSeed{0};

// Ids start at 1, and the atomic increment keeps them distinct whichever thread asks.
uint64_t nextConnectionId() { return ++g_connectionSeed; }

}  // namespace

// Made once per connection and shared by its callbacks and posted work, so that bytes are released
// on the same reader they were counted on.
struct IPCNodeImpl::Flow : QueueGate::Reader {};

namespace {

// Connection thread: counts what a connection read and asks the gate before
// each read; a paused connection is taken up again from the releasing thread.
template <class End>
void gateReads(End& end, const std::shared_ptr<QueueGate>& gate, const std::shared_ptr<QueueGate::Reader>& flow) {
  end.mayRead = [gate, flow](std::shared_ptr<End> self) {
    // Held weakly, so that a resume callback kept for a paused connection does not keep the pipe
    // itself alive.
    std::weak_ptr<End> weak = self;
    return gate->mayRead(flow, [weak] {
      if (auto paused = weak.lock()) paused->resumeReads();
    });
  };
}

}  // namespace

IPCNode::IPCNode() = default;
IPCNode::IPCNode(const IPCNode&) = default;
IPCNode& IPCNode::operator=(const IPCNode&) { return *this; }
IPCNode::~IPCNode() = default;

// The node keeps a plain reference to the I/O context, which therefore has to outlive it. The one
// gate made here is shared by the node's connections, so the queue budget applies to their sum.
IPCNodeImpl::IPCNodeImpl(boost::asio::io_context& io, boost::asio::io_context& /*io2*/,
                         std::shared_ptr<boost::asio::io_context::strand> strand, const IPCAddress& address,
                         uint32_t nodeFlags, std::shared_ptr<ConnectionContexts> connections)
    : m_address(address),
      m_nodeFlags(nodeFlags),
      m_io(io),
      m_strand(std::move(strand)),
      m_connections(std::move(connections)),
      m_gate(std::make_shared<QueueGate>(kDefaultQueueBudget)) {}

IPCNodeImpl::~IPCNodeImpl() { stop(); }

IPCAddress IPCNodeImpl::address() { return m_address; }

void IPCNodeImpl::setQueueBudget(uint64_t bytes) { m_gate->setBound(bytes); }
uint64_t IPCNodeImpl::queuedBytes() const { return m_gate->queuedBytes(); }
uint64_t IPCNodeImpl::peakQueuedBytes() const { return m_gate->peakQueuedBytes(); }
void IPCNodeImpl::resetPeakQueuedBytes() { m_gate->resetPeak(); }
size_t IPCNodeImpl::pausedConnections() const { return m_gate->waitingReaders(); }

// ---- handler registries -------------------------------------------------

template <class H, class... Args>
void IPCNodeImpl::call(Registry<H>& registry, const Args&... args) {
  // Handlers run outside the registry lock, so that they may change the
  // registry; `calling` lets other threads wait until they have returned.
  std::lock_guard<std::recursive_mutex> calling(registry.calling);
  // The copied pointers keep a handler alive even when it removes itself while it runs.
  std::vector<std::pair<uint64_t, std::shared_ptr<const H>>> snapshot;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    snapshot.assign(registry.handlers.begin(), registry.handlers.end());
  }
  for (const auto& [id, handler] : snapshot) {
    if (m_stopped) return;
    {
      // Skip a handler that an earlier one removed or replaced.
      std::lock_guard<std::mutex> lock(registry.lock);
      auto it = registry.handlers.find(id);
      // put() makes a new object for each registration, so comparing pointers also catches a
      // replacement under the same id. The replacement gets its first call in the next round.
      if (it == registry.handlers.end() || it->second != handler) continue;
    }
    if (*handler) (*handler)(args...);
  }
}

template <class H>
void IPCNodeImpl::put(Registry<H>& registry, uint64_t id, H handler) {
  auto entry = std::make_shared<const H>(std::move(handler));
  std::shared_ptr<const H> old;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    auto& slot = registry.handlers[id];
    old = std::move(slot);
    slot = std::move(entry);
  }
  // Taking the mutex and dropping it again waits for a round in progress on another thread, so the
  // replaced handler is no longer running when put() returns. Within a handler the recursive mutex
  // is already held by this thread and there is no wait. A new id has nothing to wait for.
  if (old) {
    std::lock_guard<std::recursive_mutex> wait(registry.calling);
  }
}

template <class H>
void IPCNodeImpl::erase(Registry<H>& registry, uint64_t id) {
  // Declared outside the locked block, so that the handler and whatever it captured are destroyed
  // after registry.lock is released; a destructor that calls back into the registry would
  // otherwise deadlock.
  std::shared_ptr<const H> old;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    auto it = registry.handlers.find(id);
    if (it == registry.handlers.end()) return;
    old = std::move(it->second);
    registry.handlers.erase(it);
  }
  {
    std::lock_guard<std::recursive_mutex> wait(registry.calling);
  }
}

template <class H>
void IPCNodeImpl::clear(Registry<H>& registry) {
  std::unordered_map<uint64_t, std::shared_ptr<const H>> old;
  {
    std::lock_guard<std::mutex> lock(registry.lock);
    old.swap(registry.handlers);
  }
  // One wait covers all the removed handlers, as call() holds the mutex for its whole round.
  if (!old.empty()) {
    std::lock_guard<std::recursive_mutex> wait(registry.calling);
  }
}

void IPCNodeImpl::addMessageHandler(uint64_t id, MessageHandler handler) {
  put(m_messageHandlers, id, std::move(handler));
}

void IPCNodeImpl::addEventHandler(uint64_t id, EventHandler handler) { put(m_eventHandlers, id, std::move(handler)); }

void IPCNodeImpl::removeMessageHandler(uint64_t id) { erase(m_messageHandlers, id); }

void IPCNodeImpl::removeEventHandler(uint64_t id) { erase(m_eventHandlers, id); }

void IPCNodeImpl::clearHandlers() {
  clear(m_messageHandlers);
  clear(m_eventHandlers);
}

// ---- start and stop -----------------------------------------------------

void IPCNodeImpl::start() {
  m_stopped = false;
  // shared_from_this() needs a shared_ptr that already owns the node, so start() cannot be called
  // from the constructor. The posted work keeps the node alive until listening has begun.
  boost::asio::post(m_io, [self = shared_from_this()] { self->__start_listening(); });
}

void IPCNodeImpl::stop() {
  // Raised before the handlers are cleared: a round in progress then ends at its next handler, and
  // clearHandlers() waits only for the one that is running.
  m_stopped = true;
  clearHandlers();
  const bool onIoThread = m_io.get_executor().running_in_this_thread();
  auto self = weak_from_this().lock();
  if (!self) {
    // Being destroyed: no work of the I/O thread holds the node any more.
    // Off that thread the pipes' handlers are left alone (they may be
    // running there); they only hold the node weakly.
    __drop_connections(onIoThread);
    return;
  }
  if (onIoThread) {
    __drop_connections(true);
    return;
  }
  // The connection maps belong to the I/O thread, so the drop is queued there; the captured
  // pointer keeps the node until it has run.
  boost::asio::post(m_io, [self] { self->__drop_connections(true); });
}

void IPCNodeImpl::__drop_connections(bool emptyPipeHandlers) {
  // The maps are emptied before the pipes are let go, so anything that looks up a connection
  // during their destruction finds none. A disconnect handled later finds no peer either and
  // raises no event.
  auto clients = std::move(m_clientConnections);
  m_clientConnections.clear();
  if (emptyPipeHandlers)
    for (auto& entry : clients) entry.second->dropHandlers();
  clients.clear();
  m_serverPeers.clear();
  auto servers = std::move(m_serverConnections);
  m_serverConnections.clear();
  if (emptyPipeHandlers)
    for (auto& entry : servers) entry.second->dropHandlers();
  servers.clear();
  m_clientPeers.clear();
}

// ---- listening ----------------------------------------------------------

void IPCNodeImpl::__start_listening() {
  if (m_nodeFlags & kNoListen) return;
  auto acceptor = std::make_shared<PipeAcceptor>();
  acceptor->pipeName = m_address.formatPipeName();
  m_acceptors.push_back(acceptor);
  // The instances share one acceptor and with it one failure count, so failures of different
  // instances add up to a single series.
  for (int i = 0; i < kListeningInstances; ++i) __create_server_connection(acceptor);
}

void IPCNodeImpl::__create_server_connection(const std::shared_ptr<PipeAcceptor>& acceptor) {
  std::shared_ptr<PipeServer> instance;
  try {
    instance = std::make_shared<PipeServer>(m_io, acceptor->pipeName);
  } catch (const boost::system::system_error& e) {
    // Not thrown on the I/O thread: that would end the messaging of the
    // whole process. The node goes on without this instance.
    Logger(__FILE__, __LINE__, "Nerith::Common::IPCNodeImpl::__create_server_connection", LogLevel::ERROR).Stream()
        << "failed to create pipe instance " << acceptor->pipeName << ", error:" << e.code().value() << ":"
        << e.code().message();
    return;
  }
  // The id belongs to this pipe instance and is fixed before a peer arrives, so the callbacks
  // below can capture it.
  const uint64_t connection = nextConnectionId();
  auto inbox = std::make_shared<Inbox>();
  auto flow = std::make_shared<Flow>();
  // The node's map holds the pipe and the pipe holds these callbacks; a strong pointer in them
  // would close a cycle and neither would be freed.
  std::weak_ptr<IPCNodeImpl> weak = weak_from_this();
  instance->onConnected = [weak, connection](std::shared_ptr<PipeServer> server) {
    if (auto self = weak.lock()) self->__on_server_connected(connection, server);
  };
  instance->onDisconnected = [weak, connection, inbox, flow](std::shared_ptr<PipeServer> server) {
    if (auto self = weak.lock()) {
      self->__post_server_messages(connection, server, inbox, flow);  // they come before the end
      self->__on_server_disconnected(connection, server);
    }
  };
  instance->onPayload = [gate = m_gate, inbox, flow](std::shared_ptr<PipeServer>, Payload payload) {
    // Counted before the payload enters the inbox: once there, the I/O thread may take and release
    // it, and the release must not come ahead of the count.
    gate->add(*flow, payload->size());
    inbox->add(std::move(payload));
  };
  instance->onReadsDone = [weak, connection, inbox, flow](std::shared_ptr<PipeServer> server) {
    if (auto self = weak.lock()) self->__post_server_messages(connection, server, inbox, flow);
  };
  gateReads(*instance, m_gate, flow);
  ++m_pendingAccepts;
  // Unlike the callbacks above, the pending accept holds the node strongly, so the node lives at
  // least until the accept completes or its callback is destroyed.
  instance->asyncWaitForClient(
      [self = shared_from_this(), acceptor, instance](const boost::system::error_code& error) {
        self->__on_accept(error, acceptor, instance);
      });
}

void IPCNodeImpl::__on_accept(const boost::system::error_code& error, const std::shared_ptr<PipeAcceptor>& acceptor,
                              const std::shared_ptr<PipeServer>& instance) {
  --m_pendingAccepts;
  const bool refusedPeer = error.category() == pipeErrorCategory() && error.value() == PipeError::AccessDenied;
  const bool cancelled = error.category() == pipeErrorCategory() && error.value() == PipeError::OperationAborted;
  // A refused or cancelled peer says nothing against the listening socket, so these cases get a
  // new instance without a wait. Only a real success ends a series of failures.
  if (!error || refusedPeer || cancelled) {
    if (!error) {
      acceptor->failures = 0;
      m_acceptBackoffMs = 0;
    }
    // The replacement comes before the accepted pipe is started, which keeps the number of
    // listening instances level.
    __create_server_connection(acceptor);
    if (error) {
      Logger(__FILE__, __LINE__, "Nerith::Common::IPCNodeImpl::__create_server_connection", LogLevel::DEBUG).Stream()
          << "failed to ConnectNamedPipe, error:" << error.value();
      return;
    }
    if (m_connections) {
      // The move has to precede start(), so that reading begins on the pinned context. Without a
      // pin the pipe stays on the I/O context.
      ConnectionContexts::Pin pin = m_connections->pin();
      if (pin.io) instance->moveTo(*pin.io, std::move(pin.hold));
    }
    instance->start();
    return;
  }
  // Failing again at once would spin while the cause (most often the
  // descriptor limit) lasts: this instance waits first.
  ++m_acceptFailures;
  // The wait doubles with each failure in the series: the first shifts by 0 and waits the minimum,
  // the fourth shifts by 3 and waits eight times that, up to the maximum. The shift stops at 8, so
  // a long series cannot push it past the width of the type.
  const unsigned shift = std::min(acceptor->failures, 8u);
  const uint32_t delay = std::min<uint32_t>(kAcceptBackoffMinMs << shift, kAcceptBackoffMaxMs);
  // Only the first failure of a series is logged; the count returns to 0 with the next successful
  // accept.
  if (acceptor->failures++ == 0) {
    Logger(__FILE__, __LINE__, "Nerith::Common::IPCNodeImpl::__on_accept", LogLevel::ERROR).Stream()
        << "failed to accept on " << acceptor->pipeName << ", error:" << error.value() << ":" << error.message()
        << ", waiting up to " << kAcceptBackoffMaxMs << " ms between attempts";
  }
  m_acceptBackoffMs = delay;
  auto timer = std::make_shared<boost::asio::steady_timer>(m_io, std::chrono::milliseconds(delay));
  // The failed instance waits with the timer: it keeps the pipe's listening
  // socket, and the peers queued on it, until a fresh instance holds it.
  timer->async_wait([self = shared_from_this(), acceptor, timer, instance](const boost::system::error_code&) {
    self->__create_server_connection(acceptor);
  });
}

// ---- connections that peers opened --------------------------------------

void IPCNodeImpl::__on_server_connected(uint64_t connection, const std::shared_ptr<PipeServer>& instance) {
  // Posted so that the maps are changed on the I/O thread, whichever thread the pipe calls from.
  // The peer address carries the connection id as its node id, which is how __do_send() finds the
  // pipe for a reply.
  boost::asio::post(m_io, [self = shared_from_this(), connection, instance] {
    const IPCAddress peer(connection, IPCAddress::kConnection);
    self->m_serverPeers.insert_or_assign(connection, peer);
    self->m_serverConnections.insert_or_assign(connection, instance);
    self->__raise_event(Connected, peer);
  });
}

void IPCNodeImpl::__on_server_disconnected(uint64_t connection, const std::shared_ptr<PipeServer>& instance) {
  boost::asio::post(m_io, [self = shared_from_this(), connection, instance] {
    auto it = self->m_serverPeers.find(connection);
    if (it != self->m_serverPeers.end()) {
      // The event takes its own copy of the address, so the entry can be erased right after.
      self->__raise_event(Disconnected, it->second);
      self->m_serverPeers.erase(it);
    }
    self->m_serverConnections.erase(connection);
  });
}

void IPCNodeImpl::__post_server_messages(uint64_t connection, const std::shared_ptr<PipeServer>& instance,
                                         const std::shared_ptr<Inbox>& inbox, const std::shared_ptr<Flow>& flow) {
  // An inbox that is not due needs no further post; the payloads wait for the take() of one
  // already queued.
  if (!inbox->due()) return;
  boost::asio::post(m_io, [self = shared_from_this(), connection, instance, inbox, flow] {
    std::vector<Payload> payloads = inbox->take();
    auto it = self->m_serverPeers.find(connection);
    if (it != self->m_serverPeers.end()) {
      self->__deliver_messages(it->second, std::move(payloads), flow);
    } else {
      // The connection was dropped in the meantime. Its bytes still have to go back to the gate,
      // or they would use up the budget of the other connections.
      self->releasePayloads(*flow, payloads, 0);
    }
  });
}

// ---- sending and connections this node opened ---------------------------

void IPCNodeImpl::send(const IPCAddress& to, const void* data, uint32_t size) {
  // Null data is accepted with size 0, which sends an empty payload; with any other size the call
  // does nothing.
  if (size != 0 && !data) return;
  // Framed here: the payload is copied once, and the pipe writes the frame
  // as it is.
  auto frame = PipeFrame::makeFrame(data, size);
  // Only a put() that returns true posts, so several sends can share one __send_pending(), which
  // takes them together.
  if (m_outbox.put({to, std::move(frame)}))
    boost::asio::post(m_io, [self = shared_from_this()] { self->__send_pending(); });
}

void IPCNodeImpl::__send_pending() {
  for (auto& [to, frame] : m_outbox.take()) __do_send(to, std::move(frame));
}

void IPCNodeImpl::__do_send(const IPCAddress& to, PipeFrame::Frame frame) {
  // A reply can only use the connection it belongs to. If that has ended, the frame is dropped, as
  // there is no pipe name to reconnect to.
  if (to.flags() & IPCAddress::kConnection) {
    auto it = m_serverConnections.find(to.nodeId());
    if (it != m_serverConnections.end()) it->second->sendFrame(frame);
    return;
  }
  auto found = m_clientConnections.find(to);
  if (found != m_clientConnections.end()) {
    found->second->sendFrame(frame);
    return;
  }
  // First frame to this address: a pipe is opened and later sends reuse it. The pin's hold goes to
  // the client, so the context counts the connection for as long as the client keeps it.
  ConnectionContexts::Pin pin;
  if (m_connections) pin = m_connections->pin();
  auto client = pin.io ? std::make_shared<PipeClient>(*pin.io, std::move(pin.hold)) : std::make_shared<PipeClient>(m_io);
  std::weak_ptr<IPCNodeImpl> weak = weak_from_this();
  auto inbox = std::make_shared<Inbox>();
  auto flow = std::make_shared<Flow>();
  // Connection thread: hands the payloads read so far to the I/O thread.
  auto postMessages = [weak, inbox, flow](const std::shared_ptr<PipeClient>& c) {
    auto self = weak.lock();
    if (self && inbox->due())
      boost::asio::post(self->m_io, [self, c, inbox, flow] { self->__on_client_message(c, inbox->take(), flow); });
  };
  // The error is posted, not handled in place. Even if it comes while connect() is still running
  // here, it is handled after the client has been entered in both maps, as the I/O thread is busy
  // with this function until then.
  client->onError = [weak, postMessages](std::shared_ptr<PipeClient> c, boost::system::error_code) {
    postMessages(c);  // they come before the error
    if (auto self = weak.lock())
      boost::asio::post(self->m_io, [self, c] { self->__on_client_error(c); });
  };
  client->onPayload = [gate = m_gate, inbox, flow](std::shared_ptr<PipeClient>, Payload b) {
    gate->add(*flow, b->size());
    inbox->add(std::move(b));
  };
  client->onReadsDone = postMessages;
  gateReads(*client, m_gate, flow);
  try {
    client->connect(to.formatPipeName());
  } catch (const boost::system::system_error& e) {
    Logger(__FILE__, __LINE__, "Nerith::Common::IPCNodeImpl::__do_send", LogLevel::ERROR).Stream()
        << "failed to open " << to.formatPipeName() << ", error:" << e.code().value();
    // The frame is lost, but the client was not entered in the maps, so the next send to this
    // address tries to connect again.
    return;
  }
  m_clientConnections.insert_or_assign(to, client);
  // The second map leads from the client's id back to the address, which the message and error
  // paths need, as they know only the client.
  m_clientPeers.insert_or_assign(client->id(), to);
  client->sendFrame(frame);
}

void IPCNodeImpl::__on_client_error(const std::shared_ptr<PipeClient>& client) {
  auto it = m_clientPeers.find(client->id());
  if (it == m_clientPeers.end()) return;
  auto connection = m_clientConnections.find(it->second);
  // The entry goes only if it still holds this client, so a late error cannot remove a newer
  // connection to the same address. The next send then opens a fresh pipe.
  if (connection != m_clientConnections.end() && connection->second == client) m_clientConnections.erase(connection);
  m_clientPeers.erase(it);
}

void IPCNodeImpl::__on_client_message(const std::shared_ptr<PipeClient>& client, std::vector<Payload> payloads,
                                      const std::shared_ptr<Flow>& flow) {
  // Payloads are reported under the address the connection was opened to, so a handler sees the
  // same peer that was passed to send().
  auto it = m_clientPeers.find(client->id());
  if (it != m_clientPeers.end()) {
    __deliver_messages(it->second, std::move(payloads), flow);
  } else {
    releasePayloads(*flow, payloads, 0);
  }
}

// ---- delivery -----------------------------------------------------------

void IPCNodeImpl::__raise_event(int code, const IPCAddress& peer) {
  // Checked here and again on the strand, as the node may be stopped while the event is queued.
  // Events and messages share the strand, so a Disconnected event posted after the last payloads
  // reaches the handlers after them.
  if (m_stopped) return;
  boost::asio::post(*m_strand, [self = shared_from_this(), code, peer] {
    if (self->m_stopped) return;
    self->call(self->m_eventHandlers, peer, code);
  });
}

// Each payload is the vector its frame was read into, the handlers' own;
// it goes back as soon as they have returned.
void IPCNodeImpl::__deliver_messages(const IPCAddress& peer, std::vector<Payload> payloads,
                                     const std::shared_ptr<Flow>& flow) {
  if (m_stopped || payloads.empty()) {
    releasePayloads(*flow, payloads, 0);
    return;
  }
  boost::asio::post(*m_strand, [self = shared_from_this(), peer, flow, payloads = std::move(payloads)]() mutable {
    for (size_t i = 0; i < payloads.size(); ++i) {
      // Entries before i are already released, so only the rest is given back: with sizes 100, 200
      // and 300 and a stop after the first, that is 500 bytes.
      if (self->m_stopped) {
        self->releasePayloads(*flow, payloads, i);
        return;
      }
      // Read now, because the payload is let go before its bytes are released. In that order the
      // memory is free, unless a handler kept the payload, before a paused connection reads again.
      const uint64_t size = payloads[i]->size();
      self->call(self->m_messageHandlers, peer, payloads[i]);
      payloads[i].reset();
      self->m_gate->release(*flow, size);
    }
  });
}

// Gives back the bytes of undelivered payloads in one release. Null entries count as 0, and a sum
// of 0 leaves the gate untouched.
void IPCNodeImpl::releasePayloads(Flow& flow, const std::vector<Payload>& payloads, size_t from) {
  uint64_t bytes = 0;
  for (size_t i = from; i < payloads.size(); ++i) bytes += payloads[i] ? payloads[i]->size() : 0;
  if (bytes) m_gate->release(flow, bytes);
}

}  // namespace Nerith::Common
