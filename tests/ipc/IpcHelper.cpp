// Second process for the messaging tests.
//   nr_ipc_helper names        prints the pid and a fresh process's addresses
//   nr_ipc_helper echo N F     serves the fixed address (N, F), answering each
//                              frame with "echo:" + payload; prints "ready",
//                              ends when stdin closes
//   nr_ipc_helper hold N F T   connects to the fixed address (N, F), sends
//                              the frame T, prints "sent", then waits on
//                              stdin (tests kill it there)
//   nr_ipc_helper ask N F T    a node that does not listen sends T to the
//                              fixed address (N, F) and prints
//                              "reply:" + the first answer; ends when
//                              stdin closes
#include "Common/IPCAddress.h"
#include "Common/IPCManager.h"
#include "PipeTestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <unistd.h>

using Nerith::Common::IPCAddress;

namespace {

void printAddress(const char* label, const IPCAddress& a) {
  std::cout << label << " " << a.nodeId() << " " << (a.isValid() ? 1 : 0) << " " << a.formatPipeName() << "\n";
}

int names() {
  std::cout << "pid " << ::getpid() << "\n";
  IPCAddress first;                 // automatic: 1
  IPCAddress fixed(7, 0);           // does not count
  IPCAddress connection(0, 1);      // does not count
  IPCAddress second(0, 2);          // automatic: 2
  IPCAddress copy = first;          // copies take no id
  IPCAddress third(0, 0);           // automatic: 3
  printAddress("first", first);
  printAddress("fixed", fixed);
  printAddress("connection", connection);
  printAddress("second", second);
  printAddress("copy", copy);
  printAddress("third", third);
  return 0;
}

int echo(uint64_t node, int flags) {
  nr::test::ipc::IoThread io;
  const std::string name = IPCAddress(node, static_cast<uint8_t>(flags)).formatPipeName();
  auto pool = std::make_shared<nr::test::ipc::ServerPool>(
      io.io(), name, [](const std::string& p) -> std::optional<std::string> { return "echo:" + p; });
  io.run([&] {
    pool->listen(5);
    return 0;
  });
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int hold(uint64_t node, int flags, const std::string& payload) {
  const std::string path =
      Nerith::Common::pipeSocketPath(IPCAddress(node, static_cast<uint8_t>(flags)).formatPipeName());
  const int fd = nr::test::ipc::rawConnect(path);
  if (fd < 0 || !nr::test::ipc::writeAll(fd, nr::test::ipc::frame(payload))) return 1;
  std::cout << "sent" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ::close(fd);
  return 0;
}

int ask(uint64_t node, int flags, const std::string& payload) {
  auto& ipc = Nerith::Common::IPCManager::getInstance();
  ipc.initialize();
  auto self = ipc.createNode(IPCAddress(), 1);
  std::promise<std::string> answer;
  std::atomic<bool> answered{false};
  self->addMessageHandler(1, [&](const IPCAddress&, const Nerith::Common::IPCNode::Payload& p) {
    if (!answered.exchange(true)) answer.set_value(std::string(p->begin(), p->end()));
  });
  self->send(IPCAddress(node, static_cast<uint8_t>(flags)), payload.data(), static_cast<uint32_t>(payload.size()));
  auto reply = answer.get_future();
  if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 1;
  std::cout << "reply:" << reply.get() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  self->clearHandlers();
  ipc.releaseNode(self);
  ipc.uninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "names") return names();
  if (mode == "echo" && argc > 3) return echo(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  if (mode == "hold" && argc > 4) return hold(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4]);
  if (mode == "ask" && argc > 4) return ask(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4]);
  std::cerr << "usage: nr_ipc_helper names | echo <node> <flags> | hold|ask <node> <flags> <text>\n";
  return 2;
}
