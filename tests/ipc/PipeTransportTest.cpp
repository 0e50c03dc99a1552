/*
 * Exercises pipe clients, servers and their framing over real Unix sockets. Most tests run one end
 * on the fixture's I/O thread and play the other end with a raw descriptor, so they choose the
 * exact bytes and the moment of closing. Handlers on that thread write into a Record, and the test
 * thread waits on it with a predicate before it compares lists. The busy wait and the frame bound
 * are settings shared by the whole process, so guards put them back when a scope ends.
 */
#include "Common/Logger.h"
#include "Common/PipeClient.h"
#include "Common/PipeServer.h"
#include "Common/PipeTransport.h"
#include "PipeTestSupport.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace {

namespace NC = Nerith::Common;
using namespace nr::test::ipc;
using Buffer = std::shared_ptr<boost::asio::streambuf>;

class PipeTransportTest : public nr::test::TempEnvTest {
 protected:
  static std::string name(const std::string& n = "t") { return "\\\\.\\pipe\\test-" + n; }

  // The pool has to be owned by a shared_ptr, as arm() calls shared_from_this(). run() waits for
  // listen(), so a test can connect as soon as this returns.
  std::shared_ptr<ServerPool> pool(const std::string& pipe, ServerPool::Reply reply = nullptr, int instances = 1,
                                   bool vectors = false) {
    auto p = std::make_shared<ServerPool>(io.io(), pipe, std::move(reply));
    p->takeVectors = vectors;
    io.run([&] {
      p->listen(instances);
      return 0;
    });
    return p;
  }

  // A client whose handlers report into `record` (errors as messages "error:N").
  std::shared_ptr<NC::PipeClient> client(const std::string& pipe, const std::shared_ptr<Record>& record) {
    // Handlers are set before connect() and on the I/O thread, so no event can come before its
    // handler is there. Tests that read the outcome of the open right after this call rely on
    // connect() reporting it before it returns.
    return io.run([&] {
      auto c = std::make_shared<NC::PipeClient>(io.io());
      // Each handler holds the Record by shared_ptr, so a late event still has something to write
      // to after the test has dropped its own reference.
      auto bump = [record](auto f) {
        {
          std::lock_guard<std::mutex> lock(record->mutex);
          f(*record);
        }
        record->changed.notify_all();
      };
      c->onConnected = [bump](std::shared_ptr<NC::PipeClient>) { bump([](Record& r) { ++r.connected; }); };
      c->onError = [bump](std::shared_ptr<NC::PipeClient>, boost::system::error_code e) {
        bump([&](Record& r) { r.messages.push_back("error:" + std::to_string(e.value())); });
      };
      c->onMessage = [bump](std::shared_ptr<NC::PipeClient>, Buffer b) {
        bump([&](Record& r) { r.messages.push_back(text(*b)); });
      };
      c->connect(pipe);
      return c;
    });
  }

  // Locals of a test body are destroyed before fixture members, so the I/O thread is still running
  // while a test's pools and clients go away.
  IoThread io;
};

// A busy-pipe wait and hook of the test's own, undone at the end.
struct BusyWaitGuard {
  // The hook usually captures locals of the test by reference, so declare the guard after them: it
  // is then destroyed first and clears the hook while they still exist.
  explicit BusyWaitGuard(uint32_t ms, std::function<void()> hook = nullptr) {
    NC::setPipeBusyWaitMsForTest(ms);
    NC::setPipeBusyHookForTest(std::move(hook));
  }
  ~BusyWaitGuard() {
    NC::setPipeBusyHookForTest(nullptr);
    // Zero brings back the normal wait: BusyPipeIsWaitedForUpToItsTimeout still measures at least
    // 900 ms after its guard has gone.
    NC::setPipeBusyWaitMsForTest(0);
  }
};

// The end of the scope sets the default bound, not the one found at the start, so an inner guard
// would also undo an outer one.
struct MaxLengthGuard {
  explicit MaxLengthGuard(uint32_t v) { NC::PipeFrame::setMaxLength(v); }
  ~MaxLengthGuard() { NC::PipeFrame::setMaxLength(NC::PipeFrame::kDefaultMaxLength); }
};

