#include "Common/IPCAddress.h"
#include "Common/IPCNodeImpl.h"
#include "Common/IPCSyncNodeImpl.h"
#include "Common/Logger.h"
#include "Common/PipeTransport.h"
#include "NodeTestSupport.h"
#include "PipeTestSupport.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <boost/asio/io_context_strand.hpp>

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace NC = Nerith::Common;
using namespace nr::test::ipc;
using NC::IPCAddress;
using NC::IPCNodeImpl;
using Strings = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string header(uint32_t length) {
  unsigned char head[4];
  NC::PipeFrame::encodeLength(length, head);
  return std::string(reinterpret_cast<char*>(head), 4);
}

// Restores the process-wide transport settings a test changed.
struct TransportSettings {
  ~TransportSettings() {
    NC::PipeFrame::setBufferBudget(NC::PipeFrame::kDefaultBufferBudget);
    NC::PipeFrame::setPartialFrameTimeoutMs(NC::PipeFrame::kDefaultPartialFrameTimeoutMs);
  }
};

size_t countOf(Recorder& r, const std::string& what) {
  const auto all = r.described();
  return static_cast<size_t>(std::count(all.begin(), all.end(), what));
}


class NodeTest : public nr::test::TempEnvTest {
 protected:
  std::shared_ptr<IPCNodeImpl> make(const IPCAddress& address, uint32_t flags = 0) {
    auto node = std::make_shared<IPCNodeImpl>(io.io(), io.io(), strand, address, flags);
    node->start();
    if (!(flags & IPCNodeImpl::kNoListen)) {
      EXPECT_TRUE(nr::test::waitUntil([&] { return node->pendingAccepts() == 5; }, 30000));
    }
    return node;
  }

  Recorder& recorder(NC::IPCNode& node) {
    recorders.emplace_back();
    recorders.back().attach(node);
    return recorders.back();
  }

  static void sendText(NC::IPCNode& node, const IPCAddress& to, const std::string& text) {
    node.send(to, text.data(), static_cast<uint32_t>(text.size()));
  }

  static std::string socketOf(const IPCAddress& a) { return NC::pipeSocketPath(a.formatPipeName()); }

  // Declared before the I/O thread: handlers may still run until it is gone.
  std::deque<Recorder> recorders;
  IoThread io;
  std::shared_ptr<boost::asio::io_context::strand> strand =
      std::make_shared<boost::asio::io_context::strand>(io.io());
};

TEST_F(NodeTest, PeerConnectionGivesEventOneMessagesThenEventTwoAndKeepsFiveInstancesWaiting) {
  auto node = make(IPCAddress(5101));
  Recorder& r = recorder(*node);
  int fd = rawConnect(socketOf(IPCAddress(5101)));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_EQ(node->pendingAccepts(), 5);
  ASSERT_TRUE(writeAll(fd, frame("one") + frame("") + frame("two") + frame(std::string(70000, 'x'))));
  ::close(fd);
  ASSERT_TRUE(r.waitFor(5));
  const auto seen = r.seen();
  EXPECT_EQ(r.described(), (Strings{"e1", "m:one", "m:two", "m:" + std::string(70000, 'x'), "e2"}));
  EXPECT_EQ(seen[0].peer.flags(), IPCAddress::kConnection);
  EXPECT_FALSE(seen[0].peer.isValid());
  for (const Seen& s : seen) EXPECT_TRUE(sameAddress(s.peer, seen[0].peer));
  EXPECT_EQ(node->pendingAccepts(), 5);
}

TEST_F(NodeTest, SendToConnectionAddressAnswersOverItAndIsDroppedOnceItEnded) {
  auto node = make(IPCAddress(5102));
  Recorder& r = recorder(*node);
  int first = rawConnect(socketOf(IPCAddress(5102)));
  ASSERT_TRUE(writeAll(first, frame("ask")));
  ASSERT_TRUE(r.waitFor(2));
  const IPCAddress firstPeer = r.seen()[1].peer;
  sendText(*node, firstPeer, "answer");
  EXPECT_EQ(readExactly(first, 10), frame("answer"));
  ::close(first);
  ASSERT_TRUE(r.waitFor(3));
  EXPECT_EQ(r.described(), (Strings{"e1", "m:ask", "e2"}));

  // A later peer gets neither the stale reply nor a connection address
  // that names the ended connection.
  int second = rawConnect(socketOf(IPCAddress(5102)));
  ASSERT_TRUE(r.waitFor(4));
  const IPCAddress secondPeer = r.seen()[3].peer;
  EXPECT_FALSE(sameAddress(firstPeer, secondPeer));
  sendText(*node, firstPeer, "stale");
  sendText(*node, secondPeer, "fresh");
  EXPECT_EQ(readExactly(second, 9), frame("fresh"));
  ::close(second);
}

