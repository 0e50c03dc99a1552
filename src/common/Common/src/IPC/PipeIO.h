#pragma once
// The frame reader and writer that PipeClient and PipeServer share. Each end
// supplies brokenPipe (error 109 reached the owner's side) and giveUp (this
// end ends the connection), and the names its log lines carry.
#include "Common/Logger.h"
#include "Common/PipeTransport.h"
#include "IPC/PipeSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/streambuf.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace Nerith::Common {

namespace PipeFrame {
// Takes bytes from the budget of frames being read; false when they do not
// fit. PipeTransport.cpp.
bool reserveBuffered(uint64_t bytes);
void releaseBuffered(uint64_t bytes);
// An empty buffer, reusing the room of one that was let go.
std::shared_ptr<boost::asio::streambuf> pooledBuffer();
// A vector of `size` bytes, reusing one that was let go (its bytes are
// not cleared when it had that size before).
std::shared_ptr<std::vector<uint8_t>> pooledPayload(size_t size);
}  // namespace PipeFrame

// The frame a connection is reading, kept from frame to frame. The header
// collects in `header`; the payload in room allocated as bytes arrive, in
// steps of at most PipeIO::kReadChunk, whose size counts against the budget
// of all frames until the frame is whole or dropped. The timer ends a
// connection whose frame stalls.
struct FrameBuffer : boost::asio::streambuf {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t filled = 0;
  };

  explicit FrameBuffer(boost::asio::io_context& io) : idle(io) {}
  ~FrameBuffer() override { PipeFrame::releaseBuffered(reserved); }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  // Header or payload bytes of a frame are in.
  bool partial() const { return headerBytes != 0 || haveLength; }
  // Bytes of the frame in, header included.
  uint64_t bytesIn() const { return headerBytes + received; }

  // Ready for the next frame; what the last one held goes.
  void next() {
    PipeFrame::releaseBuffered(reserved);
    reserved = 0;
    headerBytes = 0;
    haveLength = false;
    length = 0;
    received = 0;
    message.reset();
    payload.reset();
    place = nullptr;
    chunks.clear();
  }

  unsigned char header[PipeFrame::kHeaderSize] = {};
  size_t headerBytes = 0;
  uint32_t lastLength = 0;  // payload length of the last frame delivered
  uint64_t reserved = 0;  // bytes taken from the budget: the room allocated
  bool haveLength = false;
  uint32_t length = 0;    // payload length, once the header is in
  uint64_t received = 0;  // payload bytes in
  // A payload of at most one step is read in place into the buffer handed
  // to the owner (a vector when the owner takes payloads so); a longer one
  // into chunks, joined when it is whole.
  std::shared_ptr<boost::asio::streambuf> message;
  std::shared_ptr<std::vector<uint8_t>> payload;
  char* place = nullptr;
  std::vector<Chunk> chunks;

  boost::asio::steady_timer idle;
  bool watching = false;
  std::chrono::steady_clock::time_point lastByte;
};

struct PipeIO {
  using Buffer = std::shared_ptr<boost::asio::streambuf>;
  using ErrorCode = boost::system::error_code;

  // Failures in a row, with nothing transferred between them, after which
  // an end stops retrying and ends the connection.
  static constexpr int kMaxRepeatedFailures = 3;

  static bool isBrokenPipe(const ErrorCode& error) {
    return error.category() == pipeErrorCategory() && error.value() == PipeError::BrokenPipe;
  }