// Payloads reach the owner as buffers (onMessage) or as vectors of their own
// (onPayload); the frame tests run both ways.
class PipeFramesTest : public PipeTransportTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<ServerPool> framesPool() { return pool(name(), nullptr, 1, GetParam()); }

  // Vectors handed over keep what they held, whatever came after them.
  static void expectKeptIntact(ServerPool& server) {
    // The lock is taken here and std::mutex is not recursive, so callers must have released
    // theirs; that is why the tests compare messages in a block of their own first.
    std::lock_guard<std::mutex> lock(server.record.mutex);
    if (!server.takeVectors) return;
    // The pool keeps a payload when the count of earlier messages is even. With 3 messages these
    // are the ones at 0 and 2, and (3 + 1) / 2 = 2.
    EXPECT_EQ(server.kept.size(), (server.record.messages.size() + 1) / 2);
    // The second half of the pair was copied on arrival, so a vector that was handed out and then
    // filled again by a later frame shows up as a difference.
    for (const auto& [payload, atArrival] : server.kept)
      EXPECT_TRUE(std::string(payload->begin(), payload->end()) == atArrival);
  }
};

INSTANTIATE_TEST_SUITE_P(Delivery, PipeFramesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsVectors" : "AsBuffers";
                         });

TEST_P(PipeFramesTest, FramesSplitAcrossReadsArriveOnceWholeAndInOrder) {
  auto server = framesPool();
  int fd = rawConnect(NC::pipeSocketPath(name()));
  ASSERT_GE(fd, 0);
  std::string big(100000, '\0');
  // The pattern repeats only every 256 bytes, so a piece that is lost, doubled or out of place
  // changes the payload.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The frame has 4 + 100000 bytes. Cuts at 2, 5002 and 65002 split both its header and its
  // payload, and the last piece carries the remaining 35002 bytes together with the whole next
  // frame.
  const std::string bigFrame = frame(big);
  // An empty frame, a header in 1 + 3 bytes, a payload in three pieces.
  const std::vector<std::string> pieces = {std::string(4, '\0'), std::string("\x01", 1), std::string(3, '\0'),
                                           "A",  bigFrame.substr(0, 2), bigFrame.substr(2, 5000),
                                           bigFrame.substr(5002, 60000), bigFrame.substr(65002) + frame("xyz")};
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(writeAll(fd, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // let each piece arrive on its own
  }
  // Four frames were sent but three messages are due: the empty frame is consumed without being
  // delivered.
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.messages.size() == 3; }));
  ::close(fd);
  // No more messages are due once the disconnect is seen, so the comparison below also catches a
  // surplus one.
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; }));
  {
    std::lock_guard<std::mutex> lock(server->record.mutex);
    EXPECT_EQ(server->record.messages, (std::vector<std::string>{"A", big, "xyz"}));
    EXPECT_EQ(server->record.connected, 1);
  }
  expectKeptIntact(*server);
}

// Frames written in one go are read many at a time: frames of every size
// around the read step, some straddling two reads, each delivered whole.
TEST_P(PipeFramesTest, FramesArrivingTogetherAreEachDeliveredWhole) {
  auto server = framesPool();
  int fd = rawConnect(NC::pipeSocketPath(name()));
  ASSERT_GE(fd, 0);
  // The sizes of one round add up to 566349 bytes with their 11 headers. That is no multiple of
  // 65536, so the four rounds meet 64 KiB steps at different offsets.
  const size_t sizes[] = {0, 1, 3, 63, 4096, 65531, 65535, 65536, 65537, 100000, 200003};
  std::vector<std::string> expected;
  std::string stream;
  for (int round = 0; round < 4; ++round) {
    for (size_t size : sizes) {
      std::string payload(size, '\0');
      // Size and round shift the pattern, so bytes taken from a neighbouring frame do not pass as
      // this one's.
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 13 + size + round);
      stream += frame(payload);
      // Empty frames go on the wire but are not delivered: 44 frames are written and 40 messages
      // expected.
      if (size != 0) expected.push_back(payload);
    }
  }
  ASSERT_TRUE(writeAll(fd, stream));
  ASSERT_TRUE(server->record.waitFor([&](Record& r) { return r.messages.size() == expected.size(); }));
  ::close(fd);
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; }));
  {
    std::lock_guard<std::mutex> lock(server->record.mutex);
    // EXPECT_TRUE on the comparison keeps a failure from printing payloads of some two megabytes,
    // as EXPECT_EQ would.
    EXPECT_TRUE(server->record.messages == expected);
  }
  expectKeptIntact(*server);
  // With the connection gone and every payload delivered, nothing may still be counted as
  // buffered; a remainder would mean that the count is not given back.
  EXPECT_EQ(NC::PipeFrame::bufferedBytes(), 0u);
}

