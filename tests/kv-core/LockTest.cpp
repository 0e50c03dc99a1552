/*
 * Checks the file lock on byte 0, the process lock and guard built on it, and the lock used
 * between threads. What a file lock did is seen from three sides: its own counts, a query through
 * a separately opened descriptor, and a helper process that takes and drops locks on command. The
 * tests close their descriptor as soon as the FileByteLock is built, so the lock must go on
 * working without it. Where threads or processes meet, an answer from the peer or a join fixes the
 * order instead of a guess about timing.
 */
#include "Core/EngineLog.h"
#include "Core/FileRangeLock.h"
#include "Core/StoreMutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "EngineLogCapture.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;
using kvcore::g_logged;
using kvcore::logged;

namespace {


// What another open file description sees on byte 0: F_UNLCK (free),
// F_RDLCK (share-locked) or F_WRLCK (exclusively locked).
short probe(const std::string& path) {
  // A fresh open makes its own open file description. Locks of this kind belong to the description
  // and not to the process, so the query also sees locks held by this very process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock request = {};
  // A write request conflicts with shared and exclusive holders alike; a read request would not
  // notice a shared one.
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 1;
  // Only asks and places no lock. The zeroed request matters, since this command wants l_pid to be
  // 0.
  const int rc = ::fcntl(fd, F_OFD_GETLK, &request);
  ::close(fd);
  return rc == 0 ? request.l_type : short(-1);
}

int openFile(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

// The lock helper program as a second process.
class LockPeer {
 public:
  // Check started() before sending commands; if the helper does not come up within a minute it
  // stays false.
  explicit LockPeer(const std::string& path) {
    process_.setProgram(QString::fromStdString(nr::test::binDir() + "/kv_lock_helper"));
    process_.setArguments({QString::fromStdString(path)});
    process_.start();
    started_ = process_.waitForStarted(60000);
  }
  // The end of its input ends the helper's loop, and its locks go with the process. One that is
  // still running after five seconds, for instance because it waits for a lock, is killed.
  ~LockPeer() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
  }
  bool started() const { return started_; }
  // One line out, one line back. The helper answers "lock" only once it has the lock, so this call
  // blocks for as long as it waits. "timeout" equals none of the helper's answers, so a silent
  // helper fails the comparison.
  std::string command(const std::string& line) {
    process_.write((line + "\n").c_str());
    while (!process_.canReadLine()) {
      if (!process_.waitForReadyRead(60000)) return "timeout";
    }
    return process_.readLine().trimmed().toStdString();
  }

 private:
  QProcess process_;
  bool started_ = false;
};

class LockTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override { path = env.writeFile("store.crc", ""); }
  // A member, so capturing starts before SetUp and lasts through the test; g_logged is empty at
  // the start and any line in it comes from this test.
  kvcore::EngineLogCapture logCapture;
  std::string path;
};

}  // namespace

TEST_F(LockTest, CountsNestAndOnlyTheLastReleaseUnlocks) {
  enum Op { LockS, LockE, UnlockS, UnlockE };
  struct Step {
    Op op;
    bool result;
    short seen;  // what another holder sees afterwards
    uint64_t shared, exclusive;
  };
  // The scripts show nested shared holds, an upgrade that falls back to shared, and a shared hold
  // inside an exclusive one that leaves the byte exclusive. The first and last end with one unlock
  // too many, which must fail and leave the counts at 0.
  const std::vector<std::vector<Step>> scripts = {
      {{LockS, true, F_RDLCK, 1, 0}, {LockS, true, F_RDLCK, 2, 0}, {UnlockS, true, F_RDLCK, 1, 0},
       {UnlockS, true, F_UNLCK, 0, 0}, {UnlockS, false, F_UNLCK, 0, 0}},
      {{LockS, true, F_RDLCK, 1, 0}, {LockE, true, F_WRLCK, 1, 1}, {UnlockE, true, F_RDLCK, 1, 0},
       {UnlockS, true, F_UNLCK, 0, 0}},
      {{LockE, true, F_WRLCK, 0, 1}, {LockS, true, F_WRLCK, 1, 1}, {UnlockS, true, F_WRLCK, 0, 1},
       {LockE, true, F_WRLCK, 0, 2}, {UnlockE, true, F_WRLCK, 0, 1}, {UnlockE, true, F_UNLCK, 0, 0},
       {UnlockE, false, F_UNLCK, 0, 0}},
  };
  for (size_t s = 0; s < scripts.size(); ++s) {
    // Each script ends with the byte free, so the next can start with a new lock on the same file.
    const int fd = openFile(path);
    FileByteLock lock(fd);
    ::close(fd);
    for (size_t i = 0; i < scripts[s].size(); ++i) {
      const Step& step = scripts[s][i];
      bool result = false;
      switch (step.op) {
        case LockS: result = lock.lock(LockKind::Shared); break;
        case LockE: result = lock.lock(LockKind::Exclusive); break;
        case UnlockS: result = lock.unlock(LockKind::Shared); break;
        case UnlockE: result = lock.unlock(LockKind::Exclusive); break;
      }
      EXPECT_EQ(result, step.result) << "script " << s << " step " << i;
      EXPECT_EQ(probe(path), step.seen) << "script " << s << " step " << i;
      EXPECT_EQ(lock.sharedCount(), step.shared) << "script " << s << " step " << i;
      EXPECT_EQ(lock.exclusiveCount(), step.exclusive) << "script " << s << " step " << i;
    }
    // Nobody else holds the byte, so no upgrade had to give up its shared lock.
    EXPECT_EQ(lock.upgradeGaps(), 0u);
  }
  EXPECT_TRUE(g_logged.empty());
}

