// The single-instance guard across real processes: delivery, limits,
// crashes, programs starting together and a first instance that is busy.
#include "Common/AppSingleton.h"
#include "Common/SharedMem.h"
#include "Common/WinUtils.h"
#include "HelperProcess.h"
#include "LogCapture.h"
#include "nrplatform/CommandLine.h"
#include "nrplatform/NamedEvent.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Nerith::Common::AppSingleton;
using Nerith::Common::SharedMem;
using Nerith::Common::WinUtils::WinEvent;
using Nerith::Common::WinUtils::WinMutex;
using nr::test::TempEnvTest;

// A first instance in this process that records what it receives.
class FirstInstance {
 public:
  // The name must be free at this point: open() has to fail before create() makes this process the
  // first instance. The handler goes in last and captures this, so the object has to stay at its
  // address while the guard is open.
  explicit FirstInstance(const std::string& name) {
    EXPECT_FALSE(guard.open(name));
    EXPECT_TRUE(guard.create(name));
    guard.setMessageHandler([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(m);
      // The flag starts true and the "and" makes a single delivery on the constructing thread
      // stick as false. With no message it stays true, so it means something only after
      // waitForMessages succeeded.
      offMainThread = offMainThread && std::this_thread::get_id() != mainThread;
    });
  }
  // Polls under the lock because the handler appends from another thread. More than n messages
  // also count as success, so a test that needs an exact number checks the size itself.
  bool waitForMessages(size_t n, int ms = 20000) {
    return nr::test::waitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return messages.size() >= n;
        },
        ms);
  }
  // Returns a copy taken under the lock, so a test can index the result while further messages
  // arrive.
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

  AppSingleton guard;
  std::mutex mutex;
  std::vector<std::string> messages;
  bool offMainThread = true;
  // Member initialisers run before the constructor body, so this id is set before the handler that
  // compares against it is installed.
  const std::thread::id mainThread = std::this_thread::get_id();
};