TEST_F(PipeTransportTest, ClientAndServerExchangeFramesBothWays) {
  auto server = pool(name(), [](const std::string& p) -> std::optional<std::string> { return "re:" + p; });
  auto seen = std::make_shared<Record>();
  auto c = client(name(), seen);
  io.run([&] {
    c->send(buffer("one"));
    // Neither the empty nor the null buffer may produce a message, and neither may stop the send
    // that follows.
    c->send(buffer(""));
    c->send(nullptr);
    c->send(buffer(std::string(1, 'z')));
    return 0;
  });
  ASSERT_TRUE(seen->waitFor([](Record& r) { return r.messages.size() == 2; }));
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->messages, (std::vector<std::string>{"re:one", "re:z"}));
  EXPECT_EQ(seen->connected, 1);
  // No wait on the server's record is needed: received() stores a payload before it answers, so
  // two replies imply that both payloads are in the list.
  std::lock_guard<std::mutex> lock2(server->record.mutex);
  EXPECT_EQ(server->record.messages, (std::vector<std::string>{"one", "z"}));
}

TEST_F(PipeTransportTest, PeerCloseReportsBrokenPipeOnBothEnds) {
  // Server end: the client goes away while a read is pending.
  auto server = pool(name("s"));
  int fd = rawConnect(NC::pipeSocketPath(name("s")));
  // Closing before the server has accepted would test another path, so the connected count is
  // awaited first.
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.connected == 1; }));
  ::close(fd);
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; }));
  // The live map belongs to the I/O thread and is therefore read there. The pool erases the entry
  // before it raises the disconnected count, so the size is already settled.
  EXPECT_EQ(io.run([&] { return server->live.size(); }), 0u);

  // Client end: the server goes away.
  int listener = rawListen(NC::pipeSocketPath(name("c")));
  ASSERT_GE(listener, 0);
  auto seen = std::make_shared<Record>();
  // The open succeeds as soon as the kernel has queued the connection, so client() can return
  // before the accept() below.
  auto c = client(name("c"), seen);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ::close(peer);
  ASSERT_TRUE(seen->waitFor([](Record& r) { return !r.messages.empty(); }));
  std::lock_guard<std::mutex> lock(seen->mutex);
  EXPECT_EQ(seen->connected, 1);
  EXPECT_EQ(seen->messages, std::vector<std::string>{"error:109"});
  ::close(listener);
}

