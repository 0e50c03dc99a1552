/*
 * Runs a blocking IPC node against real listeners on Unix sockets and checks its requests and
 * one-way sends. The test thread makes the blocking calls, while a server pool on a separate I/O
 * thread answers them and notes connections, messages and disconnections in a shared record. Tests
 * therefore wait on that record before they compare its counts. Where a peer has to misbehave, a
 * raw listening socket replaces the pool, and the last test talks to a helper process instead.
 */
#include "Common/IPCAddress.h"
#include "Common/IPCSyncNodeImpl.h"
#include "Common/PipeTransport.h"
#include "PipeTestSupport.h"
#include "nrtest/TempEnv.h"

#include <boost/asio/steady_timer.hpp>

#include <QProcess>

#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <thread>

#include <csignal>

namespace {

namespace NC = Nerith::Common;
using namespace nr::test::ipc;
using NC::IPCAddress;
using Clock = std::chrono::steady_clock;

// A null reply becomes the text "<null>", so a failed request shows up as a readable mismatch
// instead of a null dereference.
std::string str(const std::shared_ptr<std::vector<uint8_t>>& v) {
  return v ? std::string(v->begin(), v->end()) : std::string("<null>");
}

class SyncNodeTest : public nr::test::TempEnvTest {
 protected:
  // Listening starts inside io.run, on the I/O thread, and has been requested by the time this
  // returns, so a test can connect straight away. The lambda's 0 only gives io.run a value to hand
  // back.
  std::shared_ptr<ServerPool> serve(const IPCAddress& at, ServerPool::Reply reply) {
    auto p = std::make_shared<ServerPool>(io.io(), at.formatPipeName(), std::move(reply));
    io.run([&] {
      p->listen(5);
      return 0;
    });
    return p;
  }

  IoThread io;
  NC::IPCSyncNodeImpl node{IPCAddress()};
};

TEST_F(SyncNodeTest, RequestReturnsExactlyTheReplyWhateverItsSize) {
  IPCAddress target(4101);
  // Reversing and adding "!" turns "abc" into "cba!", so neither an echo of the request nor a
  // reply cut by one byte would pass.
  auto server = serve(target, [](const std::string& p) -> std::optional<std::string> {
    return std::string(p.rbegin(), p.rend()) + "!";
  });
  // 1 MiB does not fit one socket read: the reply is read until whole.
  for (size_t size : {size_t(1), size_t(64), size_t(64 * 1024), size_t(1 << 20)}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    auto reply = node.request(target, payload.data(), static_cast<int32_t>(size), 30000);
    EXPECT_EQ(str(reply), std::string(payload.rbegin(), payload.rend()) + "!") << size;
  }
  // Each request had its own connection, closed afterwards.
  EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 4; }));
  EXPECT_EQ(server->record.connected, 4);
}

TEST_F(SyncNodeTest, RequestWithoutReplyGivesNullAfterTheTimeout) {
  IPCAddress target(4102);
  auto server = serve(target, nullptr);
  auto started = Clock::now();
  auto reply = node.request(target, "ask", 3, 300);
  auto waited = Clock::now() - started;
  EXPECT_EQ(reply, nullptr);
  // The lower bound is 10 ms under the 300 ms timeout, which leaves room for timer rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(30));  // it gives up: a bound, not a measure
  // The node saw the request and then the end of the connection.
  EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; }));
  EXPECT_EQ(server->record.messages, std::vector<std::string>{"ask"});
}

TEST_F(SyncNodeTest, EmptyOrOversizedReplyIsNull) {
  struct Case {
    std::string reply;
    uint32_t bound;
  };
  // The first case keeps the default bound, so only emptiness can reject the reply; the second is
  // 17 bytes against a bound of 16, one too many.
  const Case cases[] = {{"", NC::PipeFrame::kDefaultMaxLength}, {std::string(17, 'r'), 16}};
  uint64_t id = 4110;
  for (const Case& c : cases) {
    NC::PipeFrame::setMaxLength(c.bound);
    IPCAddress target(id++);
    auto server = serve(target, [&c](const std::string&) -> std::optional<std::string> { return c.reply; });
    EXPECT_EQ(node.request(target, "q", 1, 2000), nullptr) << c.reply.size();
    // The bound is static state that outlives this test, so it is put back after each case. The
    // check above is an EXPECT, which carries on after a failure and still gets here.
    NC::PipeFrame::setMaxLength(NC::PipeFrame::kDefaultMaxLength);
  }
}

