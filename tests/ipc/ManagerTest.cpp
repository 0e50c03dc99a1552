/*
 * Exercises the process-wide messaging manager over real sockets: node identity and lifetime,
 * start and shut-down, use from inside handlers, a second process, ordering under load and
 * back-pressure. The fixture starts the manager before each test and stops it afterwards, so tests
 * that stop it themselves depend on repeated stops being accepted. Nodes start asynchronously, so
 * a test waits for a node's socket file to exist before it sends anything there. Traffic is then
 * observed through recorders, whose entries read "e1" and "e2" for events and "m:" plus the
 * payload for messages. Tests use their own node numbers in the 5200s, which keeps their sockets
 * apart.
 */
#include "Common/IPCAddress.h"
#include "Common/IPCManager.h"
#include "Common/Logger.h"
#include "Common/PipeTransport.h"
#include "Common/IPCNodeImpl.h"
#include "NodeTestSupport.h"
#include "PipeTestSupport.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <system_error>

namespace {

namespace NC = Nerith::Common;
using namespace nr::test::ipc;
using NC::IPCAddress;
using NC::IPCManager;
using Strings = std::vector<std::string>;

std::string socketOf(const IPCAddress& a) { return NC::pipeSocketPath(a.formatPipeName()); }

// The socket file's existence is taken as the sign that the node listens. It is polled for up to
// 30 seconds, and false means it never appeared.
bool listening(const IPCAddress& a) {
  return nr::test::waitUntil([&] { return std::filesystem::exists(socketOf(a)); }, 30000);
}

// The directory iterator holds a descriptor of its own while it walks, so each result includes
// that one. It cancels out when two results are compared, which is the only use made of the count.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

class ManagerTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override { ipc.initialize(); }
  void TearDown() override { ipc.uninitialize(); }

  // References handed out here stay valid while more recorders are added, because appending to a
  // deque does not move its elements. A vector would break the attached handlers when it grows.
  Recorder& recorder(NC::IPCNode& node) {
    recorders.emplace_back();
    recorders.back().attach(node);
    return recorders.back();
  }

  // Once a node made afterwards listens, every start posted before it ran.
  void drainStarts() {
    // This number must stay unused by the tests: an existing node or socket file at it would make
    // the wait succeed at once and prove nothing about earlier starts.
    const IPCAddress probe(5299);
    auto node = ipc.createNode(probe, 0);
    ASSERT_TRUE(listening(probe));
    ipc.releaseNode(node);
  }

  // Declared first: handlers may run until uninitialize in TearDown.
  std::deque<Recorder> recorders;
  // The manager is a singleton, so whatever state a test leaves in it is what the next SetUp
  // meets.
  IPCManager& ipc = IPCManager::getInstance();
};

TEST_F(ManagerTest, OneLiveNodePerAddressWhateverTheLaterFlagsOrProcessId) {
  auto quiet = ipc.createNode(IPCAddress(5201), 1);
  // Flags 1 asks for a node that does not listen, 0 for one that does. The later 0 must not turn
  // the existing node into a listening one, which the last check on 5201 confirms.
  auto again = ipc.createNode(IPCAddress(5201), 0);
  EXPECT_EQ(quiet, again);
  EXPECT_EQ(&IPCManager::getInstance(), &ipc);

  const IPCAddress automatic;
  // Same node number as the automatic address but a different pipe name. The manager must match on
  // the number alone, and the node keeps the name it was first made with.
  const IPCAddress fixed(automatic.nodeId());
  auto first = ipc.createNode(automatic, 0);
  auto second = ipc.createNode(fixed, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->address().formatPipeName(), automatic.formatPipeName());
  EXPECT_TRUE(listening(automatic));
  // A missing socket file means nothing while a start may still be pending, so the queue is
  // drained before the two checks for absence.
  drainStarts();
  EXPECT_FALSE(std::filesystem::exists(socketOf(fixed)));
  EXPECT_FALSE(std::filesystem::exists(socketOf(IPCAddress(5201))));
  for (auto* n : {&quiet, &again, &first, &second}) ipc.releaseNode(*n);
}