// An owner that hands payloads on once per read turn is told after the
// payloads of every turn, also the turn in which the peer went away.
TEST_F(PipeTransportTest, EveryReadTurnEndsAfterItsPayloads) {
  int listener = rawListen(NC::pipeSocketPath(name()));
  ASSERT_GE(listener, 0);
  auto seen = std::make_shared<Record>();
  auto note = [seen](std::string what) {
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->messages.push_back(std::move(what));
    }
    seen->changed.notify_all();
  };
  // The shared client() helper sets neither onPayload nor onReadsDone, so this client is put
  // together by hand, again with its handlers in place before connect().
  auto c = io.run([&] {
    auto client = std::make_shared<NC::PipeClient>(io.io());
    client->onError = [note](std::shared_ptr<NC::PipeClient>, boost::system::error_code e) {
      note("error:" + std::to_string(e.value()));
    };
    client->onPayload = [note](std::shared_ptr<NC::PipeClient>, NC::PipeClient::Payload p) {
      note("m:" + std::string(p->begin(), p->end()));
    };
    client->onReadsDone = [note](std::shared_ptr<NC::PipeClient>) { note("done"); };
    client->connect(name());
    return client;
  });
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::vector<std::string> sent;
  std::string stream;
  // Payloads grow by 3000 bytes each, up to about 117 KB and 2.3 MB in all, so they cannot all
  // arrive in one read turn. The "m:" mark is cut off before framing and put back by the handler.
  for (int i = 0; i < 40; ++i) {
    sent.push_back("m:" + std::to_string(i) + std::string(size_t(i) * 3000, 'p'));
    stream += frame(sent.back().substr(2));
  }
  ASSERT_TRUE(writeAll(peer, stream));
  ::close(peer);
  ASSERT_TRUE(seen->waitFor([](Record& r) {
    return std::find(r.messages.begin(), r.messages.end(), "error:109") != r.messages.end();
  }));
  // The end of a turn may be noted after the error within the same handler. An empty task on the
  // one I/O thread can run only after that handler has returned.
  io.run([] { return 0; });  // the handler that reported the end has returned
  std::lock_guard<std::mutex> lock(seen->mutex);
  std::vector<std::string> payloads;
  bool owed = false;  // a payload since the last end of a turn
  for (const std::string& m : seen->messages) {
    if (m.rfind("m:", 0) == 0) {
      payloads.push_back(m);
      owed = true;
    } else if (m == "done") {
      owed = false;
    }
  }
  // A list ending in "m:a", "done", "m:b", "error:109" would leave this true: the last turn had a
  // payload but no end after it.
  EXPECT_FALSE(owed);
  EXPECT_EQ(payloads, sent);
  ::close(listener);
}

TEST_F(PipeTransportTest, ConnectToMissingPipeFailsAtOnceAndLaterSendsWriteNothing) {
  Record seen;
  // A busy wait far longer than the bound below: a missing pipe never waits.
  std::atomic<int> busy{0};
  BusyWaitGuard wait(60000, [&] { ++busy; });
  auto started = std::chrono::steady_clock::now();
  boost::system::error_code reported;
  // The handlers write plain locals without a lock. That holds because connect() reports inside
  // run(), and waiting for its result orders those writes before the reads below.
  auto c = io.run([&] {
    auto c = std::make_shared<NC::PipeClient>(io.io());
    c->onConnected = [&](std::shared_ptr<NC::PipeClient>) { ++seen.connected; };
    c->onError = [&](std::shared_ptr<NC::PipeClient>, boost::system::error_code e) { reported = e; };
    c->connect(name("nobody"));
    return c;
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(reported.value(), NC::PipeError::NetworkUnreachable);
  EXPECT_EQ(reported.message(), "A socket operation was attempted to an unreachable network.");
  EXPECT_EQ(seen.connected, 0);

  // The pipe appears later: the failed client still writes nothing to it.
  int listener = rawListen(NC::pipeSocketPath(name("nobody")));
  ASSERT_GE(listener, 0);
  // Cleared so that an error from the later send can be told from the one of the failed open.
  reported.clear();
  io.run([&] {
    c->send(buffer("lost"));
    return 0;
  });
  pollfd p{listener, POLLIN, 0};
  // A listening socket becomes readable when a connection is queued, so 0 after 100 ms means that
  // the send did not open the pipe again.
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  EXPECT_FALSE(reported);
  ::close(listener);
}

TEST_F(PipeTransportTest, BusyPipeIsWaitedForUpToItsTimeout) {
  const std::string path = NC::pipeSocketPath(name());
  int listener = rawListen(path);
  ASSERT_GE(listener, 0);
  // Fill the backlog: every instance is busy.
  std::vector<int> queued;
  for (int i = 0; i < 1000; ++i) {
    // Non-blocking, because a blocking connect() to a full backlog would hang; this one fails with
    // EAGAIN, which is the sign that the queue is full.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // Running through all 1000 attempts would mean that the backlog never filled, and the rest of
  // the test would prove nothing.
  ASSERT_LT(queued.size(), 1000u);

  // An instance freed once the open has found them all busy, within a wait
  // far longer than the test: the open succeeds.
  auto first = std::make_shared<Record>();
  int busy = 0;
  std::shared_ptr<NC::PipeClient> c1;
  {
    BusyWaitGuard wait(60000, [&] {
      // Accepting one queued connection frees one place. Only the first call does so, as another
      // accept() would free a second place and spoil the full queue the later part needs. The test
      // thread is blocked in client() meanwhile, so a plain int will do.
      if (++busy == 1) ::close(::accept(listener, nullptr, nullptr));
    });
    c1 = client(name(), first);
  }
  EXPECT_GE(busy, 1);
  EXPECT_EQ(first->connected, 1);

  // Still busy after the wait: the open fails with 10051.
  auto second = std::make_shared<Record>();
  auto started = std::chrono::steady_clock::now();
  // The first client took the freed place and nobody accepts it, so the queue is full again; the
  // guard has ended, so the normal wait applies.
  auto c2 = client(name(), second);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(second->connected, 0);
  EXPECT_EQ(second->messages, std::vector<std::string>{"error:10051"});
  // The lower bound tells a real wait from an open that fails at once.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(30));  // it gives up: a bound, not a measure
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST_F(PipeTransportTest, StaleSocketFileIsReplacedButALiveListenerIsNot) {
  // A socket file that nobody listens on any more.
  const std::string stale = NC::pipeSocketPath(name("stale"));
  // Closing a listening socket does not remove its file, which leaves just what a process that
  // ended without tidying up would leave.
  int dead = rawListen(stale);
  ASSERT_GE(dead, 0);
  ::close(dead);
  ASSERT_TRUE(std::filesystem::exists(stale));
  auto server = pool(name("stale"));
  int fd = rawConnect(stale);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.connected == 1; }));
  ::close(fd);

  // Another process's live listener keeps its name.
  const std::string taken = NC::pipeSocketPath(name("taken"));
  int live = rawListen(taken);
  ASSERT_GE(live, 0);
  try {
    // The constructor itself must throw, before any wait for a client; reaching the next line is
    // the failure.
    NC::PipeServer s(io.io(), name("taken"));
    ADD_FAILURE() << "a live listener was replaced";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), NC::PipeError::AccessDenied);
  }
  // The failed attempt must also leave the socket file alone, or new clients could no longer reach
  // the listener.
  EXPECT_GE(rawConnect(taken), 0);
  ::close(live);
}

