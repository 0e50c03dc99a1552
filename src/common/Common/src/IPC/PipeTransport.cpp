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

// Buffers of frames written or delivered, kept for the next ones: a buffer
// that is reused keeps its room, so a frame of the same size neither
// allocates nor clears memory again. Bounded in count and in room.
struct BufferPool {
  static constexpr size_t kMaxRoom = 256 * 1024;  // of one buffer kept
  static constexpr size_t kMaxKept = 4u << 20;     // of all buffers kept
  std::mutex mutex;
  std::vector<std::unique_ptr<boost::asio::streambuf>> free;
  size_t kept = 0;
};

BufferPool& bufferPool() {
  static BufferPool* pool = new BufferPool;  // outlives every buffer
  return *pool;
}

void recycle(boost::asio::streambuf* buffer) {
  std::unique_ptr<boost::asio::streambuf> owned(buffer);
  const size_t room = buffer->capacity();
  if (room > BufferPool::kMaxRoom) return;
  buffer->consume(buffer->size());
  BufferPool& pool = bufferPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.kept + room > BufferPool::kMaxKept) return;
  pool.kept += room;
  pool.free.push_back(std::move(owned));
}

}  // namespace

std::shared_ptr<boost::asio::streambuf> pooledBuffer() {
  std::unique_ptr<boost::asio::streambuf> buffer;
  {
    BufferPool& pool = bufferPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.free.empty()) {
      buffer = std::move(pool.free.back());
      pool.free.pop_back();
      pool.kept -= buffer->capacity();
    }
  }
  if (!buffer) buffer = std::make_unique<boost::asio::streambuf>();
  return std::shared_ptr<boost::asio::streambuf>(buffer.release(), recycle);
}

namespace {

// Payload vectors handed to owners, kept for the next frames in the same
// bounds: a vector keeps its size, so a payload of the same size is neither
// allocated nor cleared again.
struct PayloadPool {
  std::mutex mutex;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free;
  size_t kept = 0;
};

PayloadPool& payloadPool() {
  static PayloadPool* pool = new PayloadPool;  // outlives every payload
  return *pool;
}

void recyclePayload(std::vector<uint8_t>* payload) {
  std::unique_ptr<std::vector<uint8_t>> owned(payload);
  const size_t room = payload->capacity();
  if (room > BufferPool::kMaxRoom) return;
  PayloadPool& pool = payloadPool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.kept + room > BufferPool::kMaxKept) return;
  pool.kept += room;
  pool.free.push_back(std::move(owned));
}

}  // namespace

std::shared_ptr<std::vector<uint8_t>> pooledPayload(size_t size) {
  std::unique_ptr<std::vector<uint8_t>> payload;
  {
    PayloadPool& pool = payloadPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.free.empty()) {
      payload = std::move(pool.free.back());
      pool.free.pop_back();
      pool.kept -= payload->capacity();
    }
  }
  if (!payload) payload = std::make_unique<std::vector<uint8_t>>();
  payload->resize(size);
  return std::shared_ptr<std::vector<uint8_t>>(payload.release(), recyclePayload);
}

std::shared_ptr<boost::asio::streambuf> makeFrame(const void* data, uint32_t size) {
  auto frame = pooledBuffer();
  auto out = frame->prepare(kHeaderSize + size_t(size));
  auto* bytes = static_cast<unsigned char*>(out.data());
  encodeLength(size, bytes);
  if (size != 0) std::memcpy(bytes + kHeaderSize, data, size);
  frame->commit(kHeaderSize + size_t(size));
  return frame;
}

}  // namespace PipeFrame

}  // namespace Nerith::Common