  // Runs `f` on the thread of the end's own context: at once when called
  // there, else handed to it (in call order, holding the end).
  template <class T, class F>
  static void onOwnThread(T& self, F&& f) {
    if (self.m_io->get_executor().running_in_this_thread()) {
      f();
      return;
    }
    boost::asio::post(*self.m_io, [keep = self.shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
  }

  template <class T>
  static void dropHandlers(T& self) {
    onOwnThread(self, [&self] {
      self.onConnected = nullptr;
      self.onMessage = nullptr;
      self.onPayload = nullptr;
      self.onReadsDone = nullptr;
      self.mayRead = nullptr;
      self.clearEndHandler();
      resumeReads(self);
    });
  }

  template <class T>
  static bool usable(const T& self) {
    return !self.m_closed && self.m_stream && self.m_stream->is_open();
  }

  // Largest read at a time, and the step in which a frame's room grows:
  // the buffer grows by what arrived, whatever length the header announced.
  static constexpr size_t kReadChunk = 64 * 1024;
  // Reads in a row on one connection before other work gets its turn.
  static constexpr int kReadsPerTurn = 16;
  // After a frame longer than this the read area takes only the next
  // header, so that a large payload is read in place rather than copied
  // out of the read area.
  static constexpr size_t kLargeFrame = 4096;

  static FrameBuffer& frameOf(const Buffer& buffer) { return static_cast<FrameBuffer&>(*buffer); }

  // Starts reading a new frame: one asynchronous read of a header. The
  // socket is non-blocking, so that once bytes arrive the reader takes
  // what else is waiting without blocking.
  template <class T>
  static void recv(T& self) {
    if (!usable(self)) return;
    ErrorCode ignored;
    self.m_stream->non_blocking(true, ignored);
    auto buffer = std::make_shared<FrameBuffer>(*self.m_io);
    readAsync(self, std::move(buffer));
  }

  // Room for the payload's next bytes, allocated (and taken from the
  // budget) in steps of at most kReadChunk. Gives up the connection and
  // returns false when the budget is spent.
  template <class T>
  static bool makeRoom(T& self, FrameBuffer& frame, boost::asio::mutable_buffer& room) {
    const size_t missing = size_t(frame.length - frame.received);
    if (frame.length <= kReadChunk) {
      if (!frame.place) {
        if (!reserve(self, frame, frame.length)) return false;
        if (self.onPayload) {
          frame.payload = PipeFrame::pooledPayload(frame.length);
          frame.place = reinterpret_cast<char*>(frame.payload->data());
        } else {
          frame.message = PipeFrame::pooledBuffer();
          frame.place = static_cast<char*>(frame.message->prepare(frame.length).data());
        }
      }
      room = boost::asio::buffer(frame.place + frame.received, missing);
      return true;
    }
    if (frame.chunks.empty() || frame.chunks.back().filled == frame.chunks.back().size) {
      const size_t size = std::min(missing, kReadChunk);
      if (!reserve(self, frame, size)) return false;
      frame.chunks.push_back({std::unique_ptr<char[]>(new char[size]), size, 0});
    }
    FrameBuffer::Chunk& chunk = frame.chunks.back();
    room = boost::asio::buffer(chunk.bytes.get() + chunk.filled, std::min(missing, chunk.size - chunk.filled));
    return true;
  }

  template <class T>
  static bool reserve(T& self, FrameBuffer& frame, size_t size) {
    if (!PipeFrame::reserveBuffered(size)) {
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]frames being read hold " << PipeFrame::bufferedBytes() << " bytes, the budget is "
          << PipeFrame::bufferBudget() << ", closing the connection";
      self.giveUp(makePipeError(PipeError::NotEnoughMemory));
      return false;
    }
    frame.reserved += size;
    return true;
  }

  // The header is in: takes the length. False when the connection ended.
  template <class T>
  static bool takeHeader(T& self, FrameBuffer& frame) {
    const uint32_t length = PipeFrame::decodeLength(frame.header);
    if (length == 0) {
      frame.headerBytes = 0;  // nothing to deliver
      return true;
    }
    if (length > PipeFrame::maxLength()) {
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]frame length " << length << " exceeds the limit " << PipeFrame::maxLength()
          << ", closing the connection";
      self.giveUp(makePipeError(PipeError::InvalidData));
      return false;
    }
    frame.haveLength = true;
    frame.length = length;
    return true;
  }

  // `count` payload bytes were put into the frame's room. False when the
  // connection ended.
  template <class T>
  static bool advance(T& self, FrameBuffer& frame, size_t count) {
    frame.received += count;
    if (!frame.place) frame.chunks.back().filled += count;
    if (frame.received < frame.length) return true;
    deliver(self, frame);
    return usable(self);
  }

