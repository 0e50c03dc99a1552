#include "Common/PipeTransport.h"

#include <boost/asio/error.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

namespace Nerith::Common {
namespace {

class PipeErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int value) const override {
    switch (value) {
      case 0:
        return "The operation completed successfully.";
      case PipeError::FileNotFound:
        return "The system cannot find the file specified.";
      case PipeError::AccessDenied:
        return "Access is denied.";
      case PipeError::NotEnoughMemory:
        return "Not enough memory resources are available to process this command.";
      case PipeError::InvalidData:
        return "The data is invalid.";
      case PipeError::BrokenPipe:
        return "The pipe has been ended.";
      case PipeError::PipeBusy:
        return "All pipe instances are busy.";
      case PipeError::OperationAborted:
        return "The I/O operation has been aborted because of either a thread exit or an application request.";
      case PipeError::Timeout:
        return "This operation returned because the timeout period expired.";
      case PipeError::NetworkUnreachable:
        return "A socket operation was attempted to an unreachable network.";
      default:
        return "Unknown error " + std::to_string(value);
    }
  }
};

std::atomic<uint32_t> g_maxLength{PipeFrame::kDefaultMaxLength};
std::atomic<uint64_t> g_budget{PipeFrame::kDefaultBufferBudget};
std::atomic<uint64_t> g_buffered{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint32_t> g_partialTimeoutMs{PipeFrame::kDefaultPartialFrameTimeoutMs};

}  // namespace

const boost::system::error_category& pipeErrorCategory() {
  static const PipeErrorCategory category;
  return category;
}

boost::system::error_code makePipeError(int value) { return {value, pipeErrorCategory()}; }

boost::system::error_code toPipeError(const boost::system::error_code& error) {
  if (!error || error.category() == pipeErrorCategory()) return error;
  if (error == boost::asio::error::eof) return makePipeError(PipeError::BrokenPipe);
  if (error == boost::asio::error::operation_aborted) return makePipeError(PipeError::OperationAborted);
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      case EPIPE:
      case ECONNRESET:
      case ENOTCONN:
        return makePipeError(PipeError::BrokenPipe);
      case ENOENT:
      case ECONNREFUSED:
        return makePipeError(PipeError::FileNotFound);
      case EACCES:
      case EPERM:
        return makePipeError(PipeError::AccessDenied);
      case EAGAIN:
        return makePipeError(PipeError::PipeBusy);
      default:
        break;
    }
  }
  return error;
}

namespace PipeFrame {
uint32_t maxLength() { return g_maxLength.load(std::memory_order_relaxed); }
void setMaxLength(uint32_t length) { g_maxLength.store(length, std::memory_order_relaxed); }

uint64_t bufferBudget() { return g_budget.load(); }
void setBufferBudget(uint64_t bytes) { g_budget.store(bytes); }
uint64_t bufferedBytes() { return g_buffered.load(); }
uint64_t peakBufferedBytes() { return g_peak.load(); }
void resetPeakBufferedBytes() { g_peak.store(g_buffered.load()); }
uint32_t partialFrameTimeoutMs() { return g_partialTimeoutMs.load(); }
void setPartialFrameTimeoutMs(uint32_t ms) { g_partialTimeoutMs.store(ms); }

bool reserveBuffered(uint64_t bytes) {
  uint64_t held = g_buffered.load();
  do {
    if (bytes > g_budget.load() || held > g_budget.load() - bytes) return false;
  } while (!g_buffered.compare_exchange_weak(held, held + bytes));
  uint64_t peak = g_peak.load();
  while (held + bytes > peak && !g_peak.compare_exchange_weak(peak, held + bytes)) {
  }
  return true;
}

void releaseBuffered(uint64_t bytes) { g_buffered.fetch_sub(bytes); }
namespace {

// Buffers of frames written or delivered, and payload vectors handed to
// owners, kept for the next ones: a buffer that is reused keeps its room (a
// vector its size), so a frame of the same size neither allocates nor clears
// memory again. Bounded in count and in room; pools that share a count of
// room kept stay within it together.
template <class T>
class Pool {
 public:
  static constexpr size_t kMaxRoom = 256 * 1024;  // of one kept
  static constexpr size_t kMaxKept = 4u << 20;     // of all kept