TEST_F(TempEnvTest, SecondProcessHandsItsCommandLineToTheFirst) {
  FirstInstance first("Launcher");
  // Each argument strains the quoting in its own way: a second '=' and an '&', a space, a quote
  // inside a word, and a backslash at the very end, where it would meet a closing quote.
  const std::vector<std::string> args = {"second", "Launcher", "--url=nr://open?a=1&b=2", "two words", "q\"uote",
                                         "tail\\"};
  kobj::HelperProcess second(args);
  ASSERT_EQ(second.finish(), 0);
  ASSERT_TRUE(first.waitForMessages(1));
  const std::string message = first.received()[0];
  // The message is the sender's whole command line, so the program path stands in front of the
  // arguments given here.
  std::vector<std::string> expected = {kobj::helperPath()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(message, nr::platform::joinCommandLine(expected));
  EXPECT_TRUE(first.offMainThread);

  // The receiver parses the text back into the sender's arguments.
  QProcess parse;
  parse.start(QString::fromStdString(nr::test::binDir() + "/nr-cmdline"), {"--stdin"});
  ASSERT_TRUE(parse.waitForStarted(20000));
  parse.write(QByteArray::fromStdString(message));
  // Closing the channel gives the parser its end of input; without it the parser could go on
  // reading and waitForFinished would run into its timeout.
  parse.closeWriteChannel();
  ASSERT_TRUE(parse.waitForFinished(20000));
  const auto parsed = nlohmann::json::parse(parse.readAllStandardOutput().toStdString());
  EXPECT_EQ(parsed["arguments"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(parsed["options"], nlohmann::json::parse(R"([["url","nr://open?a=1&b=2"]])"));
}

TEST_F(TempEnvTest, MessagesUpToTheLimitArriveWhole) {
  FirstInstance first("Sizes");
  struct Case {
    // The order matters: the one-byte message follows the largest one, so text left in the buffer
    // from the 16383 bytes would show up behind its "a".
    size_t size;
  } cases[] = {{0}, {16383}, {1}};
  for (const auto& c : cases) {
    std::string text(c.size, 'x');
    // Fills the text with a repeating alphabet, so size 1 gives "a", the largest starts with "abc"
    // and size 0 skips the loop.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string file = env.writeFile("msg" + std::to_string(c.size), text);
    // Each helper has ended before the next one starts, which is why the messages can be compared
    // by position below.
    kobj::HelperProcess second({"second-file", "Sizes", file});
    EXPECT_EQ(second.finish(), 0) << c.size;
  }
  ASSERT_TRUE(first.waitForMessages(3));
  const auto got = first.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1].size(), 16383u);
  EXPECT_EQ(got[1].substr(0, 3), "abc");
  EXPECT_EQ(got[2], "a");
}

TEST_F(TempEnvTest, MessageOverTheLimitIsRefused) {
  FirstInstance first("Limit");
  kobj::LogCapture log(env.path("logs"));
  AppSingleton second;
  ASSERT_TRUE(second.open("Limit"));
  // 16384 is one byte more than the largest message that is accepted, 16383.
  EXPECT_FALSE(second.notify(std::string(16384, 'y')));
  EXPECT_TRUE(second.notify("after"));  // a refused message does not block the channel
  ASSERT_TRUE(first.waitForMessages(1));
  EXPECT_EQ(first.received()[0], "after");
  // Taking the text ends the capture, so this comes after the last notify; later log lines would
  // not be in it.
  const std::string text = log.text();
  const size_t limit = text.find("[Nerith::Common::AppSingleton::writeMessage]Singleton message length exceeded the limit");
  const size_t failed = text.find("[Nerith::Common::AppSingleton::notify]Failed to write app singleton message");
  ASSERT_NE(limit, std::string::npos);
  ASSERT_NE(failed, std::string::npos);
  // writeMessage reports the cause first and notify then reports the failure, so the two lines
  // must stand in that order.
  EXPECT_LT(limit, failed);
}

TEST_F(TempEnvTest, WithoutAFirstInstanceOpenFailsWithoutAnError) {
  kobj::LogCapture log(env.path("logs"));
  AppSingleton alone;
  EXPECT_FALSE(alone.open("Nobody"));
  alone.close();
  // Every normal first start asks this: no ERROR line for the answer.
  EXPECT_FALSE(log.has("Failed to open event"));
  EXPECT_FALSE(log.has("[error]:(WinUtils.cpp"));
  EXPECT_FALSE(log.has("[error]:(AppSingleton.cpp"));
}

TEST_F(TempEnvTest, AfterTheFirstIsKilledTheNextStartIsFirst) {
  kobj::HelperProcess killed({"first", "Crash"});
  ASSERT_TRUE(killed.waitFor("first\n"));
  // The kill leaves the helper no chance to release its objects. kill9 also waits for its end, so
  // the open() and create() of the next instance run only when the old owner is gone.
  killed.kill9();

  FirstInstance next("Crash");
  kobj::HelperProcess second({"second-file", "Crash", env.writeFile("m", "hello again")});
  ASSERT_EQ(second.finish(), 0);
  ASSERT_TRUE(next.waitForMessages(1));
  EXPECT_EQ(next.received()[0], "hello again");
}

TEST_F(TempEnvTest, ProgramsStartingTogetherElectOneFirst) {
  constexpr int kPrograms = 8;
  std::vector<std::unique_ptr<kobj::HelperProcess>> programs;
  // All helpers are started before the first stdin is closed, so the time a process needs to start
  // does not spread out their decisions.
  for (int i = 0; i < kPrograms; ++i) programs.push_back(std::make_unique<kobj::HelperProcess>(
                                          std::vector<std::string>{"race", "Race"}));
  for (auto& p : programs) p->closeStdin();  // all start deciding at once
  kobj::HelperProcess* first = nullptr;
  int seconds = 0;
  for (auto& p : programs) {
    // Waits for a whole line, so the comparison below cannot see half of "first" or "second".
    ASSERT_TRUE(p->waitFor("\n"));
    // Searching backwards from position 0 tests for a prefix. Equality would be wrong here, as the
    // elected program may already have printed messages behind its first line.
    if (p->output().rfind("first\n", 0) == 0) {
      EXPECT_EQ(first, nullptr) << "two first instances";
      // The elected program is not waited for; it must keep running to receive the messages
      // checked at the end, and its HelperProcess ends it.
      first = p.get();
    } else {
      EXPECT_EQ(p->finish(), 0);
      EXPECT_EQ(p->output(), "second\n");
      ++seconds;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(seconds, kPrograms - 1);
  // Every later program's message arrived, none overwrote another.
  for (auto& p : programs) {
    if (p.get() == first) continue;
    EXPECT_TRUE(first->waitFor("from " + std::to_string(p->pid()))) << first->output();
  }
}

TEST_F(TempEnvTest, SenderWaitsWhileTheFirstIsReading) {
  FirstInstance first("Busy");
  WinMutex buffer;
  // The guard's buffer lock is a mutex under the singleton's own name, so the test can hold it
  // from outside.
  ASSERT_TRUE(buffer.create("Busy"));
  ASSERT_TRUE(buffer.acquire(true));  // as the reader holds it while it copies
  kobj::HelperProcess second({"second-file", "Busy", env.writeFile("m", "patient")});
  // finish() also gives -1 for a crash. The exit code 0 after the release is what proves that the
  // helper was really waiting here.
  EXPECT_EQ(second.finish(200), -1);  // still waiting
  buffer.release();
  EXPECT_EQ(second.finish(), 0);
  ASSERT_TRUE(first.waitForMessages(1));
  EXPECT_EQ(first.received()[0], "patient");
}

TEST_F(TempEnvTest, SenderGivesUpOnAFirstThatNeverLetsGo) {
  FirstInstance first("Stuck");
  WinMutex buffer;
  ASSERT_TRUE(buffer.create("Stuck"));
  ASSERT_TRUE(buffer.acquire(true));
  kobj::LogCapture log(env.path("logs"));
  AppSingleton second;
  ASSERT_TRUE(second.open("Stuck"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(second.notify("lost"));
  // The bound shows that notify waited for the mutex instead of failing at once; 100 ms are
  // allowed for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(AppSingleton::kWriteWaitMs - 100));
  EXPECT_TRUE(log.has("[Nerith::Common::AppSingleton::writeMessage]Failed to acquire the mutex"));
}

TEST_F(TempEnvTest, WithoutAHandlerTheBufferIsLeftAlone) {
  kobj::LogCapture log(env.path("logs"));
  AppSingleton guard;
  ASSERT_TRUE(guard.create("Quiet"));
  AppSingleton second;
  ASSERT_TRUE(second.open("Quiet"));
  ASSERT_TRUE(second.notify("unread"));
  SharedMem mem;
  // Creating the name again reaches the guard's own buffer, so the test can look at what the
  // sender left there.
  ASSERT_TRUE(mem.create("Quiet-mem", AppSingleton::kBufferSize));
  auto view = mem.map(0, 0);
  ASSERT_TRUE(view.isValid());
  // The text starts at byte 4, behind the four bytes that hold its length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view.data()) + 4, 6), "unread");

  // The signal without a handler gave the buffer free for the next message.
  int err = 0;
  auto free = nr::platform::NamedEvent::open("Quiet-rdy", true, &err);
  ASSERT_NE(free, nullptr);
  ASSERT_TRUE(free->wait(20000, &err));
  // The wait above used up the signal that marks the buffer as free. Setting it again restores the
  // state the next notify expects.
  ASSERT_TRUE(free->set(&err));

  std::atomic<int> calls{0};
  std::string last;
  guard.setMessageHandler([&](const std::string& m) {
    // The text is stored before the atomic counter goes up, so once the test sees calls == 1 it
    // can read last without a lock.
    last = m;
    ++calls;
  });
  // A write wait far longer than the bound: the free buffer is taken at once.
  AppSingleton::setWriteWaitMsForTest(60000);
  const auto t0 = std::chrono::steady_clock::now();
  const bool sent = second.notify("read");
  const auto took = std::chrono::steady_clock::now() - t0;
  // The setting is static and would outlive this test. It is put back before the assertions,
  // because a failing ASSERT returns from the test at once.
  AppSingleton::setWriteWaitMsForTest(0);
  ASSERT_TRUE(sent);
  // Had notify missed the free signal, it would have waited up to 60 seconds; less than 30 shows
  // that it did not wait for the bound.
  EXPECT_LT(took, std::chrono::seconds(30));
  ASSERT_TRUE(nr::test::waitUntil([&] { return calls == 1; }, 20000));
  EXPECT_EQ(last, "read");
  EXPECT_TRUE(log.has("Singleton message received"));
}

TEST_F(TempEnvTest, CorruptLengthGivesTheHandlerAnEmptyMessage) {
  kobj::LogCapture log(env.path("logs"));
  FirstInstance first("Corrupt");
  SharedMem mem;
  ASSERT_TRUE(mem.create("Corrupt-mem", AppSingleton::kBufferSize));
  auto view = mem.map(0, 0);
  // The length is stored low byte first, so 0x40 in the second byte is 64 * 256 = 16384, one above
  // the longest valid message.
  const uint8_t tooLong[4] = {0x00, 0x40, 0x00, 0x00};  // 16384
  view.copyFrom(tooLong, 4, 0);
  WinEvent ev;
  // The event under the singleton's name is the message signal. Setting it by hand wakes the
  // reader without notify, which would have written a proper length.
  ASSERT_TRUE(ev.open("Corrupt"));
  ASSERT_TRUE(ev.set());
  ASSERT_TRUE(first.waitForMessages(1));
  EXPECT_EQ(first.received()[0], "");
  first.guard.close();
  EXPECT_TRUE(log.has("[Nerith::Common::AppSingleton::readMessage]Singleton message length exceeded the limit"));
}

TEST_F(TempEnvTest, CreateBesideARunningFirstDoesNotTakeItsMessages) {
  kobj::HelperProcess running({"first", "Taken"});
  ASSERT_TRUE(running.waitFor("first\n"));
  kobj::LogCapture log(env.path("logs"));
  AppSingleton late;
  std::atomic<int> calls{0};
  // create() succeeds even beside a running owner, so its result does not tell who is first; the
  // log line checked below does.
  EXPECT_TRUE(late.create("Taken"));
  late.setMessageHandler([&](const std::string&) { ++calls; });
  AppSingleton second;
  ASSERT_TRUE(second.open("Taken"));
  ASSERT_TRUE(second.notify("for the first"));
  EXPECT_TRUE(running.waitFor("for the first"));
  // Checked only after the running process has printed the message, when the delivery has already
  // been decided.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.has("Singleton is owned by another instance"));
}

// Ending the guard waits for a handler that runs, and a handler may end
// the guard itself; neither touches freed memory.
TEST_F(TempEnvTest, GuardEndsSafelyWhileItsHandlerRuns) {
  auto guard = std::make_unique<AppSingleton>();
  ASSERT_TRUE(guard->create("Ending"));
  std::atomic<bool> entered{false};
  std::atomic<bool> done{false};
  guard->setMessageHandler([&](const std::string&) {
    entered = true;
    // The pause keeps the handler running while the main thread resets the guard. If reset() did
    // not wait, done would still be false right after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    done = true;
  });
  AppSingleton second;
  ASSERT_TRUE(second.open("Ending"));
  ASSERT_TRUE(second.notify("slow"));
  ASSERT_TRUE(nr::test::waitUntil([&] { return entered.load(); }, 20000));
  guard.reset();
  EXPECT_TRUE(done);

  // Held by a plain pointer because the handler deletes it; an owning pointer would delete it a
  // second time.
  AppSingleton* self = new AppSingleton;
  ASSERT_TRUE(self->create("Ending"));
  std::atomic<bool> deleted{false};
  self->setMessageHandler([&](const std::string&) {
    delete self;
    // The closure still uses its captures after the delete, so the guard must keep the running
    // handler alive until it returns, although the guard itself is gone.
    deleted = true;
  });
  AppSingleton third;
  ASSERT_TRUE(third.open("Ending"));
  ASSERT_TRUE(third.notify("bye"));
  EXPECT_TRUE(nr::test::waitUntil([&] { return deleted.load(); }, 20000));
}

}  // namespace