TEST_F(LockTest, InvalidHandleFailsEverything) {
  FileByteLock lock(-1);
  // Starts as true to show that tryLock clears it: a bad handle is a failure, not a lock held by
  // another.
  bool hint = true;
  EXPECT_FALSE(lock.lock(LockKind::Shared));
  EXPECT_FALSE(lock.lock(LockKind::Exclusive));
  EXPECT_FALSE(lock.tryLock(LockKind::Exclusive, &hint));
  EXPECT_FALSE(hint);
  EXPECT_FALSE(lock.unlock(LockKind::Shared));
  EXPECT_FALSE(lock.unlock(LockKind::Exclusive));
}

// Classic POSIX record locks would fail here, as they vanish when the process closes any
// descriptor of the file.
TEST_F(LockTest, HeldLockSurvivesClosingAndReopeningTheFile) {
  int fd = openFile(path);
  FileByteLock lock(fd);
  ASSERT_TRUE(lock.lock(LockKind::Exclusive));
  ::close(fd);             // the data or meta file is closed ...
  fd = openFile(path);     // ... and opened again
  ::close(fd);
  EXPECT_EQ(probe(path), F_WRLCK);
  ASSERT_TRUE(lock.unlock(LockKind::Exclusive));
  EXPECT_EQ(probe(path), F_UNLCK);
}

TEST_F(LockTest, DisabledProcessLockNeverTouchesTheFile) {
  const int fd = openFile(path);
  FileByteLock fileLock(fd);
  ::close(fd);
  InterProcessLock exclusive(&fileLock, LockKind::Exclusive);
  // Once disabled, lock() and unlock() report success without doing anything, while tryLock()
  // reports false. A guard on such a lock still counts as locked, so its user goes on.
  exclusive.setEnabled(false);
  EXPECT_TRUE(exclusive.lock());
  EXPECT_EQ(probe(path), F_UNLCK);
  EXPECT_FALSE(exclusive.tryLock());
  EXPECT_TRUE(exclusive.unlock());
  EXPECT_EQ(fileLock.exclusiveCount(), 0u);
  ProcessLockGuard guard(&exclusive);
  EXPECT_TRUE(guard.locked());
  EXPECT_EQ(probe(path), F_UNLCK);
}

TEST_F(LockTest, TwoProcessLockMatrix) {
  struct Case {
    const char* peerHolds;
    LockKind mine;
    bool granted;
  } cases[] = {
      {"S", LockKind::Shared, true},
      {"S", LockKind::Exclusive, false},
      {"E", LockKind::Shared, false},
      {"E", LockKind::Exclusive, false},
  };
  // Each case has its own peer and its own lock, so no hold carries over to the next one.
  for (const auto& c : cases) {
    LockPeer peer(path);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.command(std::string("lock ") + c.peerHolds), "ok");
    const int fd = openFile(path);
    FileByteLock lock(fd);
    ::close(fd);
    // Tells a refusal caused by another holder from a plain failure, so it must be true exactly
    // when the lock is not granted.
    bool hint = false;
    EXPECT_EQ(lock.tryLock(c.mine, &hint), c.granted) << c.peerHolds << int(c.mine);
    EXPECT_EQ(hint, !c.granted);
    ASSERT_EQ(peer.command(std::string("unlock ") + c.peerHolds), "ok");
    if (c.granted) {
      // Our shared hold now keeps the peer from going exclusive.
      EXPECT_EQ(peer.command("try E"), "busy");
      EXPECT_TRUE(lock.unlock(c.mine));
      EXPECT_EQ(peer.command("try E"), "ok");
      ASSERT_EQ(peer.command("unlock E"), "ok");
    }
    // Runs after refused cases too, and shows that a refused attempt left nothing behind on either
    // side.
    EXPECT_TRUE(lock.tryLock(LockKind::Exclusive, &hint)) << "free once the peer let go";
    EXPECT_TRUE(lock.unlock(LockKind::Exclusive));
  }
  EXPECT_TRUE(g_logged.empty()) << g_logged.front();
}