TEST_F(NodeTest, NodeThatDoesNotListenOpensNoPipeButGetsRepliesToItsOwnConnections) {
  const IPCAddress quietAddress(5103), serverAddress(5104);
  auto quiet = make(quietAddress, IPCNodeImpl::kNoListen);
  auto server = make(serverAddress);
  Recorder& quietSeen = recorder(*quiet);
  server->addMessageHandler(7, [&](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    const std::string answer = "re:" + std::string(p->begin(), p->end());
    server->send(peer, answer.data(), static_cast<uint32_t>(answer.size()));
  });
  sendText(*quiet, serverAddress, "hi");
  ASSERT_TRUE(quietSeen.waitFor(1));
  const auto seen = quietSeen.seen();
  EXPECT_EQ(quietSeen.described(), Strings{"m:re:hi"});  // no events for its own connections
  EXPECT_TRUE(sameAddress(seen[0].peer, serverAddress));
  EXPECT_EQ(quiet->pendingAccepts(), 0);
  EXPECT_FALSE(std::filesystem::exists(socketOf(quietAddress)));
  NC::IPCSyncNodeImpl probe{IPCAddress()};
  EXPECT_EQ(probe.request(quietAddress, "x", 1, 1000), nullptr);
}

TEST_F(NodeTest, EmptySendConnectsUnreachableTargetLosesPayloadAndLaterSendArrives) {
  auto sender = make(IPCAddress(5110), IPCNodeImpl::kNoListen);
  Recorder& replies = recorder(*sender);

  // 0 bytes: the peer sees the connection and no message.
  auto first = make(IPCAddress(5111));
  Recorder& firstSeen = recorder(*first);
  sender->send(IPCAddress(5111), nullptr, 0);
  ASSERT_TRUE(firstSeen.waitFor(1));

  // No pipe yet: lost without an event; once it exists, a new send arrives.
  const IPCAddress late(5112);
  sendText(*sender, late, "lost");
  auto lateNode = make(late);
  Recorder& lateSeen = recorder(*lateNode);
  sendText(*sender, late, "found");
  ASSERT_TRUE(lateSeen.waitFor(2));

  // Two targets that differ only in the process id share one connection;
  // replies name the first of them.
  const IPCAddress automatic;  // with this process's id
  const IPCAddress fixed(automatic.nodeId());
  ASSERT_NE(automatic.formatPipeName(), fixed.formatPipeName());
  auto shared = make(automatic);
  Recorder& sharedSeen = recorder(*shared);
  shared->addMessageHandler(9, [&](const IPCAddress& peer, const NC::IPCNode::Payload&) {
    shared->send(peer, "ok", 2);
  });
  sendText(*sender, automatic, "a");
  sendText(*sender, fixed, "b");
  ASSERT_TRUE(sharedSeen.waitFor(3));
  ASSERT_TRUE(replies.waitFor(2));

  EXPECT_EQ(firstSeen.described(), Strings{"e1"});
  EXPECT_EQ(lateSeen.described(), (Strings{"e1", "m:found"}));
  EXPECT_EQ(sharedSeen.described(), (Strings{"e1", "m:a", "m:b"}));
  EXPECT_TRUE(sameAddress(sharedSeen.seen()[1].peer, sharedSeen.seen()[2].peer));
  for (const Seen& s : replies.seen()) EXPECT_EQ(s.peer.formatPipeName(), automatic.formatPipeName());
  EXPECT_EQ(replies.described(), (Strings{"m:ok", "m:ok"}));
}

TEST_F(NodeTest, HandlersAreReplacedByIdAndAllShareOnePayload) {
  auto node = make(IPCAddress(5120));
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<const void*> vectors;
  auto handler = [&](const std::string& name) {
    return [&, name](const IPCAddress&, const NC::IPCNode::Payload& p) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(name);
      vectors.push_back(p.get());
    };
  };
  node->addMessageHandler(1, handler("old"));
  node->addMessageHandler(1, handler("new"));
  node->addMessageHandler(2, handler("other"));
  node->removeEventHandler(42);
  node->removeMessageHandler(43);
  Recorder& r = recorder(*node);  // id 1 again: replaces "new"
  node->addMessageHandler(3, handler("third"));
  int fd = rawConnect(socketOf(IPCAddress(5120)));
  ASSERT_TRUE(writeAll(fd, frame("p")));
  ASSERT_TRUE(r.waitFor(2));
  ::close(fd);
  std::lock_guard<std::mutex> lock(mutex);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Strings{"other", "third"}));
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], vectors[1]);
  EXPECT_EQ(vectors[0], r.seen()[1].vector.get());
}

