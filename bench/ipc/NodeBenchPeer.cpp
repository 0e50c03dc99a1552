// Peer process of the throughput benchmark.
//   nr_ipc_bench_peer node <nodeId> <size>   through a node that does not
//                                            listen, to the fixed address
//                                            (nodeId, no session)
//   nr_ipc_bench_peer raw <socket> <size>    over a plain AF_UNIX socket
#include "Common/IPCAddress.h"
#include "Common/IPCManager.h"
#include "Common/PipeTransport.h"
#include "NodeBenchPeer.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

namespace NC = Nerith::Common;
using namespace nr::bench::ipc;

// Commands and acks from the receiver, fed by whichever transport runs.
struct Control {
  // Guards commands and acks: the transport's receiving thread writes them while serve() reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> commands;
  uint64_t acks = 0;

  // Sorts a frame by its exact text: "ack" only raises the counter, and anything else is queued
  // for serve() in order of arrival.
  void received(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (text == kAck)
        ++acks;
      else
        commands.push_back(text);
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    changed.notify_all();
  }

  // Sends what the commands ask for until "quit" (or the receiver is gone).
  void serve(const std::function<bool()>& sendOne) {
    // Runs on across "go" commands, as acks does, because a "go" need not end on a window
    // boundary. Resetting one without the other would break the comparison below.
    uint64_t sent = 0;
    for (;;) {
      std::string command;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // An ack wakes this wait too; the predicate sends it back to sleep until a command is
        // queued.
        changed.wait(lock, [&] { return !commands.empty(); });
        command = commands.front();
        commands.pop_front();
      }
      // Anything that does not start with "go " ends the loop, so "quit" needs no test of its own.
      if (command.rfind(kGo, 0) != 0) return;
      // Skips the three characters of "go ", so this offset has to follow kGo.
      const uint64_t count = std::strtoull(command.c_str() + 3, nullptr, 10);
      for (uint64_t i = 0; i < count; ++i, ++sent) {
        // Checked only at the start of a window. At sent = 64 with no ack, 64 < 128 lets the
        // second window go; at sent = 128 it waits until the first ack raises the limit to 192.
        if (sent % kWindow == 0) {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return sent < (acks + 2) * kWindow; });
        }
        if (!sendOne()) return;
      }
    }
  }
};

int runNode(uint64_t nodeId, size_t size) {
  auto& ipc = NC::IPCManager::getInstance();
  ipc.initialize();
  auto node = ipc.createNode(NC::IPCAddress(), 1);
  Control control;
  node->addMessageHandler(1, [&](const NC::IPCAddress&, const NC::IPCNode::Payload& p) {
    // Copies the payload into a string, so nothing in Control refers to the node's buffer once the
    // handler returns.
    control.received(std::string(p->begin(), p->end()));
  });
  const NC::IPCAddress target(nodeId, NC::IPCAddress::kNoSession);
  // This greeting is how the receiver learns the peer's address, which it needs before it can send
  // a "go".
  node->send(target, kHello, 5);
  const std::string payload(size, 'n');
  control.serve([&] {
    node->send(target, payload.data(), static_cast<uint32_t>(payload.size()));
    // Reports success for each frame, so on this transport serve() is ended by a command.
    return true;
  });
  // The handler refers to the local control, so it is removed before control goes out of scope.
  node->clearHandlers();
  ipc.releaseNode(node);
  ipc.uninitialize();
  return 0;
}

// Sends the 4-byte length and the payload as one buffer and loops over partial sends. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a SIGPIPE that would kill the process.
bool writeFrame(int fd, const std::string& payload) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(static_cast<uint32_t>(payload.size()), head);
  std::string frame(reinterpret_cast<char*>(head), 4);
  frame += payload;
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Fills exactly n bytes; false means the connection ended or failed first, and out may then be
// partly written.
bool readAll(int fd, char* out, size_t n) {
  while (n != 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

int runRaw(const std::string& path, size_t size) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed last byte still terminates
  // the path.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  Control control;
  // Reads on its own thread because serve() blocks while sending, and the acks that let it go on
  // must still get in.
  std::thread reader([&] {
    unsigned char head[4];
    std::string text;
    while (readAll(fd, reinterpret_cast<char*>(head), 4)) {
      text.resize(NC::PipeFrame::decodeLength(head));
      if (!readAll(fd, text.data(), text.size())) break;
      control.received(text);
    }
    // Turns the end of the connection into a command, so a serve() that is waiting for one
    // returns.
    control.received(kQuit);
  });
  writeFrame(fd, kHello);
  const std::string payload(size, 'r');
  control.serve([&] { return writeFrame(fd, payload); });
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown makes a blocked recv return, without which this join could wait forever. The
  // descriptor is closed only after the reader has stopped using it.
  reader.join();
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With fewer than three arguments the mode stays empty, matches neither transport and falls
  // through to the usage text and exit code 2.
  const std::string mode = argc > 3 ? argv[1] : "";
  const size_t size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (mode == "node") return runNode(std::strtoull(argv[2], nullptr, 10), size);
  if (mode == "raw") return runRaw(argv[2], size);
  std::cerr << "usage: nr_ipc_bench_peer node <nodeId> <size> | raw <socket> <size>\n";
  return 2;
}
