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

// The room that pools sharing it keep, under one lock.
struct Kept {
  std::mutex mutex;
  size_t bytes = 0;
};

// Buffers read into and frames written share one bound; payload vectors
// have one of their own.
enum class Share { Buffers, Payloads };

template <Share S>
Kept& kept() {
  static Kept* shared = new Kept;  // outlives every buffer
  return *shared;
}

// Buffers of frames written or delivered, and payload vectors handed to
// owners, kept for the next ones: a buffer that is reused keeps its room (a
// vector its size), so a frame of the same size neither allocates nor clears
// memory again. Bounded in count and in room: each share keeps up to 16
// MiB, about what a few peers streaming 64 KiB frames hold in flight, since
// memory given back and faulted in again costs more than copying it.
template <class T, Share S>
class Pool {
 public:
  static constexpr size_t kMaxRoom = 256 * 1024;  // of one kept
  static constexpr size_t kMaxKept = 16u << 20;    // of all kept in the share

  static Pool& instance() {
    static Pool* pool = new Pool;  // outlives every buffer
    return *pool;
  }

  std::unique_ptr<T> take() {
    {
      Kept& share = kept<S>();
      std::lock_guard<std::mutex> lock(share.mutex);
      if (!m_free.empty()) {
        std::unique_ptr<T> item = std::move(m_free.back());
        m_free.pop_back();
        share.bytes -= item->capacity();
        return item;
      }
    }
    return std::make_unique<T>();
  }

  void give(T* raw) {
    std::unique_ptr<T> owned(raw);
    const size_t room = raw->capacity();
    if (room > kMaxRoom) return;
    Kept& share = kept<S>();
    std::lock_guard<std::mutex> lock(share.mutex);
    if (share.bytes + room > kMaxKept) return;
    share.bytes += room;
    m_free.push_back(std::move(owned));
  }

 private:
  std::vector<std::unique_ptr<T>> m_free;  // guarded by the share's mutex
};

using BufferPool = Pool<boost::asio::streambuf, Share::Buffers>;
using FramePool = Pool<OutFrame, Share::Buffers>;
using PayloadPool = Pool<std::vector<uint8_t>, Share::Payloads>;

void recycleBuffer(boost::asio::streambuf* buffer) {
  buffer->consume(buffer->size());
  BufferPool::instance().give(buffer);
}

void recyclePayload(std::vector<uint8_t>* payload) { PayloadPool::instance().give(payload); }

void recycleFrame(OutFrame* frame) { FramePool::instance().give(frame); }

}  // namespace

std::shared_ptr<boost::asio::streambuf> pooledBuffer() {
  return std::shared_ptr<boost::asio::streambuf>(BufferPool::instance().take().release(), recycleBuffer);
}

std::shared_ptr<std::vector<uint8_t>> pooledPayload(size_t size) {
  std::unique_ptr<std::vector<uint8_t>> payload = PayloadPool::instance().take();
  payload->resize(size);
  return std::shared_ptr<std::vector<uint8_t>>(payload.release(), recyclePayload);
}

unsigned char* OutFrame::reset(size_t n) {
  if (n > m_capacity) {
    m_bytes.reset(new unsigned char[n]);  // not value-initialised: filled by the caller
    m_capacity = n;
  }
  m_begin = 0;
  m_end = n;
  return m_bytes.get();
}

Frame makeFrame(const void* data, uint32_t size) {
  Frame frame(FramePool::instance().take().release(), recycleFrame);
  unsigned char* bytes = frame->reset(kHeaderSize + size_t(size));
  encodeLength(size, bytes);
  if (size != 0) std::memcpy(bytes + kHeaderSize, data, size);
  return frame;
}

}  // namespace PipeFrame

}  // namespace Nerith::Common