TEST_F(NodeTest, HandlerMayAddRemoveAndClearHandlersItselfIncluded) {
  auto node = make(IPCAddress(5121));
  Recorder& r = recorders.emplace_back();
  NC::IPCNode& n = *node;
  // Message handler 1 replaces itself by 2 and drops the event handler;
  // 2 clears everything and installs the recorder; each message reaches
  // exactly the handlers registered when its delivery began.
  node->addEventHandler(5, [&](const IPCAddress& peer, int event) {
    r.add({event, peer, "first-event", {}});
    n.removeEventHandler(5);
  });
  node->addMessageHandler(1, [&](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    r.add({0, peer, "h1:" + std::string(p->begin(), p->end()), {}});
    n.removeMessageHandler(1);
    n.addMessageHandler(2, [&](const IPCAddress& peer2, const NC::IPCNode::Payload& p2) {
      r.add({0, peer2, "h2:" + std::string(p2->begin(), p2->end()), {}});
      n.clearHandlers();
      r.attach(n);
    });
  });
  int fd = rawConnect(socketOf(IPCAddress(5121)));
  ASSERT_TRUE(writeAll(fd, frame("a") + frame("b") + frame("c")));
  ASSERT_TRUE(r.waitFor(4));
  ::close(fd);
  ASSERT_TRUE(r.waitFor(5));
  EXPECT_EQ(r.described(), (Strings{"e1", "m:h1:a", "m:h2:b", "m:c", "e2"}));
  EXPECT_EQ(r.seen()[0].payload, "first-event");
}

TEST_F(NodeTest, NothingIsDeliveredAfterStopEvenToHandlersAddedLater) {
  auto node = make(IPCAddress(5130));
  auto witness = make(IPCAddress(5131));
  Recorder& r = recorders.emplace_back();
  Recorder& w = recorder(*witness);
  std::atomic<bool> stopped{false};
  node->addMessageHandler(1, [&](const IPCAddress& peer, const NC::IPCNode::Payload& p) {
    r.add({0, peer, std::string(p->begin(), p->end()), {}});
    node->stop();
    r.attach(*node, 2);
    stopped = true;
  });
  int fd = rawConnect(socketOf(IPCAddress(5130)));
  ASSERT_TRUE(writeAll(fd, frame("first") + frame("queued")));
  ASSERT_TRUE(nr::test::waitUntil([&] { return stopped.load(); }, 30000));
  ASSERT_TRUE(writeAll(fd, frame("later")));
  ::close(fd);
  // The same I/O thread still delivers for other nodes.
  int other = rawConnect(socketOf(IPCAddress(5131)));
  ASSERT_TRUE(writeAll(other, frame("w")));
  ASSERT_TRUE(w.waitFor(2));
  ::close(other);
  EXPECT_EQ(r.described(), Strings{"m:first"});
}

TEST_F(NodeTest, NodeAndItsSocketsAreFreedOnceTheContextIsGone) {
  std::weak_ptr<IPCNodeImpl> listening, quiet;
  const IPCAddress at(5140);
  {
    IoThread own;
    auto ownStrand = std::make_shared<boost::asio::io_context::strand>(own.io());
    auto server = std::make_shared<IPCNodeImpl>(own.io(), own.io(), ownStrand, at, 0);
    auto client = std::make_shared<IPCNodeImpl>(own.io(), own.io(), ownStrand, IPCAddress(5141),
                                                IPCNodeImpl::kNoListen);
    server->start();
    client->start();
    Recorder r;
    r.attach(*client);
    server->addMessageHandler(1, [&](const IPCAddress& peer, const NC::IPCNode::Payload&) {
      server->send(peer, "r", 1);
    });
    ASSERT_TRUE(nr::test::waitUntil([&] { return server->pendingAccepts() == 5; }, 30000));
    sendText(*client, at, "q");
    ASSERT_TRUE(r.waitFor(1));
    listening = server;
    quiet = client;
    server->clearHandlers();  // its handler uses `server`, reset below
    client.reset();
    // Its own connections do not hold the quiet node.
    EXPECT_TRUE(nr::test::waitUntil([&] { return quiet.expired(); }, 30000));
    server.reset();
    // Pending accepts keep a listening node while its context runs.
    EXPECT_FALSE(listening.expired());
    EXPECT_TRUE(std::filesystem::exists(socketOf(at)));
  }
  EXPECT_TRUE(listening.expired());
  EXPECT_FALSE(std::filesystem::exists(socketOf(at)));
}