// A reply that announces far more than it sends costs the requester what
// arrived, not what was announced.
TEST_F(SyncNodeTest, ReplyBufferGrowsWithTheBytesThatArrive) {
  IPCAddress target(4120);
  const std::string path = NC::pipeSocketPath(target.formatPipeName());
  ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
  int listener = rawListen(path);
  ASSERT_GE(listener, 0);
  std::promise<void> gaveUp;
  std::thread peer([&, released = gaveUp.get_future()] {
    int fd = ::accept(listener, nullptr, nullptr);
    // Four length bytes plus the single byte "q" make 5.
    readExactly(fd, 5);  // the request's frame
    unsigned char head[4];
    NC::PipeFrame::encodeLength(NC::PipeFrame::kDefaultMaxLength, head);
    writeAll(fd, std::string(reinterpret_cast<char*>(head), 4) + std::string(1000, 'r'));
    released.wait();  // open until the request has given up
    ::close(fd);
  });
  // The high-water mark is reset first, so that memory used by earlier tests cannot hide growth
  // here. It only rises from then on, which keeps the unsigned subtraction below from wrapping.
  resetMemoryPeak();
  const uint64_t before = memoryFigure("VmHWM");
  // An ASSERT would return on failure with the peer thread still joinable, which ends the program;
  // EXPECT lets the release and the join follow.
  EXPECT_EQ(node.request(target, "q", 1, 300), nullptr);
  const uint64_t peak = memoryFigure("VmHWM");
  gaveUp.set_value();
  peer.join();
  ::close(listener);
  ::unlink(path.c_str());
  EXPECT_LT(peak - before, uint64_t(16) << 20);
}

TEST_F(SyncNodeTest, TimeoutMinusOneWaitsWithoutLimit) {
  IPCAddress target(4103);
  // Declared out here so the timer outlives the lambda that starts it. Destroying it would cancel
  // the wait, and as the handler ignores its error code, the answer would go out early.
  std::shared_ptr<boost::asio::steady_timer> timer;
  auto server = std::make_shared<ServerPool>(io.io(), target.formatPipeName(), nullptr);
  io.run([&] {
    server->listen(1);
    return 0;
  });
  // Answer late, from a timer on the I/O thread.
  std::thread answer([&] {
    // Once the request is recorded its connection is there for the timer to answer. This needs its
    // own thread because the test thread is blocked in request.
    server->record.waitFor([](Record& r) { return r.messages.size() == 1; });
    io.run([&] {
      timer = std::make_shared<boost::asio::steady_timer>(io.io(), std::chrono::milliseconds(400));
      timer->async_wait([&server](const boost::system::error_code&) {
        server->live.begin()->second->send(buffer("late"));
      });
      return 0;
    });
  });
  auto reply = node.request(target, "x", 1, -1);
  answer.join();
  EXPECT_EQ(str(reply), "late");
}

TEST_F(SyncNodeTest, NegativeSizeIsRefusedWithoutConnecting) {
  IPCAddress target(4104);
  auto server = serve(target, [](const std::string& p) -> std::optional<std::string> { return p; });
  EXPECT_EQ(node.request(target, "abc", -1, 1000), nullptr);
  EXPECT_EQ(node.request(target, nullptr, 3, 1000), nullptr);
  node.send(target, "abc", -5);
  // Only the following good request reaches the node.
  EXPECT_EQ(str(node.request(target, "ok", 2, 20000)), "ok");
  // Three refused calls and one good one: a count above 1 means a refused call did connect.
  EXPECT_EQ(server->record.connected, 1);
}

