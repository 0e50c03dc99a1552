#pragma once
// One server instance of a messaging pipe: one client connects to it, then
// frames are read and written on the owner's I/O context. All instances of
// a pipe name in a process share one listening socket; only peers running
// as the same user are accepted.
//
// Threading and lifetime as for PipeClient. An instance waits for its
// client on the context it was made on; once connected it may be moved to
// another context, which then does all of its reading and writing, while
// start, send, sendFrame and dropHandlers may still be called from the
// first context's thread.
#include "Common/CommonExport.h"
#include "Common/PipeTransport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Nerith::Common {

struct PipeIO;
namespace PipeSocket {
class Listener;
}

class NR_COMMON_EXPORT PipeServer : public std::enable_shared_from_this<PipeServer> {
 public:
  using Buffer = std::shared_ptr<boost::asio::streambuf>;

  // From start, before the first read.
  std::function<void(std::shared_ptr<PipeServer>)> onConnected;
  // The connection ended (once per operation that failed with it).
  std::function<void(std::shared_ptr<PipeServer>)> onDisconnected;
  std::function<void(std::shared_ptr<PipeServer>, Buffer)> onMessage;
  // When set, called in place of onMessage with the payload in a vector of
  // its own, which the frame was read into: no copy on the way to the owner.
  using Payload = std::shared_ptr<std::vector<uint8_t>>;
  std::function<void(std::shared_ptr<PipeServer>, Payload)> onPayload;
  // When set, called each time the end has read what the socket held, after
  // the frames of that turn went to onMessage or onPayload: an owner that
  // hands frames on to another thread can do so once per turn.
  std::function<void(std::shared_ptr<PipeServer>)> onReadsDone;
  // When set, asked on the connection's thread before each read: false
  // pauses reading (a frame read in part waits, with no time limit) until
  // resumeReads() is called.
  std::function<bool(std::shared_ptr<PipeServer>)> mayRead;

  // A new instance of the named pipe, ready for a client. Throws
  // boost::system::system_error when the pipe cannot be served here.
  PipeServer(boost::asio::io_context& io, const std::string& pipeName);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Waits for one client on this instance; the handler runs on the I/O
  // thread with no error once a client of this user is connected, or with
  // the error (5 for a peer of another user, 995 when cancelled). At most
  // one wait per instance.
  void asyncWaitForClient(std::function<void(const boost::system::error_code&)> handler);

  // The connected socket's descriptor; -1 before a client connected.
  int nativeHandle() const;

  // After a successful wait and before start: from now on the connection
  // reads and writes on `io`; `hold` is kept as long as the instance lives.
  void moveTo(boost::asio::io_context& io, std::shared_ptr<void> hold);

  // After a successful wait: calls onConnected, then starts reading.
  void start();

  void send(Buffer payload);
  // Queues a whole frame (PipeFrame::makeFrame),
  // as it is: the caller no longer changes it.
  void sendFrame(PipeFrame::Frame frame);
  uint64_t id() const { return m_id; }

  // Empties the three handlers on the connection's own thread, so that no
  // later callback reaches the owner.
  void dropHandlers();
  // Takes up reading that mayRead paused; nothing when none is paused. Any
  // thread.
  void resumeReads();

 private:
  friend struct PipeIO;
  static constexpr const char* kRecvName = "PipeServer::__DoRecv";
  static constexpr const char* kSendName = "PipeServer::__DoSend";

  void __Recv();
  void __DoRecv(const boost::system::error_code& error, size_t bytesTransferred, size_t requested, Buffer buffer);
  void __Send();
  void __DoSend(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                PipeFrame::Frame frame);
  void __Close();
  void brokenPipe(const boost::system::error_code& error, bool onRead);
  void giveUp(const boost::system::error_code& error);
  void clearEndHandler();

  bool m_closed = false;
  // The frame being read while mayRead holds reading back.
  std::shared_ptr<boost::asio::streambuf> m_parked;
  uint64_t m_id;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> m_stream;
  std::list<PipeFrame::Frame> m_sendQueue;
  // Frames handed over by other threads; the context's thread takes all
  // that wait at once, behind a single post.
  Handover<PipeFrame::Frame> m_handover;
  boost::asio::io_context* m_io;
  std::shared_ptr<PipeSocket::Listener> m_listener;
  std::shared_ptr<void> m_hold;
  bool m_writing = false;
  bool m_writeBroken = false;
  int m_recvFailures = 0;
  int m_sendFailures = 0;
};

}  // namespace Nerith::Common