TEST_F(NodeTest, ClientProcessKilledWithSigkillGivesEventTwo) {
  auto node = make(IPCAddress(5150, IPCAddress::kNoSession));
  Recorder& r = recorder(*node);
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nr_ipc_helper"), {"hold", "5150", "2", "hello"});
  ASSERT_TRUE(helper.waitForStarted(20000));
  ASSERT_TRUE(r.waitFor(2, 20000));
  EXPECT_EQ(r.described(), (Strings{"e1", "m:hello"}));
  ASSERT_EQ(::kill(static_cast<pid_t>(helper.processId()), SIGKILL), 0);
  ASSERT_TRUE(r.waitFor(3));
  ASSERT_TRUE(helper.waitForFinished(20000));
  EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
  const auto seen = r.seen();
  EXPECT_EQ(describe(seen[2]), "e2");
  EXPECT_TRUE(sameAddress(seen[2].peer, seen[0].peer));
}

// What peers can make a node hold: frame buffers, the memory of all frames
// being read, stalled frames and accepts that fail for want of descriptors.

// Each peer announces the largest frame and sends 1 MiB of it. The node
// holds what arrived (plus one read in flight), never the announced length,
// and closes the peers that would take it past the budget of all frames.
TEST_F(NodeTest, HundredPeersAnnouncing64MiBLeaveTheNodeUnder100MiB) {
  TransportSettings settings;
  constexpr size_t kPeers = 100;
  constexpr size_t kSent = 1u << 20;
  constexpr size_t kChunk = 64 * 1024;  // the reader's largest read
  resetMemoryPeak();
  const uint64_t rssBefore = memoryFigure("VmRSS");
  NC::PipeFrame::resetPeakBufferedBytes();
  auto node = make(IPCAddress(5301));
  Recorder& r = recorder(*node);

  const std::string lead = header(NC::PipeFrame::kDefaultMaxLength);
  const std::string body(kSent, 'b');
  struct Peer {
    int fd = -1;
    size_t done = 0;
    bool closed = false;
  };
  std::vector<Peer> peers(kPeers);
  for (Peer& p : peers) {
    p.fd = rawConnect(socketOf(IPCAddress(5301)));
    ASSERT_GE(p.fd, 0);
    ASSERT_EQ(::fcntl(p.fd, F_SETFL, O_NONBLOCK), 0);
  }
  const size_t total = lead.size() + body.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (size_t busy = kPeers; busy > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::vector<pollfd> waiting;
    for (Peer& p : peers)
      if (!p.closed && p.done < total) waiting.push_back({p.fd, POLLOUT, 0});
    busy = waiting.size();
    if (busy == 0 || ::poll(waiting.data(), waiting.size(), 200) <= 0) continue;
    for (Peer& p : peers) {
      if (p.closed || p.done == total) continue;
      const std::string& part = p.done < lead.size() ? lead : body;
      const size_t at = p.done < lead.size() ? p.done : p.done - lead.size();
      const ssize_t n = ::send(p.fd, part.data() + at, part.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        p.done += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        p.closed = true;
    }
  }
  // Settled: every peer still open holds its 1 MiB and one read of the rest.
  const uint64_t perOpenPeer = kSent + kChunk;
  ASSERT_TRUE(nr::test::waitUntil(
      [&] {
        const size_t open = kPeers - std::min(kPeers, countOf(r, "e2"));
        return countOf(r, "e1") == kPeers && NC::PipeFrame::bufferedBytes() == open * perOpenPeer;
      },
      60000))
      << NC::PipeFrame::bufferedBytes() << " bytes held, " << countOf(r, "e2") << " peers closed";
  const size_t closed = countOf(r, "e2");
  EXPECT_GT(closed, 0u);
  EXPECT_LE(NC::PipeFrame::peakBufferedBytes(), NC::PipeFrame::kDefaultBufferBudget);
  EXPECT_GE(NC::PipeFrame::bufferedBytes(), NC::PipeFrame::kDefaultBufferBudget - perOpenPeer);
  // A sanitizer keeps freed memory (and shadow memory of its own), so only
  // a plain build measures the process.
  if (!kSanitized) {
    EXPECT_LT(memoryFigure("VmHWM"), rssBefore + (100u << 20));
  }

  for (Peer& p : peers) ::close(p.fd);
  ASSERT_TRUE(nr::test::waitUntil([&] { return countOf(r, "e2") == kPeers; }, 20000));
  EXPECT_TRUE(nr::test::waitUntil([] { return NC::PipeFrame::bufferedBytes() == 0; }, 20000));
  // The node still serves a peer with an ordinary frame.
  int fd = rawConnect(socketOf(IPCAddress(5301)));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, frame("after")));
  EXPECT_TRUE(nr::test::waitUntil([&] { return countOf(r, "m:after") == 1; }, 30000));
  ::close(fd);
}

