// One-way throughput from peer processes into this one: through IPCNode
// (a listening node here, a node that does not listen in each peer) beside
// a raw AF_UNIX pump with the same framing and the same flow control (an
// ack per window of 64 frames, at most two windows in flight), at 64 B and
// 64 KiB, with one peer and with five peers fanning in.
#include "Common/IPCAddress.h"
#include "Common/IPCManager.h"
#include "Common/PipeTransport.h"
#include "NodeBenchPeer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace NC = Nerith::Common;
using namespace nr::bench::ipc;

std::string binDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

pid_t spawnPeer(const std::vector<std::string>& args) {
  const std::string program = binDir() + "/nr_ipc_bench_peer";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// What the receiver counted; shared by both transports.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t received = 0;
  size_t hellos = 0;

  template <class F>
  void update(F f) {
    bool notify;
    {
      std::lock_guard<std::mutex> lock(mutex);
      notify = f();
    }
    if (notify) changed.notify_all();
  }

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nr-ipc-node-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("NR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void report(benchmark::State& state, uint64_t perIteration, size_t size) {
  state.SetItemsProcessed(int64_t(state.iterations() * perIteration));
  state.SetBytesProcessed(int64_t(state.iterations() * perIteration * size));
}

uint64_t framesFor(size_t size) { return size <= 1024 ? 20000 : 1000; }

void BM_NodeOneWay(benchmark::State& state) {
  scratch();
  const size_t size = size_t(state.range(0));
  const int peers = int(state.range(1));
  const uint64_t perPeer = framesFor(size) / uint64_t(peers);
  auto& ipc = NC::IPCManager::getInstance();
  ipc.initialize();
  static uint64_t nextId = 9200;
  const uint64_t id = nextId++;
  auto node = ipc.createNode(NC::IPCAddress(id, NC::IPCAddress::kNoSession), 0);
  Counter counter;
  std::map<uint64_t, uint64_t> perConnection;  // I/O thread only
  std::vector<NC::IPCAddress> connections;      // under counter.mutex
  NC::IPCNode* n = node.get();
  node->addMessageHandler(1, [&, n](const NC::IPCAddress& peer, const NC::IPCNode::Payload& p) {
    if (p->size() == 5 && std::string(p->begin(), p->end()) == kHello) {
      counter.update([&] {
        connections.push_back(peer);
        ++counter.hellos;
        return true;
      });
      return;
    }
    if (++perConnection[peer.nodeId()] % kWindow == 0) n->send(peer, kAck, 3);
    counter.update([&] { return ++counter.received % perPeer == 0; });
  });
  const std::string socket = NC::pipeSocketPath(node->address().formatPipeName());
  for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<pid_t> pids;
  for (int i = 0; i < peers; ++i) pids.push_back(spawnPeer({"node", std::to_string(id), std::to_string(size)}));
  if (!counter.waitFor([&] { return counter.hellos == size_t(peers); })) state.SkipWithError("peers did not connect");
  const std::string go = kGo + std::to_string(perPeer);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      target = counter.received + perPeer * uint64_t(peers);
    }
    for (const auto& c : connections) node->send(c, go.data(), uint32_t(go.size()));
    if (!counter.waitFor([&] { return counter.received >= target; })) {
      state.SkipWithError("frames missing");
      break;
    }
  }
  report(state, perPeer * uint64_t(peers), size);
  for (const auto& c : connections) node->send(c, kQuit, 4);
  reap(pids);
  node->clearHandlers();
  ipc.releaseNode(node);
  ipc.uninitialize();
}

bool readAll(int fd, char* out, size_t n) {
  while (n != 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= size_t(got);
  }
  return true;
}

bool writeFrame(int fd, const std::string& payload) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(uint32_t(payload.size()), head);
  std::string frame(reinterpret_cast<char*>(head), 4);
  frame += payload;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

void BM_RawOneWay(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int peers = int(state.range(1));
  const uint64_t perPeer = framesFor(size) / uint64_t(peers);
  const std::string path = scratch().dir + "/raw-" + std::to_string(size) + "-" + std::to_string(peers);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    state.SkipWithError("no raw socket");
    return;
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < peers; ++i) pids.push_back(spawnPeer({"raw", path, std::to_string(size)}));
  Counter counter;
  std::vector<int> fds;
  std::vector<std::thread> readers;
  for (int i = 0; i < peers; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    fds.push_back(fd);
    readers.emplace_back([&, fd] {
      unsigned char head[4];
      std::string payload;
      uint64_t mine = 0;
      while (readAll(fd, reinterpret_cast<char*>(head), 4)) {
        payload.resize(NC::PipeFrame::decodeLength(head));
        if (!readAll(fd, payload.data(), payload.size())) break;
        if (payload == kHello) {
          counter.update([&] {
            ++counter.hellos;
            return true;
          });
          continue;
        }
        if (++mine % kWindow == 0) writeFrame(fd, kAck);
        counter.update([&] { return ++counter.received % perPeer == 0; });
      }
    });
  }
  if (!counter.waitFor([&] { return counter.hellos == size_t(peers); })) state.SkipWithError("peers did not connect");
  const std::string go = kGo + std::to_string(perPeer);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      target = counter.received + perPeer * uint64_t(peers);
    }
    for (int fd : fds) writeFrame(fd, go);
    if (!counter.waitFor([&] { return counter.received >= target; })) {
      state.SkipWithError("frames missing");
      break;
    }
  }
  report(state, perPeer * uint64_t(peers), size);
  for (int fd : fds) writeFrame(fd, kQuit);
  reap(pids);
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
}

void arguments(benchmark::internal::Benchmark* b) {
  b->Args({64, 1})->Args({64 * 1024, 1})->Args({64, 5})->Args({64 * 1024, 5});
  b->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_NodeOneWay)->Apply(arguments);
BENCHMARK(BM_RawOneWay)->Apply(arguments);

// Prints, after the usual table, node / raw throughput for each size and
// peer count measured by both.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      const std::string kind = name.substr(0, slash);
      if (kind.rfind("BM_NodeOneWay", 0) == 0) m_node[name.substr(slash)] = items->second.value;
      if (kind.rfind("BM_RawOneWay", 0) == 0) m_raw[name.substr(slash)] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [args, node] : m_node) {
      const auto raw = m_raw.find(args);
      if (raw == m_raw.end() || raw->second <= 0) continue;
      std::printf("ratio node / raw frames per second %s: %.2f\n", args.c_str(), node / raw->second);
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> m_node;
  std::map<std::string, double> m_raw;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