  // Copies the payload out of the frame's room; each chunk goes as soon as
  // it is copied.
  static size_t join(FrameBuffer& frame, char* out) {
    if (frame.place) {
      std::memcpy(out, frame.place, frame.length);
      return frame.length;
    }
    size_t at = 0;
    for (FrameBuffer::Chunk& chunk : frame.chunks) {
      std::memcpy(out + at, chunk.bytes.get(), chunk.filled);
      at += chunk.filled;
      chunk.bytes.reset();
    }
    return at;
  }

  // Hands the whole payload to the owner in a buffer of its own: the one
  // it was read into, else one it is joined into.
  template <class T>
  static void deliver(T& self, FrameBuffer& frame) {
    frame.lastLength = frame.length;
    if (self.onPayload) {
      auto payload = std::move(frame.payload);
      if (!payload) {
        payload = PipeFrame::pooledPayload(frame.length);
        join(frame, reinterpret_cast<char*>(payload->data()));
      }
      frame.next();
      self.onPayload(self.shared_from_this(), std::move(payload));
      return;
    }
    Buffer message;
    if (frame.message) {
      frame.message->commit(frame.length);
      message = std::move(frame.message);
    } else {
      message = PipeFrame::pooledBuffer();
      message->commit(join(frame, static_cast<char*>(message->prepare(frame.length).data())));
    }
    frame.next();
    if (self.onMessage) self.onMessage(self.shared_from_this(), message);
  }

  // Takes `count` bytes read into the read area: the rest of the frame
  // being read and any frames behind it. False when the connection ended.
  template <class T>
  static bool consume(T& self, FrameBuffer& frame, const char* data, size_t count) {
    while (count != 0) {
      if (!frame.haveLength) {
        const size_t take = std::min(PipeFrame::kHeaderSize - frame.headerBytes, count);
        std::memcpy(frame.header + frame.headerBytes, data, take);
        frame.headerBytes += take;
        data += take;
        count -= take;
        if (frame.headerBytes < PipeFrame::kHeaderSize) return true;
        if (!takeHeader(self, frame)) return false;
        continue;
      }
      boost::asio::mutable_buffer room;
      if (!makeRoom(self, frame, room)) return false;
      const size_t take = std::min(room.size(), count);
      std::memcpy(room.data(), data, take);
      data += take;
      count -= take;
      if (!advance(self, frame, take)) return false;
    }
    return true;
  }

  // The thread's read area; a nested reader (a handler that reads) gets one
  // of its own.
  struct ReadArea {
    ReadArea() {
      thread_local std::unique_ptr<char[]> area;
      thread_local bool busy = false;
      if (busy) {
        own.reset(new char[kReadChunk]);
        bytes = own.get();
        return;
      }
      if (!area) area.reset(new char[kReadChunk]);
      bytes = area.get();
      busyFlag = &busy;
      busy = true;
    }
    ~ReadArea() {
      if (busyFlag) *busyFlag = false;
    }
    ReadArea(const ReadArea&) = delete;
    ReadArea& operator=(const ReadArea&) = delete;
    char* bytes = nullptr;
    bool* busyFlag = nullptr;
    std::unique_ptr<char[]> own;
  };

  // Tells the owner, on every way out of a read turn, that the turn ended.
  template <class T>
  struct TurnEnd {
    T& self;
    ~TurnEnd() {
      if (self.onReadsDone) self.onReadsDone(self.shared_from_this());
    }
  };

  // Whether the owner lets the connection read on; when not, the frame
  // being read waits with the end, its time limit suspended.
  template <class T>
  static bool mayReadOn(T& self, Buffer& buffer) {
    if (!self.mayRead || self.mayRead(self.shared_from_this())) return true;
    FrameBuffer& frame = frameOf(buffer);
    if (frame.watching) {
      frame.watching = false;
      frame.idle.cancel();
    }
    self.m_parked = std::move(buffer);
    return false;
  }

  template <class T>
  static void resumeReads(T& self) {
    onOwnThread(self, [&self] {
      if (!self.m_parked) return;
      Buffer buffer = std::move(self.m_parked);
      if (!usable(self)) return;
      frameOf(buffer).lastByte = std::chrono::steady_clock::now();
      readAsync(self, std::move(buffer));
    });
  }

