#pragma once
// The frame reader and writer that PipeClient and PipeServer share. Each end
// supplies brokenPipe (error 109 reached the owner's side) and giveUp (this
// end ends the connection), and the names its log lines carry.
#include "Common/Logger.h"
#include "Common/PipeTransport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/streambuf.hpp>

#include <algorithm>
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
}  // namespace PipeFrame

// One frame being read. The header collects in the stream buffer; the
// payload in chunks allocated as bytes arrive, whose size counts against the
// budget of all frames while the buffer lives. The timer ends a connection
// whose frame stalls.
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

  uint64_t reserved = 0;  // bytes taken from the budget: the chunks' sizes
  bool haveLength = false;
  uint32_t length = 0;    // payload length, once the header is in
  uint64_t received = 0;  // payload bytes in the chunks
  std::vector<Chunk> chunks;
  boost::asio::steady_timer idle;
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

  template <class T>
  static bool usable(const T& self) {
    return !self.m_closed && self.m_stream && self.m_stream->is_open();
  }

  // Largest read of payload bytes at a time: the buffer grows by what
  // arrived, whatever length the header announced.
  static constexpr size_t kReadChunk = 64 * 1024;

  template <class T>
  static void recv(T& self) {
    if (!usable(self)) return;
    readInto(self, std::make_shared<FrameBuffer>(self.m_io), PipeFrame::kHeaderSize);
  }

  static FrameBuffer& frameOf(const Buffer& buffer) { return static_cast<FrameBuffer&>(*buffer); }

  // Reads up to `count` more bytes of the frame in `buffer`.
  template <class T>
  static void readInto(T& self, Buffer buffer, size_t count) {
    FrameBuffer& frame = frameOf(buffer);
    boost::asio::mutable_buffer target;
    if (!frame.haveLength) {
      target = buffer->prepare(count);
    } else {
      if (frame.chunks.empty() || frame.chunks.back().filled == frame.chunks.back().size) {
        const size_t size = std::min(count, kReadChunk);
        if (!PipeFrame::reserveBuffered(size)) {
          Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
              << "[" << self.m_id << "]frames being read hold " << PipeFrame::bufferedBytes()
              << " bytes, the budget is " << PipeFrame::bufferBudget() << ", closing the connection";
          buffer.reset();
          self.giveUp(makePipeError(PipeError::NotEnoughMemory));
          return;
        }
        frame.reserved += size;
        frame.chunks.push_back({std::unique_ptr<char[]>(new char[size]), size, 0});
      }
      FrameBuffer::Chunk& chunk = frame.chunks.back();
      count = std::min(count, chunk.size - chunk.filled);
      target = boost::asio::buffer(chunk.bytes.get() + chunk.filled, count);
    }
    auto keep = self.shared_from_this();
    self.m_stream->async_read_some(target, [keep, buffer, count](const ErrorCode& error, size_t transferred) {
      keep->__DoRecv(error, transferred, count, buffer);
    });
  }

  // Bytes still missing from the frame in `buffer` when a read of
  // `requested` bytes failed.
  static size_t remainingOf(const Buffer::element_type& buffer, size_t requested) {
    const auto& frame = static_cast<const FrameBuffer&>(buffer);
    if (!frame.haveLength) return requested;
    return size_t(frame.length - frame.received);
  }

  // (Re)starts the wait that ends a connection whose frame stops arriving.
  template <class T>
  static void watchPartialFrame(T& self, FrameBuffer& frame) {
    const uint32_t ms = PipeFrame::partialFrameTimeoutMs();
    if (ms == 0) return;
    frame.idle.expires_after(std::chrono::milliseconds(ms));
    std::weak_ptr<T> weak = self.weak_from_this();
    frame.idle.async_wait([weak, ms](const ErrorCode& error) {
      if (error) return;  // cancelled: the frame is whole or gone
      auto owner = weak.lock();
      if (!owner || !usable(*owner)) return;
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << owner->m_id << "]no byte of a partial frame for " << ms << " ms, closing the connection";
      owner->giveUp(makePipeError(PipeError::Timeout));
    });
  }

  template <class T>
  static void doRecv(T& self, const ErrorCode& rawError, size_t transferred, size_t requested, Buffer buffer) {
    if (rawError) {
      const ErrorCode error = toPipeError(rawError);
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]remaining " << remainingOf(*buffer, requested) << ", received " << buffer->size() + frameOf(buffer).received
          << ", error code:" << error.value() << ":" << error.message();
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
      return;
    }
    self.m_recvFailures = 0;
    FrameBuffer& frame = frameOf(buffer);
    if (!frame.haveLength) {
      buffer->commit(transferred);
      const size_t size = buffer->size();
      if (size < PipeFrame::kHeaderSize) {
        watchPartialFrame(self, frame);
        readInto(self, std::move(buffer), PipeFrame::kHeaderSize - size);
        return;
      }
      const uint32_t length = PipeFrame::decodeLength(static_cast<const unsigned char*>(buffer->data().data()));
      if (length == 0) {
        self.__Recv();
        return;
      }
      if (length > PipeFrame::maxLength()) {
        Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
            << "[" << self.m_id << "]frame length " << length << " exceeds the limit " << PipeFrame::maxLength()
            << ", closing the connection";
        self.giveUp(makePipeError(PipeError::InvalidData));
        return;
      }
      frame.haveLength = true;
      frame.length = length;
    } else {
      frame.chunks.back().filled += transferred;
      frame.received += transferred;
    }
    if (frame.received < frame.length) {
      watchPartialFrame(self, frame);
      readInto(self, std::move(buffer), size_t(frame.length - frame.received));
      return;
    }
    frame.idle.cancel();
    // The whole payload in one buffer for the owner; each chunk goes as soon
    // as it is copied.
    auto message = std::make_shared<boost::asio::streambuf>();
    auto out = message->prepare(frame.length);
    size_t at = 0;
    for (FrameBuffer::Chunk& chunk : frame.chunks) {
      std::memcpy(static_cast<char*>(out.data()) + at, chunk.bytes.get(), chunk.filled);
      at += chunk.filled;
      chunk.bytes.reset();
    }
    message->commit(at);
    buffer.reset();
    if (self.onMessage) self.onMessage(self.shared_from_this(), message);
    self.__Recv();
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
    auto frame = std::make_shared<boost::asio::streambuf>();
    auto out = frame->prepare(PipeFrame::kHeaderSize + size);
    PipeFrame::encodeLength(static_cast<uint32_t>(size), static_cast<unsigned char*>(out.data()));
    if (size != 0) boost::asio::buffer_copy(out + PipeFrame::kHeaderSize, payload->data());
    frame->commit(PipeFrame::kHeaderSize + size);
    self.m_sendQueue.push_back(std::move(frame));
    self.__Send();
  }

  // Most frames gathered into one write.
  static constexpr size_t kMaxGathered = 64;

  // One write in flight at a time, holding the queued frames (up to
  // kMaxGathered); the next one starts from the completion.
  template <class T>
  static void sendNext(T& self) {
    if (self.m_writing || self.m_sendQueue.empty() || !usable(self)) return;
    self.m_writing = true;
    if (self.m_writeBroken) {
      // The socket already refused a write: later frames fail the same way
      // without waiting for an event that will not come.
      Buffer frame = std::move(self.m_sendQueue.front());
      self.m_sendQueue.pop_front();
      const size_t count = frame->size();
      auto keep = self.shared_from_this();
      boost::asio::post(self.m_io, [keep, frame, count] {
        keep->__DoSend(makePipeError(PipeError::BrokenPipe), 0, count, frame);
      });
      return;
    }
    auto batch = std::make_shared<std::vector<Buffer>>();
    batch->reserve(std::min(self.m_sendQueue.size(), kMaxGathered));
    while (!self.m_sendQueue.empty() && batch->size() < kMaxGathered) {
      batch->push_back(std::move(self.m_sendQueue.front()));
      self.m_sendQueue.pop_front();
    }
    writeBatch(self, std::move(batch));
  }

  template <class T>
  static void writeBatch(T& self, std::shared_ptr<std::vector<Buffer>> batch) {
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(batch->size());
    for (const Buffer& frame : *batch) buffers.push_back(frame->data());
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
  static void doSendBatch(T& self, const ErrorCode& error, size_t transferred, std::shared_ptr<std::vector<Buffer>> batch) {
    const bool wroteSome = transferred != 0;
    size_t i = 0;
    for (; i < batch->size(); ++i) {
      Buffer& frame = (*batch)[i];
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
    Buffer failed = std::move((*batch)[i]);
    failed->consume(transferred);
    if (wroteSome) self.m_sendFailures = 0;
    for (size_t j = batch->size(); j > i + 1; --j) self.m_sendQueue.push_front(std::move((*batch)[j - 1]));
    batch.reset();
    const size_t remaining = failed->size();
    doSend(self, error, 0, remaining, std::move(failed));
  }

  template <class T>
  static void writeFrom(T& self, Buffer frame) {
    const size_t count = frame->size();
    auto keep = self.shared_from_this();
    self.m_stream->async_write_some(frame->data(), [keep, frame, count](const ErrorCode& error, size_t transferred) {
      keep->__DoSend(error, transferred, count, frame);
    });
  }

  template <class T>
  static void doSend(T& self, const ErrorCode& rawError, size_t transferred, size_t requested, Buffer frame) {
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
