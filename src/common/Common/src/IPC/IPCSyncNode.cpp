/*
 * Sends one-way messages and request/reply calls over local sockets, blocking the calling thread.
 * Each call opens its own connection, writes one frame (a length header, then the payload) and
 * closes the descriptor on return, so calls share no connection. A request then reads the reply's
 * header and its payload from the same connection. Failures come back as false or a null reply;
 * send drops them silently.
 */
#include "Common/IPCSyncNodeImpl.h"

#include "Common/PipeTransport.h"
#include "IPC/PipeSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Nerith::Common {
namespace {

// As a time-out this means wait without limit; a request time-out of -1 converts to exactly this
// value.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Owns one descriptor, so every early return in send and request closes the connection. Copying is
// deleted because two owners would close the same number twice.
class Handle {
 public:
  explicit Handle(int fd) : m_fd(fd) {}
  ~Handle() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

IPCSyncNode::IPCSyncNode() = default;
IPCSyncNode::IPCSyncNode(const IPCSyncNode&) = default;
IPCSyncNode& IPCSyncNode::operator=(const IPCSyncNode&) { return *this; }
IPCSyncNode::~IPCSyncNode() = default;

IPCSyncNodeImpl::IPCSyncNodeImpl(const IPCAddress& address) : m_address(address) {}
IPCSyncNodeImpl::~IPCSyncNodeImpl() = default;

IPCAddress IPCSyncNodeImpl::address() { return m_address; }

int IPCSyncNodeImpl::__connect(const IPCAddress& to) {
  int error = 0;
  return PipeSocket::open(to.formatPipeName(), error);
}

// Writes header and payload as one gathered message, looping until both are fully taken. An empty
// payload drops the second part, so the frame is the header alone.
bool IPCSyncNodeImpl::__write(int handle, const void* data, uint32_t size) {
  unsigned char header[PipeFrame::kHeaderSize];
  PipeFrame::encodeLength(size, header);
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(data), size}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = size != 0 ? 2 : 1;
  while (msg.msg_iovlen != 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::sendmsg(handle, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A full socket buffer: wait, as a blocking write would.
      pollfd p{handle, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    auto left = static_cast<size_t>(n);
    // Skips the parts that went out whole, then trims the one cut short: if 40 bytes of a 100-byte
    // payload were taken, the next pass starts at offset 40 with 60 left.
    while (msg.msg_iovlen != 0 && left >= msg.msg_iov->iov_len) {
      left -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen != 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
      msg.msg_iov->iov_len -= left;
    }
  }
  return true;
}

// Succeeds only once count bytes are in; on failure bytesRead tells how many arrived. With
// waitFirst false it tries the socket before polling, so bytes already waiting are taken even with
// a time-out of 0.
bool IPCSyncNodeImpl::__read(int handle, void* buffer, size_t count, uint32_t timeoutMs, size_t& bytesRead,
                             bool waitFirst) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* out = static_cast<char*>(buffer);
  bytesRead = 0;
  while (bytesRead < count) {
    if (waitFirst) {
      int wait = -1;
      if (timeoutMs != kInfinite) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A deadline already passed gives 0, since a negative value would make poll wait forever.
        wait = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
      }
      pollfd p{handle, POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) return false;
    }
    // MSG_DONTWAIT keeps the wait in poll, where the deadline applies; a blocking recv could
    // outlast it.
    ssize_t n = ::recv(handle, out + bytesRead, count - bytesRead, MSG_DONTWAIT);
    if (n > 0) {
      bytesRead += static_cast<size_t>(n);
      waitFirst = false;
      continue;
    }
    // The peer closed before count bytes came.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    waitFirst = true;
  }
  return true;
}

void IPCSyncNodeImpl::send(const IPCAddress& to, const void* data, int32_t size) {
  if (size < 0 || (size > 0 && data == nullptr)) return;
  Handle handle(__connect(to));
  if (handle.get() < 0) return;
  __write(handle.get(), data, static_cast<uint32_t>(size));
}

std::shared_ptr<std::vector<uint8_t>> IPCSyncNodeImpl::request(const IPCAddress& to, const void* data, int32_t size,
                                                               int32_t timeoutMs) {
  if (size < 0 || (size > 0 && data == nullptr)) return nullptr;
  Handle handle(__connect(to));
  if (handle.get() < 0) return nullptr;
  if (!__write(handle.get(), data, static_cast<uint32_t>(size))) return nullptr;

  const auto timeout = static_cast<uint32_t>(timeoutMs);
  unsigned char header[PipeFrame::kHeaderSize] = {};
  size_t got = 0;
  if (!__read(handle.get(), header, sizeof header, timeout, got, true) || got != sizeof header) return nullptr;
  const uint32_t length = PipeFrame::decodeLength(header);
  // A reply announcing no payload counts as a failure, so a non-null result holds at least one
  // byte.
  if (length == 0 || length > PipeFrame::maxLength()) return nullptr;

  // The reply grows with the bytes that arrive, not with the length the peer
  // announced; all of it within the one time-out.
  constexpr size_t kChunk = 64 * 1024;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  std::shared_ptr<std::vector<uint8_t>> reply;
  try {
    reply = std::make_shared<std::vector<uint8_t>>();
    while (reply->size() < length) {
      const size_t at = reply->size();
      const size_t want = std::min<size_t>(kChunk, length - at);
      uint32_t left = kInfinite;
      if (timeout != kInfinite) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Capped one below kInfinite so that a finite time-out can't turn into an endless wait.
        left = static_cast<uint32_t>(std::clamp<long long>(ms, 0, kInfinite - 1));
      }
      // A length of 150000 grows the vector in steps of 65536, 65536 and 18928 bytes, each read in
      // full before the next is allocated.
      reply->resize(at + want);
      if (!__read(handle.get(), reply->data() + at, want, left, got, false) || got != want) return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return reply;
}

}  // namespace Nerith::Common
