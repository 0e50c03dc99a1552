/*
 * Serves one connection of a named pipe over a Unix-domain stream socket. Construction acquires
 * the shared listener of the pipe name, asyncWaitForClient accepts one client into m_stream,
 * moveTo can shift that socket to another I/O context, and start announces the connection and
 * begins reading. Framing, queueing and the read and write steps are delegated to PipeIO, which
 * gets this object by reference. Both failure paths, brokenPipe and giveUp, end in __Close, which
 * reports the disconnect.
 */
#include "Common/PipeServer.h"

#include "IPC/PipeIO.h"
#include "IPC/PipeSocket.h"

#include <unistd.h>

namespace Nerith::Common {

PipeServer::PipeServer(boost::asio::io_context& io, const std::string& pipeName)
    : m_id(reinterpret_cast<uintptr_t>(this)),
      m_stream(std::make_unique<boost::asio::local::stream_protocol::socket>(io)),
      m_io(&io),
      m_listener(PipeSocket::Listener::acquire(io, pipeName)) {}

PipeServer::~PipeServer() {
  boost::system::error_code ignored;
  m_stream->close(ignored);
}

// Must be called on an object already owned by a shared_ptr, since shared_from_this supplies the
// reference that keeps it alive until the accept completes.
void PipeServer::asyncWaitForClient(std::function<void(const boost::system::error_code&)> handler) {
  auto self = shared_from_this();
  m_listener->acceptor().async_accept(*m_stream, [self, handler = std::move(handler)](
                                                     const boost::system::error_code& rawError) {
    boost::system::error_code error = toPipeError(rawError);
    uid_t peer = 0;
    // The peer check runs before the handler, so a client of another user is closed and reported
    // as AccessDenied, never as a connection. peer stays 0 if the credentials cannot be read.
    if (!error && !PipeSocket::peerIsOwnUser(self->m_stream->native_handle(), &peer)) {
      Logger(__FILE__, __LINE__, "PipeServer::asyncWaitForClient", LogLevel::WARN).Stream()
          << "[" << self->m_id << "]refused a client of user " << peer;
      boost::system::error_code ignored;
      self->m_stream->close(ignored);
      error = makePipeError(PipeError::AccessDenied);
    }
    if (handler) handler(error);
    // A connected instance, which may move to another context, no longer
    // holds the listening socket; a failed one keeps it (and the peers
    // queued on it) while it waits to be replaced.
    if (!error) self->m_listener.reset();
  });
}

void PipeServer::moveTo(boost::asio::io_context& io, std::shared_ptr<void> hold) {
  // Stored before the early return, so the object is held even when the socket stays where it is.
  m_hold = std::move(hold);
  if (&io == m_io || !m_stream->is_open()) return;
  auto stream = std::make_unique<boost::asio::local::stream_protocol::socket>(io);
  boost::system::error_code ec;
  // An asio socket is tied to its context, so the descriptor is released without being closed and
  // assigned to a new socket. Releasing cancels outstanding operations on the old one.
  const int fd = m_stream->release(ec);
  if (ec) return;
  stream->assign(boost::asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  m_stream = std::move(stream);
  m_io = &io;
}

int PipeServer::nativeHandle() const { return m_stream->is_open() ? m_stream->native_handle() : -1; }

void PipeServer::start() {
  // onConnected runs before the first read is requested, so the callback can install handlers
  // before data arrives through this object.
  if (onConnected) onConnected(shared_from_this());
  PipeIO::onOwnThread(*this, [this] { __Recv(); });
}

void PipeServer::send(Buffer payload) { PipeIO::send(*this, payload); }

void PipeServer::sendFrame(PipeFrame::Frame frame) { PipeIO::handOver(*this, std::move(frame)); }

void PipeServer::dropHandlers() { PipeIO::dropHandlers(*this); }

void PipeServer::resumeReads() { PipeIO::resumeReads(*this); }

void PipeServer::clearEndHandler() { onDisconnected = nullptr; }

void PipeServer::__Recv() { PipeIO::recv(*this); }

void PipeServer::__DoRecv(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                          Buffer buffer) {
  PipeIO::doRecv(*this, error, bytesTransferred, requested, std::move(buffer));
}

void PipeServer::__Send() { PipeIO::sendNext(*this); }

void PipeServer::__DoSend(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                          PipeFrame::Frame frame) {
  PipeIO::doSend(*this, error, bytesTransferred, requested, std::move(frame));
}

void PipeServer::__Close() {
  // Set before the callback, so code run from onDisconnected already sees the connection as
  // closed.
  m_closed = true;
  if (onDisconnected) onDisconnected(shared_from_this());
}

void PipeServer::brokenPipe(const boost::system::error_code&, bool onRead) {
  if (onRead) {
    boost::system::error_code ignored;
    // Cancels pending operations but leaves the descriptor open, unlike giveUp, which closes it
    // before reporting.
    m_stream->cancel(ignored);
  }
  __Close();
}

void PipeServer::giveUp(const boost::system::error_code&) {
  boost::system::error_code ignored;
  m_stream->close(ignored);
  __Close();
}

}  // namespace Nerith::Common