TEST_F(PipeTransportTest, InstancesShareOneSocketThatGoesWithTheLast) {
  const std::string path = NC::pipeSocketPath(name());
  auto a = std::make_shared<NC::PipeServer>(io.io(), name());
  auto b = std::make_shared<NC::PipeServer>(io.io(), name());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has to outlive the first instance because the second still serves the name; only the
  // end of the last one removes it.
  a.reset();
  EXPECT_TRUE(std::filesystem::exists(path));
  b.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  // And the name can be served again.
  EXPECT_NO_THROW(NC::PipeServer(io.io(), name()));
}

TEST_F(PipeTransportTest, PipeNamesMapToPrivateSocketPaths) {
  const std::string dir = env.path("run") + "/nr-platform/pipes";
  const std::string longName =
      "\\\\.\\pipe\\{32234789-7fc8-48bd-a98c-3186e6c8768e}#sid_4294967295#nid_18446744073709551615#pid_4294967295";
  struct Case {
    std::string name;
    std::string path;  // "#hash" for a hashed name
  };
  // Prefix and name are matched without regard to case and come out in lower case. Names that
  // could step out of the folder, such as "a/b" and "..", are hashed, and so are names too long
  // for a socket address. A wrong prefix or an empty name gives an empty path.
  const Case cases[] = {
      {"\\\\.\\pipe\\abc", dir + "/abc"},
      {"\\\\.\\PIPE\\ABC", dir + "/abc"},
      {"\\\\.\\pipe\\{x}#sid_1#nid_7", dir + "/{x}#sid_1#nid_7"},
      {"\\\\.\\pipe\\a/b", "#hash"},
      {"\\\\.\\pipe\\..", "#hash"},
      {longName, "#hash"},
      {"abc", ""},
      {"\\\\.\\pipe\\", ""},
      {"\\\\.\\pip\\abc", ""},
  };
  // A deep folder is reached through a descriptor of it the process keeps.
  auto resolved = [](const std::string& p) {
    const std::string fds = "/proc/self/fd/";
    if (p.rfind(fds, 0) != 0) return p;
    // Splits "/proc/self/fd/7/h-..." after the descriptor number, so that the link can be read and
    // the file name put back behind the folder it points to.
    const size_t slash = p.find('/', fds.size());
    char buf[4096];
    const ssize_t n = ::readlink(p.substr(0, slash).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) + p.substr(slash) : p;
  };
  for (const Case& c : cases) {
    const std::string got = NC::pipeSocketPath(c.name);
    // A Linux socket address holds 108 bytes with the closing null, hence 107. In a deep temporary
    // folder even a plain name can exceed that and is then expected in hashed form.
    if (c.path == "#hash" || c.path.size() > 107) {
      EXPECT_EQ(resolved(got).rfind(dir + "/h-", 0), 0u) << c.name << " -> " << got;
      // The folder, the three characters "/h-" and 40 more for the hash.
      EXPECT_EQ(resolved(got).size(), dir.size() + 3 + 40) << got;
      EXPECT_LE(got.size(), 107u) << got;
    } else {
      EXPECT_EQ(got, c.path) << c.name;
    }
  }
  // Two names that differ only in an awkward character must not share a path, while one name must
  // give the same path each time, since client and server work it out separately.
  EXPECT_NE(NC::pipeSocketPath("\\\\.\\pipe\\a/b"), NC::pipeSocketPath("\\\\.\\pipe\\a?b"));
  EXPECT_EQ(NC::pipeSocketPath(longName), NC::pipeSocketPath(longName));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PipeTransportTest, FrameHeaderAboveTheBoundClosesTheConnection) {
  struct Case {
    uint32_t bound;
    uint32_t length;
    bool delivered;
  };
  // The bound itself is still allowed: 1024 passes with a bound of 1024 and 1025 does not.
  const Case cases[] = {{NC::PipeFrame::kDefaultMaxLength, 0xFFFFFFFFu, false},
                        {NC::PipeFrame::kDefaultMaxLength, NC::PipeFrame::kDefaultMaxLength + 1, false},
                        {1024, 1025, false},
                        {1024, 1024, true}};
  int round = 0;
  for (const Case& c : cases) {
    MaxLengthGuard bound(c.bound);
    // An armed instance is kept alive by its own pending wait, even after its pool has gone. A new
    // name each round keeps it from taking the next connection.
    const std::string pipe = name(std::to_string(round++));
    auto server = pool(pipe);
    int fd = rawConnect(NC::pipeSocketPath(pipe));
    ASSERT_GE(fd, 0);
    unsigned char head[4];
    NC::PipeFrame::encodeLength(c.length, head);
    // Only the header is sent at first, so a refusal has to come from the length alone, without
    // waiting for any payload.
    ASSERT_TRUE(writeAll(fd, std::string(reinterpret_cast<char*>(head), 4)));
    if (c.delivered) {
      ASSERT_TRUE(writeAll(fd, std::string(c.length, 'p')));
      EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.messages.size() == 1; })) << c.length;
      EXPECT_EQ(server->record.disconnected, 0);
    } else {
      // The server ends the connection: the peer reads the end of data.
      EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; })) << c.length;
      char byte;
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
      EXPECT_TRUE(server->record.messages.empty());
    }
    ::close(fd);
  }
}

