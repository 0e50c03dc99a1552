// Pipe frames (NRCommon's messaging pipes): a client of this process writes
// the input, cut into writes of sizes the first byte draws, to one server
// instance and closes; the server hands on exactly the whole frames a
// reader of the format finds (none of length 0, nothing from a header
// announcing more than the limit on), by message or by payload vector, and
// the memory of frames being read is all given back.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Common/PipeServer.h"
#include "Common/PipeTransport.h"
#include "FuzzTarget.h"

namespace nr::fuzz::pipe_frames_target {

namespace NC = Nerith::Common;

constexpr uint32_t kMaxLength = 4096;

// The payloads a reader of the format delivers from the bytes.
std::vector<std::string> framesOf(std::string_view bytes) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    const uint32_t length = NC::PipeFrame::decodeLength(h);
    if (length > kMaxLength) break;
    if (bytes.size() - at - 4 < length) break;
    if (length != 0) frames.emplace_back(bytes.substr(at + 4, length));
    at += 4 + length;
  }
  return frames;
}

boost::asio::io_context& io() {
  static boost::asio::io_context context;
  return context;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  NR_FUZZ_CHECK(path.size() < sizeof address.sun_path, "a socket path too long");
  path.copy(address.sun_path, path.size());
  NR_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "cannot connect to the pipe");
  return fd;
}

}  // namespace nr::fuzz::pipe_frames_target

NR_FUZZ_TARGET(pipe_frames) {
  using namespace nr::fuzz::pipe_frames_target;
  if (size == 0) return;
  static const bool setUp = [] {
    NC::PipeFrame::setMaxLength(kMaxLength);
    NC::PipeFrame::setPartialFrameTimeoutMs(0);
    return true;
  }();
  (void)setUp;
  const bool vectors = data[0] & 1;
  uint32_t draw = data[0] * 2654435761u + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name = "\\\\.\\pipe\\nrfuzz-" + std::to_string(::getpid());

  std::vector<std::string> got;
  bool connected = false, ended = false;
  {
    auto server = std::make_shared<NC::PipeServer>(io(), name);
    server->onDisconnected = [&](std::shared_ptr<NC::PipeServer>) { ended = true; };
    if (vectors) {
      server->onPayload = [&](std::shared_ptr<NC::PipeServer>, NC::PipeServer::Payload p) {
        got.emplace_back(p->begin(), p->end());
      };
    } else {
      server->onMessage = [&](std::shared_ptr<NC::PipeServer>, NC::PipeServer::Buffer b) {
        got.emplace_back(static_cast<const char*>(b->data().data()), b->size());
      };
    }
    server->asyncWaitForClient([&, server](const boost::system::error_code& error) {
      NR_FUZZ_CHECK(!error, "the client was refused: " + error.message());
      connected = true;
      server->start();
    });
    const int fd = connectTo(NC::pipeSocketPath(name));
    while (!connected) io().run_one();
    // The writes, each followed by what the server makes of it so far.
    for (size_t at = 0; at < bytes.size();) {
      draw = draw * 1103515245u + 12345u;
      const size_t piece = std::min(bytes.size() - at, size_t(1) + (draw >> 16) % 700);
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT)) {
        const ssize_t n = ::send(fd, bytes.data() + at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN) break;  // the server ended the connection
        if (n > 0) at += size_t(n);
      }
      io().poll();
      io().restart();
      if (ended) break;
    }
    ::shutdown(fd, SHUT_WR);
    while (!ended) {
      io().run_one();
      io().restart();
    }
    ::close(fd);
    server->dropHandlers();
  }
  io().poll();
  io().restart();
  const std::vector<std::string> want = framesOf(bytes);
  NR_FUZZ_CHECK(got == want, "the server delivered " + std::to_string(got.size()) + " frames, the format holds " +
                                 std::to_string(want.size()));
  NR_FUZZ_CHECK(NC::PipeFrame::bufferedBytes() == 0,
                "frames being read still hold " + std::to_string(NC::PipeFrame::bufferedBytes()) + " bytes");
}