TEST_F(ManagerTest, ReleaseKeepsANodeThatIsStillHeldAndForgetsOneThatIsGone) {
  auto node = ipc.createNode(IPCAddress(5202), 1);
  auto other = node;
  // Release clears the caller's pointer, but the copy in other keeps the node alive, so the next
  // createNode for 5202 must find that same node.
  ipc.releaseNode(node);
  EXPECT_EQ(node, nullptr);
  std::shared_ptr<NC::IPCNode> empty;
  // Releasing an empty pointer must be accepted and do nothing.
  ipc.releaseNode(empty);
  EXPECT_EQ(ipc.createNode(IPCAddress(5202), 1), other);

  // Dropped without releaseNode: the next call makes and starts a new node.
  std::weak_ptr<NC::IPCNode> old = other;
  other.reset();
  // The last reference may be dropped elsewhere a little later. Calling createNode before the node
  // has expired could return the old, non-listening one.
  ASSERT_TRUE(nr::test::waitUntil([&] { return old.expired(); }, 30000));
  auto fresh = ipc.createNode(IPCAddress(5202), 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(listening(IPCAddress(5202)));

  // A listening node lives on after its release, handlers and all.
  Recorder& r = recorder(*fresh);
  std::weak_ptr<NC::IPCNode> released = fresh;
  ipc.releaseNode(fresh);
  auto back = ipc.createNode(IPCAddress(5202), 0);
  EXPECT_EQ(back, released.lock());
  // The blocking node is a temporary that dies at the end of this statement. Its connection closes
  // with it, which is where the closing "e2" comes from.
  ipc.createSyncNode(IPCAddress())->send(IPCAddress(5202), "still", 5);
  ASSERT_TRUE(r.waitFor(3));
  EXPECT_EQ(r.described(), (Strings{"e1", "m:still", "e2"}));
  ipc.releaseNode(back);
}

TEST_F(ManagerTest, NotRunningManagerMakesNoNodeButWorkingBlockingNodes) {
  // The log goes to the test's own folder, and the logger is shut down before the file is read so
  // that the error line is in it.
  const std::string logs = env.makeDir("logs");
  NC::Log::InitializeLogger(logs, NC::LogLevel::TRACE);
  ipc.uninitialize();
  ipc.uninitialize();
  // Unlike ordinary nodes, blocking nodes are not shared per address: two calls with 5203 give two
  // objects, even while the manager is stopped.
  auto sync1 = ipc.createSyncNode(IPCAddress(5203));
  auto sync2 = ipc.createSyncNode(IPCAddress(5203));
  EXPECT_NE(sync1, sync2);
  EXPECT_EQ(ipc.createNode(IPCAddress(5204), 0), nullptr);
  NC::Log::ExitLogger();
  const std::string text = nr::test::readFile(logs + "/ipc_test.log");
  EXPECT_NE(text.find("[error]:"), std::string::npos) << text;
  EXPECT_NE(text.find("[Nerith::Common::IPCManager::createNode]messaging is not initialized"), std::string::npos)
      << text;

  // Running again, on a fresh context: nodes work, and so does the
  // blocking node made while idle.
  ipc.initialize();
  auto node = ipc.createNode(IPCAddress(5204), 0);
  ASSERT_NE(node, nullptr);
  // The handler holds a raw pointer because the node stores the handler: a shared pointer in it
  // would make the node own itself and never expire.
  node->addMessageHandler(1, [n = node.get()](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    n->send(peer, p->data(), static_cast<uint32_t>(p->size()));
  });
  ASSERT_TRUE(listening(IPCAddress(5204)));
  auto reply = sync1->request(IPCAddress(5204), "ping", 4, 20000);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "ping");
  node->clearHandlers();
  ipc.releaseNode(node);
}

TEST_F(ManagerTest, UninitializeFromAHandlerRaisesResourceDeadlockAndStopsFurtherHandlers) {
  auto node = ipc.createNode(IPCAddress(5205), 0);
  std::atomic<int> calls{0};
  // Not atomic, yet read by the test thread: the handler writes it before it sets done, and the
  // test reads it only after seeing done true. Keep that order.
  std::error_code raised;
  std::atomic<bool> done{false};
  node->addMessageHandler(1, [&](const IPCAddress&, const NC::IPCNode::Payload&) {
    ++calls;
    try {
      // Stopping has to wait for the I/O thread, which is the very thread running this handler, so
      // it must raise an error instead of blocking for ever.
      IPCManager::getInstance().uninitialize();
    } catch (const std::system_error& e) {
      raised = e.code();
    }
    done = true;
  });
  ASSERT_TRUE(listening(IPCAddress(5205)));
  // Two frames on one connection: the second one is never handled.
  auto sync = ipc.createSyncNode(IPCAddress());
  sync->send(IPCAddress(5205), "a", 1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return done.load(); }, 30000));
  EXPECT_EQ(raised, std::errc::resource_deadlock_would_occur);
  // Sent only after the failed stop, so a handler call for it would raise calls to 2. The later
  // check for 1 shows that the failed attempt already ended delivery.
  sync->send(IPCAddress(5205), "b", 1);
  ipc.releaseNode(node);
  ipc.uninitialize();  // from here: completes the shut-down
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ipc.createNode(IPCAddress(5206), 0), nullptr);
}