TEST_F(LockTest, FailedUpgradeAttemptKeepsOwnSharedLock) {
  LockPeer peer(path);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.command("lock S"), "ok");
  const int fd = openFile(path);
  FileByteLock lock(fd);
  ::close(fd);
  ASSERT_TRUE(lock.lock(LockKind::Shared));
  bool hint = false;
  EXPECT_FALSE(lock.tryLock(LockKind::Exclusive, &hint));
  EXPECT_TRUE(hint);
  EXPECT_EQ(lock.sharedCount(), 1u);
  EXPECT_EQ(lock.exclusiveCount(), 0u);
  // Our shared lock is still there: the peer cannot go exclusive when it
  // drops its own.
  ASSERT_EQ(peer.command("unlock S"), "ok");
  EXPECT_EQ(peer.command("try E"), "busy");
  // The peer can share but not go exclusive, so what we still hold is a shared lock.
  EXPECT_EQ(peer.command("try S"), "ok");
  EXPECT_TRUE(g_logged.empty()) << g_logged.front();
}

TEST_F(LockTest, WaitingLockIsGrantedWhenThePeerReleases) {
  LockPeer peer(path);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.command("lock E"), "ok");
  const int fd = openFile(path);
  FileByteLock lock(fd);
  ::close(fd);
  std::atomic<bool> granted{false};
  std::thread waiter([&] { granted = lock.lock(LockKind::Shared); });
  // Holds however the threads are scheduled: while the peer has the byte exclusively the waiter
  // cannot be granted, whether or not it has begun to wait.
  EXPECT_FALSE(granted.load());
  ASSERT_EQ(peer.command("unlock E"), "ok");
  waiter.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(peer.command("try E"), "busy");
  EXPECT_TRUE(lock.unlock(LockKind::Shared));
}

TEST_F(LockTest, UpgradeThatHadToWaitIsReported) {
  const int fd = openFile(path);
  FileByteLock lock(fd);
  ::close(fd);
  // Alone on the byte, the upgrade converts in place.
  ASSERT_TRUE(lock.lock(LockKind::Shared));
  // Shared count 1 and exclusive count 1 now; dropping the exclusive one below leaves the byte
  // share-locked, as the probe shows.
  ASSERT_TRUE(lock.lock(LockKind::Exclusive));
  EXPECT_EQ(lock.upgradeGaps(), 0u);
  ASSERT_TRUE(lock.unlock(LockKind::Exclusive));
  EXPECT_EQ(probe(path), F_RDLCK);

  // With a peer sharing the byte, the shared lock is given up to wait.
  LockPeer peer(path);
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.command("lock S"), "ok");
  std::atomic<bool> granted{false};
  std::thread upgrader([&] { granted = lock.lock(LockKind::Exclusive); });
  // Once the upgrader has given up its shared lock to wait, the peer alone
  // holds the byte and can convert its own lock.
  std::string answer;
  // As long as our shared lock is on the byte the peer's attempts are answered with "busy". The
  // time limit keeps the loop from running forever if it is never given up.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answer != "ok" && std::chrono::steady_clock::now() < giveUp) answer = peer.command("try E");
  ASSERT_EQ(answer, "ok");
  EXPECT_FALSE(granted.load());
  // The peer holds two locks, its first shared one and the exclusive one from "try E". Both must
  // go, since the shared one alone would still block the upgrader.
  ASSERT_EQ(peer.command("unlock E"), "ok");
  ASSERT_EQ(peer.command("unlock S"), "ok");
  upgrader.join();
  EXPECT_TRUE(granted.load());
  // One gap: the upgrade had to let go of the byte, so another process may have changed the file
  // in between. The count lets a caller notice that.
  EXPECT_EQ(lock.upgradeGaps(), 1u);
  EXPECT_EQ(peer.command("try S"), "busy");
  ASSERT_TRUE(lock.unlock(LockKind::Exclusive));
  EXPECT_EQ(peer.command("try E"), "busy");  // back to our shared lock
  ASSERT_TRUE(lock.unlock(LockKind::Shared));
  EXPECT_EQ(peer.command("try E"), "ok");
}