  // Bytes arrived: takes what else the socket holds, then waits for more.
  // Each read scatters into the rest of the frame's room and the read
  // area, which takes the frames behind it, many per read.
  template <class T>
  static void readMore(T& self, Buffer buffer) {
    FrameBuffer& frame = frameOf(buffer);
    TurnEnd<T> turnEnd{self};
    {
      ReadArea area;
      for (int i = 0; i < kReadsPerTurn; ++i) {
        if (!usable(self) || !mayReadOn(self, buffer)) return;
        std::array<boost::asio::mutable_buffer, 2> target;
        if (frame.haveLength && !makeRoom(self, frame, target[0])) return;
        const size_t areaSize = frame.lastLength > kLargeFrame ? PipeFrame::kHeaderSize : kReadChunk;
        target[1] = boost::asio::buffer(area.bytes, areaSize);
        const size_t direct = target[0].size();
        ErrorCode error;
        const size_t got = self.m_stream->read_some(target, error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) break;
        if (error) {
          failRead(self, error, std::move(buffer));
          return;
        }
        self.m_recvFailures = 0;
        frame.lastByte = std::chrono::steady_clock::now();
        const size_t inRoom = std::min(got, direct);
        if (inRoom != 0 && !advance(self, frame, inRoom)) return;
        if (got > inRoom && !consume(self, frame, area.bytes, got - inRoom)) return;
        if (got < direct + areaSize) break;  // nothing more waiting
      }
    }
    if (!usable(self)) return;
    readAsync(self, std::move(buffer));
  }

  // One asynchronous read of what the frame needs next: its header, or
  // payload into its room.
  template <class T>
  static void readAsync(T& self, Buffer buffer) {
    if (!mayReadOn(self, buffer)) return;
    FrameBuffer& frame = frameOf(buffer);
    watchPartialFrame(self, buffer);
    boost::asio::mutable_buffer target;
    if (frame.haveLength) {
      if (!makeRoom(self, frame, target)) return;
    } else {
      target = boost::asio::buffer(frame.header + frame.headerBytes, PipeFrame::kHeaderSize - frame.headerBytes);
    }
    const size_t count = target.size();
    auto keep = self.shared_from_this();
    self.m_stream->async_read_some(target, [keep, buffer, count](const ErrorCode& error, size_t transferred) {
      keep->__DoRecv(error, transferred, count, buffer);
    });
  }

  // Keeps the wait that ends a connection whose frame stops arriving
  // while a frame is partial. The timer is set once and, when it fires,
  // set again from the last byte that arrived.
  template <class T>
  static void watchPartialFrame(T& self, const Buffer& buffer) {
    FrameBuffer& frame = frameOf(buffer);
    if (!frame.partial()) {
      if (frame.watching) {
        frame.watching = false;
        frame.idle.cancel();
      }
      return;
    }
    if (frame.watching) return;
    const uint32_t ms = PipeFrame::partialFrameTimeoutMs();
    if (ms == 0) return;
    armWatch(self, std::static_pointer_cast<FrameBuffer>(buffer), frame.lastByte + std::chrono::milliseconds(ms));
  }

  template <class T>
  static void armWatch(T& self, const std::shared_ptr<FrameBuffer>& frame, std::chrono::steady_clock::time_point at) {
    frame->watching = true;
    frame->idle.expires_at(at);
    std::weak_ptr<T> weakOwner = self.weak_from_this();
    std::weak_ptr<FrameBuffer> weakFrame = frame;
    frame->idle.async_wait([weakOwner, weakFrame](const ErrorCode& error) {
      if (error) return;  // cancelled: the frame is whole or gone
      auto frame = weakFrame.lock();
      auto owner = weakOwner.lock();
      if (!frame || !owner) return;
      frame->watching = false;
      if (!usable(*owner) || !frame->partial()) return;
      const uint32_t ms = PipeFrame::partialFrameTimeoutMs();
      if (ms == 0) return;
      const auto deadline = frame->lastByte + std::chrono::milliseconds(ms);
      if (std::chrono::steady_clock::now() < deadline) {
        armWatch(*owner, frame, deadline);
        return;
      }
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << owner->m_id << "]no byte of a partial frame for " << ms << " ms, closing the connection";
      owner->giveUp(makePipeError(PipeError::Timeout));
    });
  }