TEST_F(PipeTransportTest, QueuedFramesAreWrittenOneAfterAnotherNeverInterleaved) {
  auto server = pool(name());
  int fd = rawConnect(NC::pipeSocketPath(name()));
  ASSERT_GE(fd, 0);
  // The pool enters the connection in its live map before it raises this count, so begin() below
  // has an entry.
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.connected == 1; }));
  constexpr int kFrames = 24;
  constexpr size_t kSize = 300000;  // larger than the socket buffer: writes complete short
  // No completion can run while this task holds the I/O thread, so all 24 frames, 7.2 MB in all,
  // are waiting before the first can be finished.
  io.run([&] {
    auto s = server->live.begin()->second;
    for (int i = 0; i < kFrames; ++i) s->send(buffer(std::string(kSize, static_cast<char>('a' + i))));
    return 0;
  });
  for (int i = 0; i < kFrames; ++i) {
    std::string head = readExactly(fd, 4);
    ASSERT_EQ(head.size(), 4u);
    // If two frames were mixed, payload bytes would stand where a header is expected and the
    // decoded length would be wrong.
    ASSERT_EQ(NC::PipeFrame::decodeLength(reinterpret_cast<const unsigned char*>(head.data())), kSize) << i;
    std::string payload = readExactly(fd, kSize);
    ASSERT_EQ(payload, std::string(kSize, static_cast<char>('a' + i))) << "frame " << i;
  }
  ::close(fd);
}

