#pragma once
// What both ends of a messaging pipe share: the frame (a 32-bit unsigned
// little-endian length, then that many payload bytes) and the Windows error
// numbers by which the transport reports its results.
#include "Common/CommonExport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Nerith::Common {

namespace PipeError {
enum : int {
  FileNotFound = 2,
  AccessDenied = 5,
  NotEnoughMemory = 8,
  InvalidData = 13,
  BrokenPipe = 109,
  PipeBusy = 231,
  OperationAborted = 995,
  Timeout = 1460,
  NetworkUnreachable = 10051,
};
}  // namespace PipeError

// Category of the numbers above, with their Windows message texts.
NR_COMMON_EXPORT const boost::system::error_category& pipeErrorCategory();
NR_COMMON_EXPORT boost::system::error_code makePipeError(int value);
// A socket-layer error as the Windows number of the same meaning (end of
// data, reset and EPIPE are 109, a cancelled operation 995, no such socket
// or no listener 2, a full backlog 231); other errors come back unchanged.
NR_COMMON_EXPORT boost::system::error_code toPipeError(const boost::system::error_code& error);

// The Unix-domain socket that stands for a pipe name ("\\.\pipe\..."):
// a file in the user's private "pipes" folder of the run-time directory,
// named after the rest of the name in lower case, or after its hash when
// that does not fit. Empty for a name without the pipe prefix.
NR_COMMON_EXPORT std::string pipeSocketPath(const std::string& pipeName);

// Tests only: how long a client's open waits for room while every instance
// of the pipe is busy (0 restores the default of one second), and a call
// made on the opening thread each time it finds them all busy, before it
// pauses (empty for none).
NR_COMMON_EXPORT void setPipeBusyWaitMsForTest(uint32_t ms);
NR_COMMON_EXPORT void setPipeBusyHookForTest(std::function<void()> hook);

namespace PipeFrame {
constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kDefaultMaxLength = 64u << 20;

// Largest payload length a reader accepts; a header announcing more ends
// the connection. Process-wide, kDefaultMaxLength until changed.
NR_COMMON_EXPORT uint32_t maxLength();
NR_COMMON_EXPORT void setMaxLength(uint32_t length);

// Memory of frames being read. A reader's buffer grows with the bytes that
// arrive, never ahead of them; the payload bytes of all frames not yet whole,
// over every connection of the process, stay within the budget: a connection
// whose next read would pass it is closed (error 8). Process-wide,
// kDefaultBufferBudget until changed.
constexpr uint64_t kDefaultBufferBudget = 64u << 20;
NR_COMMON_EXPORT uint64_t bufferBudget();
NR_COMMON_EXPORT void setBufferBudget(uint64_t bytes);
// Bytes held now, and the most held since the last reset.
NR_COMMON_EXPORT uint64_t bufferedBytes();
NR_COMMON_EXPORT uint64_t peakBufferedBytes();
NR_COMMON_EXPORT void resetPeakBufferedBytes();

// A frame begun but not whole that receives no byte for this long closes its
// connection (error 1460); connections idle between frames stay open.
// 0 waits without limit. Process-wide, kDefaultPartialFrameTimeoutMs until
// changed.
constexpr uint32_t kDefaultPartialFrameTimeoutMs = 30000;
NR_COMMON_EXPORT uint32_t partialFrameTimeoutMs();
NR_COMMON_EXPORT void setPartialFrameTimeoutMs(uint32_t ms);

inline void encodeLength(uint32_t length, unsigned char* out) {
  out[0] = static_cast<unsigned char>(length);
  out[1] = static_cast<unsigned char>(length >> 8);
  out[2] = static_cast<unsigned char>(length >> 16);
  out[3] = static_cast<unsigned char>(length >> 24);
}

// A whole frame on its way to the pipe: header and payload in one block of
// memory that is neither cleared before it is filled nor grown after;
// written bytes are consumed from the front.
class NR_COMMON_EXPORT OutFrame {
 public:
  // Bytes not yet written.
  size_t size() const { return m_end - m_begin; }
  boost::asio::const_buffer data() const { return {m_bytes.get() + m_begin, size()}; }
  void consume(size_t n) { m_begin += std::min(n, size()); }
  // Bytes of the block, written or not.
  size_t capacity() const { return m_capacity; }
  // Empties the frame and gives it room for `n` bytes, which the caller
  // fills; the room of an earlier frame is reused when large enough.
  unsigned char* reset(size_t n);

 private:
  std::unique_ptr<unsigned char[]> m_bytes;
  size_t m_capacity = 0;
  size_t m_begin = 0;
  size_t m_end = 0;
};
using Frame = std::shared_ptr<OutFrame>;

// A whole frame (header and a copy of `size` bytes at `data`), as
// PipeClient::sendFrame and PipeServer::sendFrame take it.
NR_COMMON_EXPORT Frame makeFrame(const void* data, uint32_t size);

inline uint32_t decodeLength(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}
}  // namespace PipeFrame

// Items that any thread hands to one consumer thread, taken in the order
// they came. Only the first item of a run asks its giver to post the
// taking, so a burst costs the consumer one wake-up.
template <class T>
class Handover {
 public:
  // True when the caller must post a call of take().
  bool put(T item) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pending.push_back(std::move(item));
    return claimPost();
  }
  // Adds without asking for a post; due() asks later, once for many.
  void add(T item) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pending.push_back(std::move(item));
  }
  // True when items wait and no taking is posted yet: the caller posts it.
  bool due() {
    std::lock_guard<std::mutex> hold(m_lock);
    return !m_pending.empty() && claimPost();
  }
  std::vector<T> take() {
    std::vector<T> taken;
    std::lock_guard<std::mutex> hold(m_lock);
    taken.swap(m_pending);
    m_posted = false;
    return taken;
  }

 private:
  bool claimPost() {
    if (m_posted) return false;
    m_posted = true;
    return true;
  }

  std::mutex m_lock;
  std::vector<T> m_pending;
  bool m_posted = false;
};

}  // namespace Nerith::Common