  // A read failed: the frame read so far is lost.
  template <class T>
  static void failRead(T& self, const ErrorCode& rawError, Buffer buffer) {
    const ErrorCode error = toPipeError(rawError);
    const FrameBuffer& frame = frameOf(buffer);
    const uint64_t remaining =
        frame.haveLength ? frame.length - frame.received : PipeFrame::kHeaderSize - frame.headerBytes;
    Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
        << "[" << self.m_id << "]remaining " << remaining << ", received " << frame.bytesIn()
        << ", error code:" << error.value() << ":" << error.message();
    buffer.reset();
    if (isBrokenPipe(error)) {
      self.brokenPipe(error, true);
      return;
    }
    if (!usable(self)) return;
    if (++self.m_recvFailures >= kMaxRepeatedFailures) {
      self.giveUp(error);
      return;
    }
    self.__Recv();
  }

  template <class T>
  static void doRecv(T& self, const ErrorCode& error, size_t transferred, size_t, Buffer buffer) {
    if (error) {
      failRead(self, error, std::move(buffer));
      return;
    }
    self.m_recvFailures = 0;
    FrameBuffer& frame = frameOf(buffer);
    frame.lastByte = std::chrono::steady_clock::now();
    if (!frame.haveLength) {
      frame.headerBytes += transferred;
      if (frame.headerBytes == PipeFrame::kHeaderSize && !takeHeader(self, frame)) return;
    } else if (!advance(self, frame, transferred)) {
      return;
    }
    readMore(self, std::move(buffer));
  }

  template <class T>
  static void send(T& self, const Buffer& payload) {
    const size_t size = payload ? payload->size() : 0;
    if (size > UINT32_MAX) {
      // The length field cannot say it: the frame would corrupt the stream.
      Logger(__FILE__, __LINE__, T::kSendName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]payload of " << size << " bytes does not fit a frame, dropped";
      return;
    }
    // Framed on the caller's thread: the caller may reuse its buffer at once.
    self.sendFrame(PipeFrame::makeFrame(size != 0 ? payload->data().data() : nullptr, static_cast<uint32_t>(size)));
  }

  template <class T>
  static void queue(T& self, PipeFrame::Frame frame) {
    self.m_sendQueue.push_back(std::move(frame));
    self.__Send();
  }

  // Queues a frame from any thread, in call order. From another thread the
  // frame waits in the handover; only the first of a run posts, so a burst
  // of frames costs the end's thread one wake-up.
  template <class T>
  static void handOver(T& self, PipeFrame::Frame frame) {
    if (self.m_io->get_executor().running_in_this_thread()) {
      takeHandedOver(self);  // frames handed over earlier go first
      queue(self, std::move(frame));
      return;
    }
    if (!self.m_handover.put(std::move(frame))) return;
    boost::asio::post(*self.m_io, [keep = self.shared_from_this()] {
      takeHandedOver(*keep);
      keep->__Send();
    });
  }

  template <class T>
  static void takeHandedOver(T& self) {
    for (PipeFrame::Frame& frame : self.m_handover.take()) self.m_sendQueue.push_back(std::move(frame));
  }

  // Most frames gathered into one write.
  static constexpr size_t kMaxGathered = 64;
  // A gathered write this large means the writer runs ahead of the reader:
  // the socket gets a larger send buffer. A request and its reply never
  // get here, so opening a connection costs no more.
  static constexpr size_t kGrowSendBufferAt = 128 * 1024;