TEST_F(LockTest, GuardReportsRefusedLockAndReleasesOnlyWhatItGot) {
  LockPeer peer(path);
  ASSERT_TRUE(peer.started());
  const int fd = openFile(path);
  FileByteLock fileLock(fd);
  ::close(fd);
  InterProcessLock shared(&fileLock, LockKind::Shared);
  InterProcessLock exclusive(&fileLock, LockKind::Exclusive);
  {
    // The inner scope ends the guard's life, and with it the lock; the peer is refused inside the
    // scope and let in after it.
    ProcessLockGuard guard(&exclusive);
    EXPECT_TRUE(guard.locked());
    EXPECT_EQ(peer.command("try S"), "busy");
  }
  EXPECT_EQ(peer.command("try S"), "ok");
  ASSERT_TRUE(shared.lock());  // a hold of our own that a refused guard must not drop
  ASSERT_TRUE(shared.lock());
  {
    // An exclusive guard on an invalid lock is refused.
    FileByteLock broken(-1);
    InterProcessLock refused(&broken, LockKind::Exclusive);
    ProcessLockGuard guard(&refused);
    EXPECT_FALSE(guard.locked());
  }
  EXPECT_EQ(fileLock.sharedCount(), 2u);
  // No lock to take counts as locked, so code using a guard needs no separate path for a null
  // pointer.
  ProcessLockGuard nullGuard(nullptr);
  EXPECT_TRUE(nullGuard.locked());
}

TEST(ThreadLockTest, RecursiveWithinOneThreadExclusiveAcrossThreads) {
  ThreadLock lock;
  ASSERT_TRUE(lock.initialize());
  lock.lock();
  lock.lock();
  bool otherGot = true;
  // The attempt needs another thread, since the owner itself would simply nest once more. otherGot
  // starts as true, so only a real refusal makes it false.
  std::thread([&] { otherGot = lock.tryLock(); }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  // Two lock() calls need two unlock() calls; after the first the lock is still held.
  std::thread([&] { otherGot = lock.tryLock(); }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  std::thread([&] {
    otherGot = lock.tryLock();
    // Whoever takes the lock gives it back in the same thread, before that thread ends.
    if (otherGot) lock.unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(ThreadLockTest, ThreadOnceRunsOnceAndCallersWaitForIt) {
  std::atomic<int> token{0};
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> sawUnfinished{0};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ++arrived;
      ThreadLock::ThreadOnce(&token, [&] {
        ++runs;
        // Runs until every caller is at the door, then a moment more so
        // that they find it running (a caller that comes later finds it
        // done: either way none may return before it has finished).
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (arrived < 8 && std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set as the very last step, so a caller that returns from ThreadOnce too early finds it
        // still false and is counted in sawUnfinished.
        finished = true;
      });
      if (!finished) ++sawUnfinished;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
  // The token went from 0, not yet run, to 2, done.
  EXPECT_EQ(token.load(), 2);
}

TEST(ThreadLockTest, ThreadOnceRefusesAnUnknownTokenState) {
  // 5 is neither the fresh nor the finished state, so the function must not run.
  std::atomic<int> token{5};
  bool ran = false;
  std::atomic<int> fresh{0};
  {
    kvcore::EngineLogCapture logCapture;
    ThreadLock::ThreadOnce(&token, [&] { ran = true; });
    ThreadLock::ThreadOnce(nullptr, [&] { ran = true; });
    ThreadLock::ThreadOnce(&fresh, nullptr);
  }
  EXPECT_FALSE(ran);
  // A call without a function leaves the token fresh, so a later call with one can still run it.
  EXPECT_EQ(fresh.load(), 0);
  // Only the odd token is logged; the two null calls return silently. The lines can still be read
  // here because g_logged is emptied when a capture starts, not when it ends.
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0], "ThreadOnce: once token in state 5");
}
