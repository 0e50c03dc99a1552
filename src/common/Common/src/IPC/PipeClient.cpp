/*
 * Client end of a local-socket connection driven by an asio context. connect must succeed before
 * anything is read or written; it opens the socket, starts the read loop and reports to
 * onConnected. Framing, queueing and retries are done by PipeIO, which calls back into the small
 * forwarding methods here and ends the connection through brokenPipe or giveUp.
 */
#include "Common/PipeClient.h"

#include "IPC/PipeIO.h"
#include "IPC/PipeSocket.h"

#include <boost/system/system_error.hpp>

#include <unistd.h>

namespace Nerith::Common {

PipeClient::PipeClient(boost::asio::io_context& io) : m_id(reinterpret_cast<uintptr_t>(this)), m_io(&io) {}

PipeClient::PipeClient(boost::asio::io_context& io, std::shared_ptr<void> hold)
    : m_id(reinterpret_cast<uintptr_t>(this)), m_io(&io), m_hold(std::move(hold)) {}

PipeClient::~PipeClient() {
  // Null until connect has succeeded. The error_code overload of close keeps the destructor from
  // throwing.
  if (m_stream) {
    boost::system::error_code ignored;
    m_stream->close(ignored);
  }
}

void PipeClient::connect(const std::string& pipeName) {
  m_pipeName = pipeName;
  int error = 0;
  const int fd = PipeSocket::open(pipeName, error);
  if (fd < 0) {
    Logger(__FILE__, __LINE__, "PipeClient::connect", LogLevel::DEBUG).Stream()
        << "[" << m_id << "]failed to open " << pipeName << ", error:" << error;
    // Set before the handler runs, so that a send made from it is not written.
    m_closed = true;
    __OnError(makePipeError(PipeError::NetworkUnreachable));
    return;
  }
  auto stream = std::make_unique<boost::asio::local::stream_protocol::socket>(*m_io);
  boost::system::error_code ec;
  stream->assign(boost::asio::local::stream_protocol(), fd, ec);
  // The stream takes over fd only when assign succeeds; until then it must be closed by hand.
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "PipeClient::connect");
  }
  m_stream = std::move(stream);
  // Reading starts on the context's thread, which a posted call reaches holding a shared_ptr to
  // this client, so the client must already be owned by one.
  PipeIO::onOwnThread(*this, [this] { __Recv(); });
  if (onConnected) onConnected(shared_from_this());
}

void PipeClient::send(Buffer payload) { PipeIO::send(*this, payload); }

void PipeClient::sendFrame(PipeFrame::Frame frame) { PipeIO::handOver(*this, std::move(frame)); }

void PipeClient::dropHandlers() { PipeIO::dropHandlers(*this); }

void PipeClient::resumeReads() { PipeIO::resumeReads(*this); }

void PipeClient::clearEndHandler() { onError = nullptr; }

void PipeClient::__Recv() { PipeIO::recv(*this); }

void PipeClient::__DoRecv(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                          Buffer buffer) {
  PipeIO::doRecv(*this, error, bytesTransferred, requested, std::move(buffer));
}

void PipeClient::__Send() { PipeIO::sendNext(*this); }

void PipeClient::__DoSend(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                          PipeFrame::Frame frame) {
  PipeIO::doSend(*this, error, bytesTransferred, requested, std::move(frame));
}

void PipeClient::__OnError(const boost::system::error_code& error) {
  if (onError) onError(shared_from_this(), error);
}

// Only reports: the stream stays open and m_closed unchanged. A failed read and each failed write
// come here, so onError can run more than once.
void PipeClient::brokenPipe(const boost::system::error_code& error, bool) { __OnError(error); }

void PipeClient::giveUp(const boost::system::error_code&) {
  // Marked closed before closing and reporting, so reads and sends started from the handler stop
  // at once. The handler gets InvalidData whatever the cause passed in.
  m_closed = true;
  boost::system::error_code ignored;
  m_stream->close(ignored);
  __OnError(makePipeError(PipeError::InvalidData));
}

}  // namespace Nerith::Common