  // One write in flight at a time, holding the queued frames (up to
  // kMaxGathered); the next one starts from the completion.
  template <class T>
  static void sendNext(T& self) {
    if (self.m_writing || self.m_sendQueue.empty() || !usable(self)) return;
    self.m_writing = true;
    if (self.m_writeBroken) {
      // The socket already refused a write: later frames fail the same way
      // without waiting for an event that will not come.
      PipeFrame::Frame frame = std::move(self.m_sendQueue.front());
      self.m_sendQueue.pop_front();
      const size_t count = frame->size();
      auto keep = self.shared_from_this();
      boost::asio::post(*self.m_io, [keep, frame, count] {
        keep->__DoSend(makePipeError(PipeError::BrokenPipe), 0, count, frame);
      });
      return;
    }
    auto batch = std::make_shared<std::vector<PipeFrame::Frame>>();
    batch->reserve(std::min(self.m_sendQueue.size(), kMaxGathered));
    while (!self.m_sendQueue.empty() && batch->size() < kMaxGathered) {
      batch->push_back(std::move(self.m_sendQueue.front()));
      self.m_sendQueue.pop_front();
    }
    writeBatch(self, std::move(batch));
  }

  template <class T>
  static void writeBatch(T& self, std::shared_ptr<std::vector<PipeFrame::Frame>> batch) {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(batch->size());
    size_t bytes = 0;
    for (const PipeFrame::Frame& frame : *batch) {
      buffers.push_back(frame->data());
      bytes += frame->size();
    }
    if (bytes >= kGrowSendBufferAt) PipeSocket::growSendBuffer(self.m_stream->native_handle());
    auto keep = self.shared_from_this();
    // No cap per system call (asio's default is 64 KiB): a large frame goes
    // in as few writes as the socket takes.
    auto whole = [](const ErrorCode& error, size_t) -> size_t {
      return error ? 0 : std::numeric_limits<size_t>::max();
    };
    boost::asio::async_write(*self.m_stream, buffers, whole, [keep, batch](const ErrorCode& error, size_t transferred) {
      doSendBatch(*keep, error, transferred, batch);
    });
  }

  // Completion of a gathered write: the frames written go; on a failure the
  // frame it stopped in fails as a single write would, and the frames after
  // it go back to the front of the queue.
  template <class T>
  static void doSendBatch(T& self, const ErrorCode& error, size_t transferred,
                          std::shared_ptr<std::vector<PipeFrame::Frame>> batch) {
    const bool wroteSome = transferred != 0;
    size_t i = 0;
    for (; i < batch->size(); ++i) {
      PipeFrame::Frame& frame = (*batch)[i];
      const size_t size = frame->size();
      if (transferred < size) break;
      transferred -= size;
      frame.reset();
    }
    if (!error || i == batch->size()) {
      self.m_sendFailures = 0;
      self.m_writing = false;
      batch.reset();
      self.__Send();
      return;
    }
    PipeFrame::Frame failed = std::move((*batch)[i]);
    failed->consume(transferred);
    if (wroteSome) self.m_sendFailures = 0;
    for (size_t j = batch->size(); j > i + 1; --j) self.m_sendQueue.push_front(std::move((*batch)[j - 1]));
    batch.reset();
    const size_t remaining = failed->size();
    doSend(self, error, 0, remaining, std::move(failed));
  }

  template <class T>
  static void writeFrom(T& self, PipeFrame::Frame frame) {
    const size_t count = frame->size();
    auto keep = self.shared_from_this();
    self.m_stream->async_write_some(frame->data(), [keep, frame, count](const ErrorCode& error, size_t transferred) {
      keep->__DoSend(error, transferred, count, frame);
    });
  }

  template <class T>
  static void doSend(T& self, const ErrorCode& rawError, size_t transferred, size_t requested,
                     PipeFrame::Frame frame) {
    if (rawError) {
      const ErrorCode error = toPipeError(rawError);
      Logger(__FILE__, __LINE__, T::kSendName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]remaining " << requested << ", error code:" << error.value() << ":"
          << error.message();
      self.m_writing = false;
      frame.reset();
      if (isBrokenPipe(error)) {
        self.m_writeBroken = true;
        self.brokenPipe(error, false);
      } else if (usable(self) && ++self.m_sendFailures >= kMaxRepeatedFailures) {
        self.giveUp(error);
        return;
      }
      self.__Send();
      return;
    }
    self.m_sendFailures = 0;
    frame->consume(transferred);
    if (transferred < requested) {
      writeFrom(self, std::move(frame));
      return;
    }
    self.m_writing = false;
    frame.reset();
    self.__Send();
  }
};

}  // namespace Nerith::Common
