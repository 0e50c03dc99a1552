#pragma once
// The frame reader and writer that PipeClient and PipeServer share. Each end
// supplies brokenPipe (error 109 reached the owner's side) and giveUp (this
// end ends the connection), and the names its log lines carry.
#include "Common/Logger.h"
#include "Common/PipeTransport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstdint>
#include <memory>

namespace Nerith::Common {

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

  template <class T>
  static void recv(T& self) {
    if (!usable(self)) return;
    readInto(self, std::make_shared<boost::asio::streambuf>(), PipeFrame::kHeaderSize);
  }

  template <class T>
  static void readInto(T& self, Buffer buffer, size_t count) {
    auto target = buffer->prepare(count);
    auto keep = self.shared_from_this();
    self.m_stream->async_read_some(target, [keep, buffer, count](const ErrorCode& error, size_t transferred) {
      keep->__DoRecv(error, transferred, count, buffer);
    });
  }

  template <class T>
  static void doRecv(T& self, const ErrorCode& rawError, size_t transferred, size_t requested, Buffer buffer) {
    if (rawError) {
      const ErrorCode error = toPipeError(rawError);
      Logger(__FILE__, __LINE__, T::kRecvName, LogLevel::ERROR).Stream()
          << "[" << self.m_id << "]remaining " << requested << ", received " << buffer->size()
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
    buffer->commit(transferred);
    if (transferred < requested) {
      readInto(self, std::move(buffer), requested - transferred);
      return;
    }
    const size_t size = buffer->size();
    if (size == PipeFrame::kHeaderSize) {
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
      readInto(self, std::move(buffer), length);
      return;
    }
    const size_t length = size - PipeFrame::kHeaderSize;
    auto message = std::make_shared<boost::asio::streambuf>();
    message->commit(boost::asio::buffer_copy(message->prepare(length), buffer->data() + PipeFrame::kHeaderSize));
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

  // One frame in flight at a time: the next one starts from the completion.
  template <class T>
  static void sendNext(T& self) {
    if (self.m_writing || self.m_sendQueue.empty() || !usable(self)) return;
    Buffer frame = std::move(self.m_sendQueue.front());
    self.m_sendQueue.pop_front();
    self.m_writing = true;
    if (self.m_writeBroken) {
      // The socket already refused a write: later frames fail the same way
      // without waiting for an event that will not come.
      const size_t count = frame->size();
      auto keep = self.shared_from_this();
      boost::asio::post(self.m_io, [keep, frame, count] {
        keep->__DoSend(makePipeError(PipeError::BrokenPipe), 0, count, frame);
      });
      return;
    }
    writeFrom(self, std::move(frame));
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