TEST_F(ManagerTest, HandlersMayUseTheManagerOnTheIoThread) {
  auto node = ipc.createNode(IPCAddress(5207), 0);
  // This recorder is not attached to the node. Only the handler adds to it, so a single entry is
  // expected, with no "e1" before it.
  Recorder& r = recorders.emplace_back();
  node->addMessageHandler(1, [&](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    auto& m = IPCManager::getInstance();
    auto helper = m.createNode(IPCAddress(5208), 1);
    // Asks for the same address with other flags while helper is still held, so the recorded text
    // ends in ":same" only if both calls return one node.
    auto same = m.createNode(IPCAddress(5208), 0);
    r.add({0, peer, std::string(p->begin(), p->end()) + (helper == same ? ":same" : ":different"), {}});
    m.releaseNode(helper);
    m.releaseNode(same);
  });
  ASSERT_TRUE(listening(IPCAddress(5207)));
  ipc.createSyncNode(IPCAddress())->send(IPCAddress(5207), "x", 1);
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(r.described(), Strings{"m:x:same"});
  ipc.releaseNode(node);
}

TEST_F(ManagerTest, NodesAndSocketsAreGoneAfterReleaseAndUninitialize) {
  // The baseline is taken with the manager stopped, so that the descriptors of a running context
  // are not counted in it.
  ipc.uninitialize();
  const IPCAddress serverAddress(5210);
  // A deep pipe folder is reached through a descriptor the process keeps.
  socketOf(serverAddress);
  const size_t before = openDescriptors();
  ipc.initialize();
  auto server = ipc.createNode(serverAddress, 0);
  auto client = ipc.createNode(IPCAddress(5211), 1);
  server->addMessageHandler(1, [n = server.get()](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    n->send(peer, p->data(), static_cast<uint32_t>(p->size()));
  });
  Recorder& r = recorder(*client);
  ASSERT_TRUE(listening(serverAddress));
  client->send(serverAddress, "round", 5);
  ASSERT_TRUE(r.waitFor(1));
  // Weak pointers watch the nodes without keeping them alive; after the stop both must have
  // expired, which shows that no handler or pending work still owns them.
  std::weak_ptr<NC::IPCNode> weakServer = server, weakClient = client;
  ipc.releaseNode(server);
  ipc.releaseNode(client);
  ipc.uninitialize();
  EXPECT_TRUE(weakServer.expired());
  EXPECT_TRUE(weakClient.expired());
  EXPECT_FALSE(std::filesystem::exists(socketOf(serverAddress)));
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ManagerTest, NodesInTwoProcessesTalkAndAnEndedPeerGivesEventTwo) {
  const IPCAddress at(5220, IPCAddress::kNoSession);
  auto node = ipc.createNode(at, 0);
  Recorder& r = recorder(*node);
  // Registered beside the recorder's own handlers, not in their place: the message is both
  // recorded and answered.
  node->addMessageHandler(2, [n = node.get()](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    const std::string answer = "echo:" + std::string(p->begin(), p->end());
    n->send(peer, answer.data(), static_cast<uint32_t>(answer.size()));
  });
  ASSERT_TRUE(listening(at));
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nr_ipc_helper"), {"ask", "5220", "2", "hi"});
  ASSERT_TRUE(helper.waitForStarted(20000));
  std::string out;
  // The helper's output may arrive in pieces, so it is gathered until the newline that ends the
  // reply.
  ASSERT_TRUE(nr::test::waitUntil(
      [&] {
        out += helper.readAllStandardOutput().toStdString();
        return out.find('\n') != std::string::npos;
      },
      20000));
  EXPECT_EQ(out, "reply:echo:hi\n");
  // The helper waits on its input after printing. Closing it lets the helper release its node and
  // exit, and the lost connection then gives the third entry, "e2".
  helper.closeWriteChannel();
  ASSERT_TRUE(helper.waitForFinished(20000));
  EXPECT_EQ(helper.exitCode(), 0);
  ASSERT_TRUE(r.waitFor(3));
  EXPECT_EQ(r.described(), (Strings{"e1", "m:hi", "e2"}));
  node->clearHandlers();
  ipc.releaseNode(node);
}