// Frames reuse the room of earlier ones, which is not cleared: a frame made
// in a larger one's room holds its own header and payload and nothing else,
// also once written bytes are consumed from its front.
TEST(PipeFrameTest, FrameInTheRoomOfALargerOneHoldsJustItsOwnBytes) {
  auto bytes = [](const NC::PipeFrame::Frame& f) {
    return std::string(static_cast<const char*>(f->data().data()), f->size());
  };
  const std::string large(100000, 'L');
  // Filled with 'L' so that any byte left over from the larger frame would be visible in the
  // smaller one.
  NC::PipeFrame::makeFrame(large.data(), uint32_t(large.size())).reset();  // back to the pool
  const std::string small = "xyz";
  auto frame = NC::PipeFrame::makeFrame(small.data(), uint32_t(small.size()));
  // The length 7 is given because the header contains null bytes, at which the plain literal would
  // end.
  EXPECT_EQ(bytes(frame), std::string("\x03\0\0\0xyz", 7));
  // Takes the 4 header bytes and the "x", which leaves "yz".
  frame->consume(5);
  EXPECT_EQ(bytes(frame), "yz");
  // More than the two bytes left: a streambuf stops at its end instead of failing.
  frame->consume(10);
  EXPECT_EQ(frame->size(), 0u);
  frame.reset();
  EXPECT_EQ(bytes(NC::PipeFrame::makeFrame(nullptr, 0)), std::string(4, '\0'));
}

TEST_F(PipeTransportTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = pool(name());
  const std::string path = NC::pipeSocketPath(name());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // The address is filled in before the fork. The process has several threads, so the child keeps
  // to system calls and leaves through _exit, without running test or library cleanup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Become user 65534 but keep the right to pass the private folder.
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(10);
    // The group was changed before the user, since giving up user 0 also gives up the right to
    // change groups. Leaving effective user 0 empties the effective capabilities but not the
    // permitted ones, so one can be raised again; without it the 0700 folder would stop the child
    // before it reached the socket.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(11);
    data[0].effective |= 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(12);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(13);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 10 to 12 mean that the child could not take on the other identity, which says nothing
  // about the server. 13 is a failed connect and 14 a connection that was not ended, and both fail
  // the test.
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "cannot act as another user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign peer was not disconnected";
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.refused == 1; }));
  EXPECT_EQ(server->record.connected, 0);

  // The pool still serves its own user.
  int fd = rawConnect(path);
  // The pool arms a new instance before it looks at the error, so a refused peer does not use up
  // the only listener.
  EXPECT_TRUE(server->record.waitFor([](Record& r) { return r.connected == 1; }));
  ::close(fd);
}