  explicit Pool(std::atomic<size_t>& kept) : m_kept(kept) {}

  std::unique_ptr<T> take() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_free.empty()) {
        std::unique_ptr<T> item = std::move(m_free.back());
        m_free.pop_back();
        m_kept.fetch_sub(item->capacity());
        return item;
      }
    }
    return std::make_unique<T>();
  }

  void give(T* raw) {
    std::unique_ptr<T> owned(raw);
    const size_t room = raw->capacity();
    if (room > kMaxRoom) return;
    size_t kept = m_kept.load();
    do {
      if (kept + room > kMaxKept) return;
    } while (!m_kept.compare_exchange_weak(kept, kept + room));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free.push_back(std::move(owned));
  }

 private:
  std::mutex m_mutex;
  std::vector<std::unique_ptr<T>> m_free;
  std::atomic<size_t>& m_kept;
};

// A frame to write: a stream buffer whose readable bytes are a block of its
// own, filled without clearing it first. Only size(), data() and consume()
// are used on it; it takes no further bytes.
class OutFrame : public boost::asio::streambuf {
 public:
  size_t capacity() const { return m_room; }

  void fill(const void* data, uint32_t size) {
    const size_t length = kHeaderSize + size_t(size);
    if (m_room < length) {
      m_bytes.reset(new char[length]);
      m_room = length;
    }
    char* bytes = m_bytes.get();
    encodeLength(size, reinterpret_cast<unsigned char*>(bytes));
    if (size != 0) std::memcpy(bytes + kHeaderSize, data, size);
    setg(bytes, bytes, bytes + length);
    setp(bytes + length, bytes + length);
  }

 protected:
  int_type underflow() override {
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  std::unique_ptr<char[]> m_bytes;
  size_t m_room = 0;
};

// Stream buffers, read or written, share one count; payload vectors have
// their own.
std::atomic<size_t> g_buffersKept{0};
std::atomic<size_t> g_payloadsKept{0};

Pool<boost::asio::streambuf>& bufferPool() {
  static auto* pool = new Pool<boost::asio::streambuf>(g_buffersKept);  // outlives every buffer
  return *pool;
}

Pool<OutFrame>& framePool() {
  static auto* pool = new Pool<OutFrame>(g_buffersKept);
  return *pool;
}

Pool<std::vector<uint8_t>>& payloadPool() {
  static auto* pool = new Pool<std::vector<uint8_t>>(g_payloadsKept);
  return *pool;
}

void recycleBuffer(boost::asio::streambuf* buffer) {
  buffer->consume(buffer->size());
  bufferPool().give(buffer);
}

void recycleFrame(boost::asio::streambuf* frame) { framePool().give(static_cast<OutFrame*>(frame)); }

void recyclePayload(std::vector<uint8_t>* payload) { payloadPool().give(payload); }

}  // namespace

std::shared_ptr<boost::asio::streambuf> pooledBuffer() {
  return std::shared_ptr<boost::asio::streambuf>(bufferPool().take().release(), recycleBuffer);
}

std::shared_ptr<std::vector<uint8_t>> pooledPayload(size_t size) {
  std::unique_ptr<std::vector<uint8_t>> payload = payloadPool().take();
  payload->resize(size);
  return std::shared_ptr<std::vector<uint8_t>>(payload.release(), recyclePayload);
}

std::shared_ptr<boost::asio::streambuf> makeFrame(const void* data, uint32_t size) {
  std::unique_ptr<OutFrame> frame = framePool().take();
  frame->fill(data, size);
  return std::shared_ptr<boost::asio::streambuf>(frame.release(), recycleFrame);
}

}  // namespace PipeFrame

}  // namespace Nerith::Common