// Connections of one node are read on several threads: frames from several
// peers at once, and the answers to each, keep the order of their
// connection, and each connection's event 1 comes before its messages.
TEST_F(ManagerTest, ManyConnectionsAtOnceKeepTheOrderOfEach) {
  constexpr int kPeers = 6;
  constexpr int kFrames = 300;
  const IPCAddress serverAddress(5230);
  auto server = ipc.createNode(serverAddress, 0);
  Recorder& seen = recorder(*server);
  server->addMessageHandler(2, [n = server.get()](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    n->send(peer, p->data(), static_cast<uint32_t>(p->size()));
  });
  ASSERT_TRUE(listening(serverAddress));
  std::vector<std::shared_ptr<NC::IPCNode>> clients;
  std::vector<Recorder*> answers;
  for (int c = 0; c < kPeers; ++c) {
    clients.push_back(ipc.createNode(IPCAddress(5231 + c), 1));
    answers.push_back(&recorder(*clients.back()));
  }
  // Frames of 1 to 3 KiB, so that reads end inside frames.
  auto frame = [](int c, int i) {
    // The text names its sender and position, then is padded to size. For c = 2 and i = 4 it
    // starts "2:4:", and 4 % 3 = 1 gives 2048 bytes filled up with 'c'.
    std::string text = std::to_string(c) + ":" + std::to_string(i) + ":";
    text.resize(1024 + size_t(i % 3) * 1024, char('a' + c));
    return text;
  };
  std::vector<std::thread> senders;
  for (int c = 0; c < kPeers; ++c)
    senders.emplace_back([&, c] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string text = frame(c, i);
        clients[size_t(c)]->send(serverAddress, text.data(), uint32_t(text.size()));
      }
    });
  for (auto& t : senders) t.join();
  for (int c = 0; c < kPeers; ++c) {
    ASSERT_TRUE(answers[size_t(c)]->waitFor(kFrames, 20000)) << c;
    const auto got = answers[size_t(c)]->seen();
    // Compared from index 0, so a client's recorder must hold nothing ahead of the answers: the
    // side that connects gets no event 1 entry.
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[size_t(i)].payload, frame(c, i)) << c << " " << i;
  }
  // Each connection gives one event and 300 frames, so 6 * 301 = 1806 entries are awaited.
  ASSERT_TRUE(seen.waitFor(size_t(kPeers) * (kFrames + 1), 20000));
  // Per connection: event 1, then its frames in order.
  std::map<uint64_t, std::vector<std::string>> byConnection;
  // Entries of different connections may interleave in the recorder. Grouping by the peer's node
  // number, which differs per connection, leaves the order within each one.
  for (const Seen& s : seen.seen()) byConnection[s.peer.nodeId()].push_back(describe(s));
  ASSERT_EQ(byConnection.size(), size_t(kPeers));
  std::set<int> peersSeen;
  for (const auto& [connection, items] : byConnection) {
    ASSERT_EQ(items.size(), size_t(kFrames + 1));
    EXPECT_EQ(items.front(), "e1");
    // Skips the "m:" and reads up to the next colon: "m:3:0:ddd" gives 3. Collecting these numbers
    // shows that each client had a connection of its own.
    const int c = std::atoi(items[1].c_str() + 2);
    peersSeen.insert(c);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(items[size_t(i) + 1], "m:" + frame(c, i)) << connection;
  }
  EXPECT_EQ(peersSeen.size(), size_t(kPeers));
  for (auto& client : clients) ipc.releaseNode(client);
  server->clearHandlers();
  ipc.releaseNode(server);
}

}  // namespace