TEST_F(PipeTransportTest, WritingToAClosedPeerRaisesNoSignal) {
  // The default action of SIGPIPE ends the process, so a write that raised it would stop the whole
  // test run. The destructor puts the earlier handler back, also when an assertion leaves the test
  // early.
  struct SigpipeDefault {
    SigpipeDefault() { old = std::signal(SIGPIPE, SIG_DFL); }
    ~SigpipeDefault() { std::signal(SIGPIPE, old); }
    void (*old)(int);
  } sigpipe;
  int listener = rawListen(NC::pipeSocketPath(name()));
  auto seen = std::make_shared<Record>();
  auto c = client(name(), seen);
  ::close(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(seen->waitFor([](Record& r) { return !r.messages.empty(); }));  // the read saw the end
  io.run([&] {
    for (int i = 0; i < 3; ++i) c->send(buffer(std::string(1 << 20, 'x')));
    return 0;
  });
  // Each failed write reports a broken pipe; the process is still here.
  ASSERT_TRUE(seen->waitFor([](Record& r) { return r.messages.size() == 4; }));
  // One error comes from the read that saw the end, and three from the sends.
  EXPECT_EQ(seen->messages, std::vector<std::string>(4, "error:109"));
  ::close(listener);
}

TEST_F(PipeTransportTest, ReadErrorRepeatingOnEveryAttemptEndsTheConnection) {
  std::atomic<int> disconnected{0};
  std::atomic<int> socketKept{-1};
  auto server = std::make_shared<NC::PipeServer>(io.io(), name());
  server->onDisconnected = [&](std::shared_ptr<NC::PipeServer>) { ++disconnected; };
  io.run([&] {
    // Uses a server without a pool, because the descriptor has to be swapped between the accept
    // and start(), and the pool calls start() itself.
    server->asyncWaitForClient([server, &socketKept](const boost::system::error_code& error) {
      ASSERT_FALSE(error);
      // The socket stays open (and watched) under another descriptor, while
      // every read on the old one fails: it is no longer a socket.
      socketKept = ::dup(server->nativeHandle());
      int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(devnull, server->nativeHandle());
      ::close(devnull);
      // Started only after the swap, so that already the first read fails.
      server->start();
    });
    return 0;
  });
  int fd = rawConnect(NC::pipeSocketPath(name()));
  ASSERT_GE(fd, 0);
  // Each byte that arrives wakes the reader, which fails again.
  for (int i = 0; i < 200 && disconnected.load() == 0; ++i) {
    // The test does not fix how many failures the server puts up with; it only asks that 200
    // wake-ups are enough.
    ASSERT_TRUE(writeAll(fd, "x"));
    nr::test::waitUntil([&] { return disconnected.load() != 0; }, 10);
  }
  // Exactly one report is due, although the read failed and may have been tried several times.
  EXPECT_EQ(disconnected.load(), 1);
  ::close(socketKept.load());
  ::close(fd);
}

TEST_F(PipeTransportTest, FailedCompletionsWriteTheirLogLines) {
  const std::string logs = env.makeDir("logs");
  NC::Log::InitializeLogger(logs, NC::LogLevel::TRACE);
  // A server instance whose client leaves while it waits for a header.
  auto server = pool(name());
  int fd = rawConnect(NC::pipeSocketPath(name()));
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.connected == 1; }));
  ::close(fd);
  ASSERT_TRUE(server->record.waitFor([](Record& r) { return r.disconnected == 1; }));
  // A client whose server left: its read and its write fail.
  int listener = rawListen(NC::pipeSocketPath(name("c")));
  auto seen = std::make_shared<Record>();
  auto c = client(name("c"), seen);
  ::close(::accept(listener, nullptr, nullptr));
  // The read's error is awaited before anything is sent, so the second message can only come from
  // the failed write.
  ASSERT_TRUE(seen->waitFor([](Record& r) { return r.messages.size() == 1; }));
  io.run([&] {
    c->send(buffer("abc"));
    return 0;
  });
  ASSERT_TRUE(seen->waitFor([](Record& r) { return r.messages.size() == 2; }));
  ::close(listener);
  NC::Log::ExitLogger();

  // Read only after the logger has been shut down, so that the file is complete.
  const std::string text = nr::test::readFile(logs + "/ipc_test.log");
  if (std::getenv("IPC_TEST_SHOW_LOG")) std::cerr << text;
  const std::string id = std::to_string(c->id());
  const std::string broken = ", error code:109:The pipe has been ended.";
  EXPECT_NE(text.find("[error]:(PipeIO.h:"), std::string::npos) << text;
  EXPECT_NE(text.find(")[PipeServer::__DoRecv]["), std::string::npos) << text;
  // The 4 is the size of the header that the server was waiting for, of which nothing had come.
  EXPECT_NE(text.find("]remaining 4, received 0" + broken), std::string::npos) << text;
  EXPECT_NE(text.find(")[PipeClient::__DoRecv][" + id + "]remaining 4, received 0" + broken), std::string::npos)
      << text;
  // The 7 is the whole unsent frame: 4 header bytes and the 3 of "abc".
  EXPECT_NE(text.find(")[PipeClient::__DoSend][" + id + "]remaining 7" + broken), std::string::npos) << text;
}

}  // namespace
