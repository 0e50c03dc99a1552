// One-way throughput from peer processes into this one: through IPCNode
// (a listening node here, a node that does not listen in each peer) beside
// a raw AF_UNIX pump with the same framing and the same flow control (an
// ack per window of 64 frames, at most two windows in flight), at 64 B and
// 64 KiB, with one peer and with five peers fanning in. The raw pump runs
// twice: with a reading thread per connection, and with one thread reading
// every connection through epoll, as one I/O thread would. Rounds are
// paired (see registerRounds); --rounds=N --round_time=SECONDS.
#include "Common/IPCAddress.h"
#include "Common/IPCManager.h"
#include "Common/PipeTransport.h"
#include "NodeBenchPeer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "nrbench/Rounds.h"

namespace {

namespace NC = Nerith::Common;
using namespace nr::bench::ipc;

// Resolved through /proc/self/exe, so the peer program is found beside this binary whatever the
// working directory is.
std::string binDir() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Forks and executes the peer. The child asks for SIGKILL when its parent dies, so an aborted
// benchmark leaves no peers behind. If the exec fails it leaves with _exit(127), which skips the
// exit handlers and buffered output copied from the parent.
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

// Blocks until each peer has exited, so the peers have to be told to quit first.
void reap(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// What the receiver counted; shared by both transports.
struct Counter {
  // Guards both counts, and in BM_NodeOneWay the list of connections as well.
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t received = 0;
  size_t hellos = 0;

  // Runs f under the lock and wakes waiters only if f returns true. This lets a receiver count
  // each frame but notify rarely, which keeps wakeups from dominating the small-frame case.
  template <class F>
  void update(F f) {
    bool notify;
    {
      std::lock_guard<std::mutex> lock(mutex);
      notify = f();
    }
    if (notify) changed.notify_all();
  }

  // Gives up after 30 seconds and returns the predicate's last value, so false means the condition
  // still did not hold. The predicate runs with the mutex held and must not lock it again.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), pred);
  }
};

// A private directory for the sockets of this run. The peers inherit both variables through fork
// and exec, so both sides derive their paths from the same place.
struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nr-ipc-node-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl itself, hence the writable string.
    dir = ::mkdtemp(tmpl.data());
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("NR_PLATFORM_ROOT", (dir + "/root").c_str(), 1);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Created on first use and removed at normal process exit, so all runs and rounds share one
// directory.
Scratch& scratch() {
  static Scratch s;
  return s;
}

// Both totals cover all iterations. With 64-byte frames and 20000 frames an iteration, each
// iteration adds 20000 items and 1280000 bytes. The items_per_second value derived from this is
// what RatioReporter reads.
void report(benchmark::State& state, uint64_t perIteration, size_t size) {
  state.SetItemsProcessed(int64_t(state.iterations() * perIteration));
  state.SetBytesProcessed(int64_t(state.iterations() * perIteration * size));
}

// Total for one iteration over all peers, which callers divide by the peer count: five peers send
// 4000 small or 200 large frames each. Both totals divide evenly by the peer counts in kArgs.
uint64_t framesFor(size_t size) { return size <= 1024 ? 20000 : 1000; }

void BM_NodeOneWay(benchmark::State& state) {
  // Called for its side effect: the environment must be in place before the manager is initialized
  // and the peers are spawned.
  scratch();
  const size_t size = size_t(state.range(0));
  const int peers = int(state.range(1));
  const uint64_t perPeer = framesFor(size) / uint64_t(peers);
  auto& ipc = NC::IPCManager::getInstance();
  ipc.initialize();
  // The library may call this function several times for one benchmark, and static storage gives
  // each call an address of its own.
  static uint64_t nextId = 9200;
  const uint64_t id = nextId++;
  auto node = ipc.createNode(NC::IPCAddress(id, NC::IPCAddress::kNoSession), 0);
  Counter counter;
  std::map<uint64_t, uint64_t> perConnection;  // I/O thread only
  std::vector<NC::IPCAddress> connections;      // under counter.mutex
  // The handler gets a plain pointer, so a handler stored in the node holds no owning reference
  // back to it.
  NC::IPCNode* n = node.get();
  node->addMessageHandler(1, [&, n](const NC::IPCAddress& peer, const NC::IPCNode::Payload& p) {
    // The size test comes first, so data frames, which are 64 bytes or more, never pay for
    // building a string.
    if (p->size() == 5 && std::string(p->begin(), p->end()) == kHello) {
      counter.update([&] {
        connections.push_back(peer);
        ++counter.hellos;
        return true;
      });
      return;
    }
    // Acks every 64th frame of this peer. The count carries over between iterations just as the
    // peer's own sent count does: 20000 frames give 312 acks, and the 32 left over count towards
    // the next window.
    if (++perConnection[peer.nodeId()] % kWindow == 0) n->send(peer, kAck, 3);
    // Wakes the waiting thread once per perPeer frames. Each target is a multiple of perPeer, so
    // the last frame of an iteration always notifies. With five peers and small frames that is at
    // 4000, 8000 and so on up to 20000.
    counter.update([&] { return ++counter.received % perPeer == 0; });
  });
  const std::string socket = NC::pipeSocketPath(node->address().formatPipeName());
  // Polls for up to 3000 sleeps of a millisecond until the socket file exists, so the peers are
  // not started before there is something to connect to.
  for (int i = 0; i < 3000 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<pid_t> pids;
  for (int i = 0; i < peers; ++i) pids.push_back(spawnPeer({"node", std::to_string(id), std::to_string(size)}));
  // An error set before the loop makes the library skip the loop body.
  if (!counter.waitFor([&] { return counter.hellos == size_t(peers); })) state.SkipWithError("peers did not connect");
  const std::string go = kGo + std::to_string(perPeer);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      // Fixed before any "go" is sent; read later, it could already include frames of this
      // iteration and the wait would ask for too many.
      target = counter.received + perPeer * uint64_t(peers);
    }
    // Read without the lock because each peer has said its one hello by now, so the list no longer
    // changes.
    for (const auto& c : connections) node->send(c, go.data(), uint32_t(go.size()));
    if (!counter.waitFor([&] { return counter.received >= target; })) {
      state.SkipWithError("frames missing");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  report(state, perPeer * uint64_t(peers), size);
  // Has to come before reap(), which waits for the peers to exit.
  for (const auto& c : connections) node->send(c, kQuit, 4);
  reap(pids);
  // The handler refers to the counter and the maps on this stack frame, so it goes before they do.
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

// Sends header and payload in one call and counts a short write as failure. Only commands and acks
// pass through here; the measured payloads are written by the peers.
bool writeFrame(int fd, const std::string& payload) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(uint32_t(payload.size()), head);
  std::string frame(reinterpret_cast<char*>(head), 4);
  frame += payload;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

// A listening AF_UNIX socket of the raw pump, its peers and their
// connections.
struct RawPump {
  RawPump(benchmark::State& state, const std::string& kind) {
    const size_t size = size_t(state.range(0));
    const int peers = int(state.range(1));
    // Kind, size and peer count make the name distinct per case. Repeated runs of a case reuse it,
    // and since bind fails on an existing path, the file is unlinked first.
    path = scratch().dir + "/" + kind + "-" + std::to_string(size) + "-" + std::to_string(peers);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    // On failure fds stays empty, which is what ok() reports to the caller.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
      state.SkipWithError("no raw socket");
      return;
    }
    // Started only after listen(), so a peer's connect can succeed before it is accepted. The
    // backlog of 16 covers the five peers used at most.
    for (int i = 0; i < peers; ++i) pids.push_back(spawnPeer({"raw", path, std::to_string(size)}));
    for (int i = 0; i < peers; ++i) fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Only closes and unlinks. The caller must have called quit() and joined its reading threads
  // before this, since they still use these descriptors.
  ~RawPump() {
    for (int fd : fds) ::close(fd);
    ::close(listener);
    ::unlink(path.c_str());
  }
  bool ok() const { return !fds.empty(); }
  // Tells the peers to stop and waits for them. Their exit closes the connections, which ends the
  // reading threads, so those are joined after this call.
  void quit() {
    for (int fd : fds) writeFrame(fd, kQuit);
    reap(pids);
  }

  std::string path;
  int listener = -1;
  std::vector<pid_t> pids;
  std::vector<int> fds;
};

// Sends "go" to every peer and waits for all the frames of one iteration.
void pumpIterations(benchmark::State& state, RawPump& pump, Counter& counter, uint64_t perPeer) {
  // The hellos are counted by the caller's reading threads, so these must be running already.
  if (!counter.waitFor([&] { return counter.hellos == pump.fds.size(); })) state.SkipWithError("peers did not connect");
  const std::string go = kGo + std::to_string(perPeer);
  for (auto _ : state) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      // Same rule as in the node benchmark: the target is taken before the first "go". With two
      // iterations of 20000 frames the targets are 20000 and 40000.
      target = counter.received + perPeer * uint64_t(pump.fds.size());
    }
    for (int fd : pump.fds) writeFrame(fd, go);
    if (!counter.waitFor([&] { return counter.received >= target; })) {
      state.SkipWithError("frames missing");
      break;
    }
  }
  report(state, perPeer * uint64_t(pump.fds.size()), size_t(state.range(0)));
}

// A reading thread per connection, each reading a header, then its payload.
void BM_RawOneWay(benchmark::State& state) {
  const uint64_t perPeer = framesFor(size_t(state.range(0))) / uint64_t(state.range(1));
  RawPump pump(state, "raw");
  if (!pump.ok()) return;
  Counter counter;
  std::vector<std::thread> readers;
  for (int fd : pump.fds) {
    // fd is captured by value because the loop variable changes under a running thread; the rest
    // is shared by reference and outlives the join below.
    readers.emplace_back([&, fd] {
      unsigned char head[4];
      std::string payload;
      // Belongs to this connection's thread alone, so it needs no lock.
      uint64_t mine = 0;
      while (readAll(fd, reinterpret_cast<char*>(head), 4)) {
        payload.resize(NC::PipeFrame::decodeLength(head));
        // A connection that ends inside a payload stops the reader without counting the partial
        // frame.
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
  pumpIterations(state, pump, counter, perPeer);
  // The peers must exit before the join, because a reader leaves its loop only when its connection
  // ends or fails.
  pump.quit();
  for (auto& t : readers) t.join();
}

// One thread reads every connection: epoll, then non-blocking reads of
// whatever a ready connection holds (64 KiB at a time, a payload of that
// size straight into its own buffer).
void BM_RawOneWayOneThread(benchmark::State& state) {
  const uint64_t perPeer = framesFor(size_t(state.range(0))) / uint64_t(state.range(1));
  RawPump pump(state, "raw1");
  if (!pump.ok()) return;
  Counter counter;
  std::thread reader([&] {
    // Where one connection stands between two reads. A read may end at any byte, so a
    // half-received header or payload has to survive until the next one.
    struct Connection {
      int fd = -1;
      unsigned char head[4] = {};
      size_t headBytes = 0;
      // Set once all four header bytes are in and payload has its final size; until then payload
      // still holds the previous frame.
      bool haveLength = false;
      std::string payload;
      size_t payloadBytes = 0;
      uint64_t mine = 0;
    };
    std::vector<Connection> connections;
    // Filled completely before the event loop, so the references taken from it there stay valid.
    for (int fd : pump.fds) {
      connections.emplace_back();
      connections.back().fd = fd;
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // The sockets become non-blocking because the loop below reads each one until it is empty; a
    // blocking recv would stall all other connections.
    for (size_t i = 0; i < connections.size(); ++i) {
      ::fcntl(connections[i].fd, F_SETFL, ::fcntl(connections[i].fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      // Events carry the index into connections, so no lookup by descriptor is needed.
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, connections[i].fd, &ev);
    }
    std::vector<char> area(64 * 1024);
    // Connections not yet closed; the thread ends when this reaches zero.
    size_t open = connections.size();
    // A whole frame arrived on `c`.
    auto frame = [&](Connection& c) {
      if (c.payload == kHello) {
        counter.update([&] {
          ++counter.hellos;
          return true;
        });
      } else {
        if (++c.mine % kWindow == 0) writeFrame(c.fd, kAck);
        counter.update([&] { return ++counter.received % perPeer == 0; });
      }
      // Only the counters are reset. The payload string keeps its memory, so frames of equal size
      // cause no new allocation.
      c.headBytes = 0;
      c.haveLength = false;
      c.payloadBytes = 0;
    };
    while (open != 0) {
      epoll_event events[16];
      const int n = ::epoll_wait(ep, events, 16, -1);
      // If epoll_wait fails, n is negative, no event is handled and the outer loop simply waits
      // again.
      for (int e = 0; e < n; ++e) {
        Connection& c = connections[events[e].data.u64];
        for (;;) {
          char* at;
          size_t want;
          // Reads directly when at least 64 KiB of the payload are missing. For a 65536-byte
          // payload that holds only if none of it has arrived yet; once a single byte came in with
          // the header, 65535 are left and the rest goes through the area.
          bool direct = c.haveLength && c.payload.size() - c.payloadBytes >= area.size();
          if (direct) {
            at = c.payload.data() + c.payloadBytes;
            // Limited to the rest of this payload, so a direct read never takes bytes of the next
            // header.
            want = c.payload.size() - c.payloadBytes;
          } else {
            at = area.data();
            want = area.size();
          }
          const ssize_t got = ::recv(c.fd, at, want, 0);
          // Zero means the peer closed. Of the errors, only "nothing to read" and an interrupted
          // call leave the connection open.
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            --open;
            break;
          }
          // Drained or interrupted. The registration is level-triggered, so epoll reports the
          // socket again if data remains.
          if (got < 0) break;
          if (direct) {
            c.payloadBytes += size_t(got);
            if (c.payloadBytes == c.payload.size()) frame(c);
            continue;
          }
          // Frames in the read area, one after another.
          const char* p = area.data();
          // A full 64 KiB read that starts at a frame boundary holds 963 frames of 68 bytes (64
          // plus header). The last 52 bytes are the next header and 48 bytes of its payload, which
          // wait in c for the next read.
          size_t left = size_t(got);
          while (left != 0) {
            if (!c.haveLength) {
              // Takes only what the header still lacks: if two of its bytes came with the last
              // read, the next two complete it.
              const size_t take = std::min(left, 4 - c.headBytes);
              std::memcpy(c.head + c.headBytes, p, take);
              c.headBytes += take;
              p += take;
              left -= take;
              if (c.headBytes < 4) break;
              c.haveLength = true;
              c.payload.resize(NC::PipeFrame::decodeLength(c.head));
              // An empty payload is complete with its header. Without this it would be finished
              // only once more bytes arrived.
              if (c.payload.empty()) frame(c);
              continue;
            }
            // Stops at the end of this frame; what is left in the area starts the next header.
            const size_t take = std::min(left, c.payload.size() - c.payloadBytes);
            std::memcpy(c.payload.data() + c.payloadBytes, p, take);
            c.payloadBytes += take;
            p += take;
            left -= take;
            if (c.payloadBytes == c.payload.size()) frame(c);
          }
        }
      }
    }
    ::close(ep);
  });
  pumpIterations(state, pump, counter, perPeer);
  pump.quit();
  // After quit() has reaped the peers, each connection reads as closed, open falls to zero and the
  // thread ends. The pump closes the descriptors later, when it goes out of scope.
  reader.join();
}

// Paired rounds: each round runs the node and both raw pumps once for every
// size and peer count, one after the other, so that the machine's load
// falls on all of them alike. --rounds=N (default 5).
const std::vector<std::pair<int64_t, int64_t>> kArgs = {{64, 1}, {64 * 1024, 1}, {64, 5}, {64 * 1024, 5}};

void registerRounds(int rounds, double minTime) {
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& [size, peers] : kArgs) {
      // Size, peer count and round go into the name itself, as in "BM_NodeOneWay/64/5/round:2".
      // RatioReporter splits the name at the first slash and at "/round:", so both places must
      // change together.
      const std::string tail =
          "/" + std::to_string(size) + "/" + std::to_string(peers) + "/round:" + std::to_string(round);
      for (const auto& [name, fn] :
           std::vector<std::pair<std::string, void (*)(benchmark::State&)>>{
               {"BM_NodeOneWay", BM_NodeOneWay}, {"BM_RawOneWay", BM_RawOneWay},
               {"BM_RawOneWayOneThread", BM_RawOneWayOneThread}}) {
        // Real time is measured because the work happens in other threads and processes, while the
        // benchmark thread mostly sleeps.
        benchmark::RegisterBenchmark((name + tail).c_str(), fn)
            ->Args({size, peers})
            ->UseRealTime()
            ->MinTime(minTime)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// Prints, after the usual table, node / raw throughput for each size and
// peer count: each round's ratio, then min / median / max over the rounds.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Failed runs have no usable rate, and aggregates are not rounds.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const auto round = name.find("/round:");
      if (slash == std::string::npos || round == std::string::npos) continue;
      const auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      const std::string kind = name.substr(0, slash);
      // The name without its kind. It is therefore the same for all three transports in one round,
      // which is what lets print() pair them.
      const std::string key = name.substr(slash, round - slash) + name.substr(round);
      m_rates[kind][key] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print("node / raw", "BM_NodeOneWay", "BM_RawOneWay");
    print("node / raw one reading thread", "BM_NodeOneWay", "BM_RawOneWayOneThread");
    print("raw one reading thread / raw", "BM_RawOneWayOneThread", "BM_RawOneWay");
    std::fflush(stdout);
  }

 private:
  // Divides the rates of one kind by those of another, round by round, then groups the ratios by
  // size and peer count.
  void print(const char* what, const std::string& of, const std::string& to) {
    std::map<std::string, std::vector<double>> ratios;  // size/peers -> per round
    for (const auto& [key, rate] : m_rates[of]) {
      // Looking up a missing kind inserts an empty map; that leaves the map being iterated
      // untouched. Rounds without a positive rate on the other side are left out, so a line can
      // show fewer values than there were rounds.
      const auto base = m_rates[to].find(key);
      if (base == m_rates[to].end() || base->second <= 0) continue;
      // Cuts "/64/5/round:2..." down to "/64/5", which collects the rounds of one case under one
      // key.
      ratios[key.substr(0, key.find("/round:"))].push_back(rate / base->second);
    }
    for (auto& [args, values] : ratios) {
      std::printf("ratio %s frames per second %s:", what, args.c_str());
      for (double v : values) std::printf(" %.2f", v);
      std::printf("  %s\n", nrbench::minMedianMax(values).c_str());
    }
  }

  // Kind, then the rest of the benchmark name, to frames per second. Filled as runs are reported
  // and read in Finalize().
  std::map<std::string, std::map<std::string, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double minTime = 0.5;
  std::vector<char*> rest;
  // Takes out this program's own two options and keeps everything else, the program name included.
  // Left in, they would be rejected as unrecognized further down.
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      // The offset is the length of "--rounds=". Text that is no number parses as 0 and is raised
      // to one round.
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg.rfind("--round_time=", 0) == 0) {
      minTime = std::max(0.01, std::atof(arg.c_str() + 13));
    } else {
      rest.push_back(argv[i]);
    }
  }
  argc = int(rest.size());
  argv = rest.data();
  // Has to happen before the benchmarks are run, as these cases exist only through this call.
  registerRounds(rounds, minTime);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