// A frame that stops arriving closes its connection once its time is up;
// a connection that is quiet between frames stays open.
TEST_F(NodeTest, StalledPartialFrameClosesItsConnection) {
  TransportSettings settings;
  NC::PipeFrame::setPartialFrameTimeoutMs(150);
  auto node = make(IPCAddress(5302));
  Recorder& r = recorder(*node);
  int quiet = rawConnect(socketOf(IPCAddress(5302)));
  ASSERT_GE(quiet, 0);
  ASSERT_TRUE(writeAll(quiet, frame("whole")));
  ASSERT_TRUE(nr::test::waitUntil([&] { return countOf(r, "m:whole") == 1; }, 30000));

  for (const std::string& partial : {header(100).substr(0, 2), header(100) + std::string(10, 'p')}) {
    SCOPED_TRACE(partial.size());
    int fd = rawConnect(socketOf(IPCAddress(5302)));
    ASSERT_GE(fd, 0);
    timeval limit{20, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_TRUE(writeAll(fd, partial));
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the node ended the connection
    ::close(fd);
  }
  ASSERT_TRUE(nr::test::waitUntil([&] { return countOf(r, "e2") == 2; }, 30000));
  char byte;
  EXPECT_EQ(::recv(quiet, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ASSERT_TRUE(writeAll(quiet, frame("later")));
  EXPECT_TRUE(nr::test::waitUntil([&] { return countOf(r, "m:later") == 1; }, 30000));
  ::close(quiet);
  EXPECT_TRUE(nr::test::waitUntil([] { return NC::PipeFrame::bufferedBytes() == 0; }, 30000));
}

// With no descriptor left, accepts fail: the node waits between attempts,
// longer each time, logs the burst once and accepts the peer once
// descriptors are free again.
TEST_F(NodeTest, AcceptFailingForWantOfDescriptorsBacksOff) {
#ifdef NR_SANITIZE_UNDEFINED
  // Its type checks open a pipe to probe memory: with no descriptor left
  // every virtual call would be reported as a bad object.
  GTEST_SKIP() << "UndefinedBehaviorSanitizer needs free descriptors";
#endif
  NC::Log::InitializeLogger(env.path("logs"), NC::LogLevel::TRACE);
  auto node = make(IPCAddress(5303));
  Recorder& r = recorder(*node);
  const std::string path = socketOf(IPCAddress(5303));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(client + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool failedOften = nr::test::waitUntil([&] { return node->acceptFailures() >= 8; }, 20000);
  const uint32_t backoff = node->acceptBackoffMs();
  const int waiting = node->pendingAccepts();
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(failedOften);
  EXPECT_GT(backoff, IPCNodeImpl::kAcceptBackoffMinMs);  // it grew
  EXPECT_LE(backoff, IPCNodeImpl::kAcceptBackoffMaxMs);
  EXPECT_LT(waiting, 5);  // failed instances wait before they listen again

  ASSERT_TRUE(writeAll(client, frame("in"))) << errno;
  ASSERT_TRUE(nr::test::waitUntil([&] { return countOf(r, "m:in") == 1; }, 20000));
  EXPECT_TRUE(nr::test::waitUntil([&] { return node->pendingAccepts() == 5; }, 20000));
  EXPECT_EQ(node->acceptBackoffMs(), 0u);
  ::close(client);
  node->stop();
  NC::Log::ExitLogger();

  std::string log;
  for (const auto& file : std::filesystem::directory_iterator(env.path("logs"))) log += nr::test::readFile(file.path());
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("failed to accept on", pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 1u);
}

}  // namespace