namespace {

// Peers flood a node whose handler does not return: the whole frames that
// wait for it stay within the node's bound (plus what each connection had
// begun to read), the flooding connections hold back their reads, and once
// the handler goes on every frame arrives.
TEST_F(ManagerTest, SlowHandlerHoldsFloodingPeersBackWithinTheQueueBound) {
  // In numbers: 16 peers * 64 frames * 64 KiB is a flood of 64 MiB, against a bound of 4 MiB and a
  // slack of 16 * 4 * 64 KiB = 4 MiB, so at most 8 MiB may ever be queued.
  constexpr size_t kPeers = 16;
  constexpr size_t kFrames = 64;
  constexpr size_t kSize = 64 * 1024;
  constexpr uint64_t kBound = 4u << 20;
  // Each connection may finish the read under way when the bound is
  // reached: its room and one read area of the next frames.
  constexpr uint64_t kSlack = kPeers * 4 * kSize;
  const IPCAddress address(5215);
  auto node = ipc.createNode(address, 0);
  auto impl = std::dynamic_pointer_cast<NC::IPCNodeImpl>(node);
  ASSERT_TRUE(impl);
  // Set before any peer connects, so the whole flood is measured against this bound.
  impl->setQueueBudget(kBound);
  ASSERT_TRUE(listening(address));

  std::mutex lock;
  std::condition_variable changed;
  bool go = false;
  size_t handled = 0;
  auto release = [&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      go = true;
    }
    changed.notify_all();
  };
  // Whatever way the test ends, the handler lets the I/O thread go.
  struct Releaser {
    std::function<void()> release;
    // Also runs when an ASSERT returns early. After the explicit release further down it merely
    // sets go to true again.
    ~Releaser() { release(); }
  } releaser{release};
  node->addMessageHandler(1, [&](const IPCAddress&, const NC::IPCNode::Payload& payload) {
    std::unique_lock<std::mutex> hold(lock);
    // The first frame blocks here and holds up the I/O thread. Once go is true, later frames pass
    // straight through.
    changed.wait(hold, [&] { return go; });
    if (payload->size() == kSize) ++handled;
    changed.notify_all();
  });

  // Every peer is connected before the handler holds the I/O thread.
  std::atomic<size_t> connected{0};
  node->addEventHandler(1, [&](const IPCAddress&, int event) {
    if (event == 1) ++connected;
  });
  std::vector<int> fds;
  for (size_t i = 0; i < kPeers; ++i) {
    const int fd = rawConnect(socketOf(address));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(nr::test::waitUntil([&] { return connected.load() == kPeers; }, 30000));

  const uint64_t rssBefore = memoryFigure("VmRSS");
  // One wire frame: a 4-byte length, written over the first four letters by the next line, then 64
  // KiB of payload. The sender threads share it read-only, so it must outlive them.
  std::string flood(4 + kSize, 'f');
  NC::PipeFrame::encodeLength(kSize, reinterpret_cast<unsigned char*>(&flood[0]));
  std::atomic<size_t> finished{0};
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([fd, &flood, &finished] {
      // The write blocks once the node stops reading and the socket buffers are full. A failed
      // write ends the loop early, and the thread still counts as finished.
      for (size_t n = 0; n < kFrames && writeAll(fd, flood); ++n) {
      }
      ++finished;
    });
  }
  // Settled: every peer has either sent all it had or is held back.
  const bool settled = nr::test::waitUntil(
      [&] { return finished.load() == kPeers || impl->pausedConnections() == kPeers; }, 60000);
  const uint64_t peak = impl->peakQueuedBytes();
  const uint64_t rssAfter = memoryFigure("VmRSS");
  // Memory use can also shrink between the two readings; the unsigned subtraction would then wrap
  // to a huge growth.
  const uint64_t rssGrowth = rssAfter > rssBefore ? rssAfter - rssBefore : 0;
  std::printf("flood of %zu peers x %zu frames of %zu bytes: peak queued %llu bytes, RSS growth %llu bytes\n", kPeers,
              kFrames, kSize, static_cast<unsigned long long>(peak), static_cast<unsigned long long>(rssGrowth));
  // Only EXPECT is used until the senders are joined: an early return would destroy running
  // threads, which ends the process.
  EXPECT_TRUE(settled);
  // At least one sender must still be stuck, otherwise the flood was swallowed whole and nothing
  // was held back.
  EXPECT_LT(finished.load(), kPeers);
  EXPECT_LE(peak, kBound + kSlack);
  EXPECT_LT(rssGrowth, uint64_t(kPeers * kFrames * kSize / 2));

  release();
  {
    std::unique_lock<std::mutex> hold(lock);
    // All 16 * 64 = 1024 frames must arrive at full size: holding peers back may delay frames but
    // not lose or cut them.
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return handled == kPeers * kFrames; }))
        << handled << " frames handled";
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(finished.load(), kPeers);
  EXPECT_TRUE(nr::test::waitUntil([&] { return impl->queuedBytes() == 0 && impl->pausedConnections() == 0; }, 30000));
  EXPECT_LE(impl->peakQueuedBytes(), kBound + kSlack);
  for (int fd : fds) ::close(fd);
  node->clearHandlers();
  // This second owner has to go as well, or the node would outlive its release.
  impl.reset();
  ipc.releaseNode(node);
}

}  // namespace