TEST_F(SyncNodeTest, SendWritesOneFrameAndMissingNodesReturnAtOnce) {
  IPCAddress target(4105, IPCAddress::kNoSession);
  auto server = serve(target, nullptr);
  node.send(target, "hello", 5);
  // It adds a second connection but no message, hence two disconnections and only "hello" below.
  node.send(target, "", 0);  // a frame of length 0: connection only
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 2; }));
  EXPECT_EQ(server->record.connected, 2);
  EXPECT_EQ(server->record.messages, std::vector<std::string>{"hello"});

  auto started = Clock::now();
  node.send(IPCAddress(4199), "x", 1);
  EXPECT_EQ(node.request(IPCAddress(4199), "x", 1, 5000), nullptr);
  EXPECT_EQ(node.request(IPCAddress(0, 1), "x", 1, 5000), nullptr);  // no pipe name at all
  // Far below the 5000 ms timeouts, so a call that waited for its timeout would fail this.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(SyncNodeTest, SendToAPeerThatHungUpRaisesNoSignal) {
  struct SigpipeDefault {
    // The default action of SIGPIPE ends the process, so a signal raised by the write would kill
    // the test program. The destructor restores the earlier handler on every way out of the test.
    SigpipeDefault() { old = std::signal(SIGPIPE, SIG_DFL); }
    ~SigpipeDefault() { std::signal(SIGPIPE, old); }
    void (*old)(int);
  } sigpipe;
  IPCAddress target(4106);
  int listener = rawListen(NC::pipeSocketPath(target.formatPipeName()));
  ASSERT_GE(listener, 0);
  std::thread hangUp([&] { ::close(::accept(listener, nullptr, nullptr)); });
  // 8 MiB is meant to exceed what the socket buffers take at once, so the write is still under way
  // when the peer closes.
  std::string big(8 << 20, 'b');
  node.send(target, big.data(), static_cast<int32_t>(big.size()));
  hangUp.join();
  EXPECT_EQ(node.request(target, "x", 1, 100), nullptr);  // connects into the backlog, never answered
  ::close(listener);
}

TEST_F(SyncNodeTest, RequestCrossesProcessesOverAFixedAddress) {
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nr_ipc_helper"), {"echo", "4242", "2"});
  // The helper's "ready" line is awaited before the first connection, since the process starts
  // asynchronously.
  ASSERT_TRUE(helper.waitForReadyRead(20000));
  ASSERT_EQ(helper.readLine().trimmed().toStdString(), "ready");

  IPCAddress target(4242, IPCAddress::kNoSession);
  EXPECT_EQ(str(node.request(target, "ping", 4, 20000)), "echo:ping");

  // The transport's client reaches the other process too.
  auto seen = std::make_shared<Record>();
  auto c = io.run([&] {
    auto c = std::make_shared<NC::PipeClient>(io.io());
    // Set before connect so that no reply can arrive without a handler. It holds the record by
    // shared pointer and locks it, as it runs on the I/O thread while the test thread waits on the
    // same record.
    c->onMessage = [seen](std::shared_ptr<NC::PipeClient>, std::shared_ptr<boost::asio::streambuf> b) {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->messages.push_back(text(*b));
      seen->changed.notify_all();
    };
    c->connect(target.formatPipeName());
    c->send(buffer("one"));
    c->send(buffer("two"));
    return c;
  });
  EXPECT_TRUE(seen->waitFor([](Record& r) { return r.messages.size() == 2; }));
  EXPECT_EQ(seen->messages, (std::vector<std::string>{"echo:one", "echo:two"}));

  // Closing the helper's standard input is its cue to finish; it must then exit by itself with
  // code 0.
  helper.closeWriteChannel();
  ASSERT_TRUE(helper.waitForFinished(20000));
  EXPECT_EQ(helper.exitCode(), 0);
  // Its listener is gone with it.
  EXPECT_EQ(node.request(target, "ping", 4, 500), nullptr);
}

}  // namespace
