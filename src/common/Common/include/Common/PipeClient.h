#pragma once
// The client end of one messaging pipe: opens an existing pipe by name and
// reads and writes frames on the owner's I/O context.
//
// Threading: every handler, and all reading and writing, runs on the one
// thread that runs the client's I/O context. The owner may make its calls
// (connect, send, sendFrame, dropHandlers) from that thread or from one
// other thread: work for the context is handed to it in call order, frames
// through a short-locked handover.
// Lifetime: always held by std::shared_ptr; each pending read or write holds
// a reference, so the object lives until its last operation completed.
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

class NR_COMMON_EXPORT PipeClient : public std::enable_shared_from_this<PipeClient> {
 public:
  using Buffer = std::shared_ptr<boost::asio::streambuf>;

  // After a successful open, before connect returns.
  std::function<void(std::shared_ptr<PipeClient>)> onConnected;
  // A failed open (10051), a broken pipe (109, once per failing operation),
  // or a connection this end gave up (13: a frame above the length bound,
  // or an error repeating on every attempt).
  std::function<void(std::shared_ptr<PipeClient>, boost::system::error_code)> onError;
  // One call per received frame with a payload; a new buffer holding just it.
  std::function<void(std::shared_ptr<PipeClient>, Buffer)> onMessage;
  // When set, called in place of onMessage with the payload in a vector of
  // its own, which the frame was read into: no copy on the way to the owner.
  using Payload = std::shared_ptr<std::vector<uint8_t>>;
  std::function<void(std::shared_ptr<PipeClient>, Payload)> onPayload;
  // When set, called each time the end has read what the socket held, after
  // the frames of that turn went to onMessage or onPayload: an owner that
  // hands frames on to another thread can do so once per turn.
  std::function<void(std::shared_ptr<PipeClient>)> onReadsDone;
  // When set, asked on the connection's thread before each read: false
  // pauses reading (a frame read in part waits, with no time limit) until
  // resumeReads() is called.
  std::function<bool(std::shared_ptr<PipeClient>)> mayRead;

  explicit PipeClient(boost::asio::io_context& io);
  // The same; `hold` is kept as long as the client lives.
  PipeClient(boost::asio::io_context& io, std::shared_ptr<void> hold);
  ~PipeClient();
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Opens the pipe, blocking the calling thread (a busy pipe is waited for
  // up to its servers' default time-out); the outcome arrives through
  // onConnected or onError before connect returns. Call once, before send.
  void connect(const std::string& pipeName);

  // Frames a copy of the payload's readable bytes and queues it; one frame
  // is written at a time, in the order of the calls. After a failed open
  // nothing is written.
  void send(Buffer payload);
  // Queues a whole frame (PipeFrame::makeFrame),
  // as it is: the caller no longer changes it.
  void sendFrame(PipeFrame::Frame frame);

  // Unique among the live pipe objects of the process.
  uint64_t id() const { return m_id; }

  // Empties the three handlers on the connection's own thread, so that no
  // later callback reaches the owner.
  void dropHandlers();
  // Takes up reading that mayRead paused; nothing when none is paused. Any
  // thread.
  void resumeReads();

 private:
  friend struct PipeIO;
  static constexpr const char* kRecvName = "PipeClient::__DoRecv";
  static constexpr const char* kSendName = "PipeClient::__DoSend";

  void __Recv();
  void __DoRecv(const boost::system::error_code& error, size_t bytesTransferred, size_t requested, Buffer buffer);
  void __Send();
  void __DoSend(const boost::system::error_code& error, size_t bytesTransferred, size_t requested,
                PipeFrame::Frame frame);
  void __OnError(const boost::system::error_code& error);
  void brokenPipe(const boost::system::error_code& error, bool onRead);
  void giveUp(const boost::system::error_code& error);
  void clearEndHandler();

  bool m_closed = false;
  // The frame being read while mayRead holds reading back.
  std::shared_ptr<boost::asio::streambuf> m_parked;
  uint64_t m_id;
  std::string m_pipeName;
  std::unique_ptr<boost::asio::local::stream_protocol::socket> m_stream;
  std::list<PipeFrame::Frame> m_sendQueue;
  // Frames handed over by other threads; the context's thread takes all
  // that wait at once, behind a single post.
  Handover<PipeFrame::Frame> m_handover;
  boost::asio::io_context* m_io;
  std::shared_ptr<void> m_hold;
  bool m_writing = false;
  bool m_writeBroken = false;
  int m_recvFailures = 0;
  int m_sendFailures = 0;
};

}  // namespace Nerith::Common
