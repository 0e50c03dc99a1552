// Writers stopped in the middle of full write-backs and restores, stores
// opened with a key that does not fit, and removals that cannot be written.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Core/Checksum.h"
#include "Core/FaultPoint.h"
#include "Core/MapStore.h"
#include "CrashOps.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;
namespace fs = std::filesystem;

namespace {

using State = std::map<std::string, std::string>;

std::vector<std::string> g_errors;

void collect(int level, const char*, int, const char* function, const char* message) {
  if (level >= kLogError) g_errors.push_back(std::string(function) + ": " + message);
}

ByteBuffer bytes(const std::string& text) { return ByteBuffer(text.data(), text.size()); }

std::string text(const ByteBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.length());
}

std::string describe(const State& state) {
  std::string out = std::to_string(state.size()) + " keys:";
  for (const auto& kv : state) out += " " + kv.first;
  return out;
}

// Every key with its stored value field, or with the bytes of its string
// value (`payload`).
State stateOf(MapStore* store, bool payload) {
  State state;
  for (const std::string& key : store->listKeys()) {
    state[key] = text(payload ? store->getBytes(key) : store->valueCopy(key));
  }
  return state;
}

// The store in `folder` as a fresh open finds it; the instance is closed
// again so that the next look reads the files.
State readState(const std::string& folder, const std::string& id, const std::string* key, bool payload = false) {
  const Path root = folder;
  MapStore* store = MapStore::openStore(id, kMultiProcess, key, &root);
  EXPECT_NE(store, nullptr);
  if (!store) return {};
  State state = stateOf(store, payload);
  MapStore::close(store);
  return state;
}

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void copyFolder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to + "/" + entry.path().filename().string());
  }
}

// Runs kv_crash_helper to its end; its exit code (-1: killed by a signal
// or not finished).
int runHelper(const QStringList& args, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
  QProcess helper;
  helper.setProcessEnvironment(environment);
  helper.start(QString::fromStdString(nr::test::binDir() + "/kv_crash_helper"), args);
  if (!helper.waitForFinished(20000)) {
    helper.kill();
    helper.waitForFinished(5000);
    return -1;
  }
  return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

// One kv_crash_helper in serve mode: every run is a child forked from it,
// so that a round costs no program start.
class HelperServer {
 public:
  HelperServer() {
    process_.setReadChannel(QProcess::StandardOutput);
    process_.start(QString::fromStdString(nr::test::binDir() + "/kv_crash_helper"), {"serve"});
  }
  ~HelperServer() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(20000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  // Starts a child with `args`, stopped at engine step `step` (0: never);
  // its process id, or 0.
  pid_t start(const QStringList& args, int step = 0) {
    process_.write((QString::number(step) + "\t" + args.join('\t') + "\n").toUtf8());
    const QByteArray line = waitLine("started ");
    return line.isEmpty() ? 0 : pid_t(line.mid(8).toLong());
  }
  // The child's exit code once it has ended (-1: killed or not ending).
  int wait() {
    const QByteArray line = waitLine("ended ");
    return line.isEmpty() ? -1 : line.mid(6).toInt();
  }
  // Whether the child has ended, without waiting.
  bool hasEnded() {
    process_.waitForReadyRead(0);
    while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed());
    for (const QByteArray& line : lines_) {
      if (line.startsWith("ended ")) return true;
    }
    return process_.state() != QProcess::Running;
  }
  int run(const QStringList& args, int step = 0) { return start(args, step) ? wait() : -1; }
  // The first unread line of the child or of the server that starts with
  // `prefix` (empty when none comes).
  QByteArray waitLine(const QByteArray& prefix) {
    for (;;) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->startsWith(prefix)) {
          const QByteArray line = *it;
          lines_.erase(it);
          return line;
        }
      }
      while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(30000)) return {};
      }
      while (process_.canReadLine()) lines_.push_back(process_.readLine().trimmed());
    }
  }

 private:
  QProcess process_;
  std::vector<QByteArray> lines_;
};

QProcessEnvironment failingAt(int step) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("NR_KV_FAULT_STEP", QString::number(step));
  return environment;
}

class CrashSafety : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    g_errors.clear();
    MapStore::initEngine(env.path("engine"), kLogInfo, collect);
  }
  void TearDown() override {
    MapStore::shutdownAll();
    nr::test::TempEnvTest::TearDown();
  }
};

// ---- full write-backs ----

struct WriteBackCase {
  const char* kind;
  const char* argument;  // of rekey
  bool expiryFirst;      // the store carries due dates before the write-back
  bool bigFile;          // grown large and emptied first, so that a trim cuts
};

// Live, overwritten and removed records of every size class.
void fillStore(MapStore* store, const WriteBackCase& c) {
  if (c.expiryFirst) {
    ASSERT_TRUE(store->enableExpiry(0));
  }
  if (c.bigFile) {
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store->setString(std::string(2000, 'b'), "big" + std::to_string(i)));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(store->removeValue("big" + std::to_string(i)));
  }
  for (int i = 0; i < 40; ++i) {
    const size_t length = i % 4 == 0 ? 300 : 5 + i;
    ASSERT_TRUE(store->setString(std::string(length, char('a' + i % 26)), "k" + std::to_string(i)));
  }
  for (int i = 0; i < 40; i += 2) ASSERT_TRUE(store->setString("new" + std::to_string(i), "k" + std::to_string(i)));
  for (int i = 1; i < 40; i += 8) ASSERT_TRUE(store->removeValue("k" + std::to_string(i)));
}

void killEveryStep(nr::test::TempEnv& env, HelperServer& helper, const WriteBackCase& c, const std::string* key) {
  SCOPED_TRACE(std::string(c.kind) + (key ? " enciphered" : " plain"));
  const std::string id = "wb.dat";
  const std::string tpl = env.path(std::string("tpl-") + c.kind);
  {
    const Path root = tpl;
    MapStore* store = MapStore::openStore(id, kMultiProcess, key, &root);
    ASSERT_NE(store, nullptr);
    fillStore(store, c);
    MapStore::close(store);
  }
  std::string newKeyText = c.argument ? c.argument : "";
  const std::string* newKey = newKeyText.empty() || newKeyText == "-" ? nullptr : &newKeyText;
  if (std::strcmp(c.kind, "rekey") != 0) newKey = key;
  const QString keyArg = key ? QString::fromStdString(*key) : "-";
  QStringList args{"", QString::fromStdString(id), keyArg, "writeback", c.kind};
  if (c.argument) args << c.argument;

  const std::string scratch = env.path("scratch");
  copyFolder(tpl, scratch);
  const State before = readState(scratch, id, key);
  ASSERT_FALSE(before.empty());
  copyFolder(tpl, scratch);
  args[0] = QString::fromStdString(scratch);
  ASSERT_EQ(helper.run(args), 0);
  const State after = readState(scratch, id, newKey);
  // Compaction and trimming keep the values as they are.
  const bool changes = before != after;

  int befores = 0;
  int afters = 0;
  // The steps include a kill after each field of the new meta record.
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 80) << "the write-back never finished";
    copyFolder(tpl, scratch);
    const int code = helper.run(args, step);
    if (code == 0) break;
    ASSERT_EQ(code, kFaultExitCode) << "step " << step;
    // Read with the key the state before the write-back has; a state
    // under a new key is read with that one.
    const std::string* readWith = key;
    State found = readState(scratch, id, key);
    if (found != before && newKey != key) {
      readWith = newKey;
      found = readState(scratch, id, newKey);
    }
    if (readWith == key && found == before) {
      ++befores;
    } else {
      ASSERT_EQ(found, after) << "step " << step << ": " << describe(found) << ", before " << describe(before)
                              << ", after " << describe(after);
      ++afters;
    }
    EXPECT_EQ(filesIn(scratch), (std::vector<std::string>{id, id + ".crc"})) << "step " << step;
    // Loaded once more, the pair says the same.
    EXPECT_EQ(readState(scratch, id, readWith), found) << "step " << step;
  }
  EXPECT_GT(befores, 0);
  // A growth commits the old records before the new one is appended.
  if (std::strcmp(c.kind, "grow") != 0 && (changes || newKey != key)) {
    EXPECT_GT(afters, 0);
  }
}

const WriteBackCase kWriteBacks[] = {
    {"compact", nullptr, false, false},   {"grow", nullptr, false, false},
    {"clear", nullptr, false, false},     {"trim", nullptr, false, true},
    {"rekey", "other key", false, false}, {"expiry-on", nullptr, false, false},
    {"expiry-off", nullptr, true, false},
};

TEST_F(CrashSafety, KillAtEveryStepOfAPlainWriteBackLeavesTheStateBeforeOrAfter) {
  HelperServer helper;
  for (const WriteBackCase& c : kWriteBacks) killEveryStep(env, helper, c, nullptr);
}

TEST_F(CrashSafety, KillAtEveryStepOfAnEncipheredWriteBackLeavesTheStateBeforeOrAfter) {
  const std::string key = "store key";
  HelperServer helper;
  for (WriteBackCase c : kWriteBacks) {
    if (std::strcmp(c.kind, "rekey") == 0) {
      killEveryStep(env, helper, c, &key);
      c.argument = "-";  // to no key at all
    }
    killEveryStep(env, helper, c, &key);
  }
}

TEST_F(CrashSafety, JournalOfAWriterKilledBeforeItTouchedTheStoreYieldsToLaterWrites) {
  const std::string folder = env.path("stale");
  const Path root = folder;
  const std::string id = "s.dat";
  MapStore* store = MapStore::openStore(id, kMultiProcess, nullptr, &root);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->setString("v" + std::to_string(i), "k" + std::to_string(i)));
  for (int i = 0; i < 20; i += 2) ASSERT_TRUE(store->setString("w", "k" + std::to_string(i)));
  // The other writer dies with its journal synced and the store untouched.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("NR_KV_FAULT_AT", "journal synced");
  ASSERT_EQ(runHelper({QString::fromStdString(folder), QString::fromStdString(id), "-", "writeback", "compact"},
                      environment),
            kFaultExitCode);
  ASSERT_TRUE(fs::exists(folder + "/" + id + ".writeback"));
  // This process goes on appending; its records must not be undone.
  ASSERT_TRUE(store->setString("late", "k99"));
  const State expected = stateOf(store, true);
  MapStore::close(store);
  EXPECT_EQ(readState(folder, id, nullptr, true), expected);
  EXPECT_FALSE(fs::exists(folder + "/" + id + ".writeback"));
}

// ---- writers killed at random moments ----

// The number of operations the loop writer has confirmed (0 before any).
long confirmedCount(const std::string& counter) {
  std::ifstream file(counter, std::ios::binary);
  long value = 0;
  return file.read(reinterpret_cast<char*>(&value), sizeof value) ? value : 0;
}

void crashLoop(nr::test::TempEnv& env, const std::string* key, unsigned seed) {
  const std::string folder = env.makeDir("loop");
  const std::string counter = env.path("loop-count");
  const std::string id = "loop.dat";
  std::mt19937 random(seed);
  HelperServer helper;
  State model;
  long done = 0;
  int rounds = 0;
  // At least 100 rounds, and more until the sequence has gone past its first
  // clearing. Each round lets the writer confirm 1 to 9 operations and kills
  // it a moment later, so the rounds needed do not depend on its speed.
  for (; rounds < 100 || done < 500; ++rounds) {
    ASSERT_LT(rounds, 300);
    const pid_t writer =
        helper.start({QString::fromStdString(folder), QString::fromStdString(id),
                      key ? QString::fromStdString(*key) : "-", "loop", QString::number(done),
                      QString::fromStdString(counter)});
    ASSERT_NE(writer, 0) << "round " << rounds;
    ASSERT_EQ(helper.waitLine("ready"), "ready") << "round " << rounds;
    const long target = done + 1 + static_cast<long>(random() % 9);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (confirmedCount(counter) < target) {
      ASSERT_FALSE(helper.hasEnded()) << "round " << rounds;
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "round " << rounds;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Any moment must do; the moment is only varied.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(helper.wait(), -1) << "round " << rounds;
    const long confirmed = std::max(done, confirmedCount(counter));
    ASSERT_GE(confirmed, target);
    for (long op = done; op < confirmed; ++op) nrtest::applyCrashOp(model, op);
    const State found = readState(folder, id, key, true);
    if (found == model) {
      done = confirmed;
      continue;
    }
    // The operation under way when the kill came may have finished.
    State next = model;
    nrtest::applyCrashOp(next, confirmed);
    ASSERT_EQ(found, next) << "round " << rounds << " after op " << confirmed << ": found " << describe(found)
                           << ", confirmed " << describe(model);
    model = next;
    done = confirmed + 1;
  }
}

TEST_F(CrashSafety, RandomKillsLoseNoConfirmedKeyAndInventNonePlain) { crashLoop(env, nullptr, 7); }

TEST_F(CrashSafety, RandomKillsLoseNoConfirmedKeyAndInventNoneEnciphered) {
  const std::string key = "loop key";
  crashLoop(env, &key, 11);
}

// Several writers at once on one pair, each on its own keys, all killed at
// moments apart in every round and started again, opening the store while
// the others grow and rewrite it. Each writer reads back what it wrote;
// every writer's confirmed values must read back from a fresh process. The
// figures go to standard output.
void multiWriterLoop(nr::test::TempEnv& env, const std::string* key, unsigned seed) {
  constexpr int kWriters = 4;
  const std::string folder = env.makeDir("multi");
  const std::string id = "multi.dat";
  std::mt19937 random(seed);
  struct Writer {
    std::unique_ptr<HelperServer> server;
    std::string counter;
    std::string prefix;
    State model;
    long done = 0;
    pid_t pid = 0;
  };
  std::vector<Writer> writers(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers[w].server.reset(new HelperServer);
    writers[w].counter = env.path("multi-count-" + std::to_string(w));
    writers[w].prefix = "w" + std::to_string(w) + "-";
  }
  long kills = 0;
  long lost = 0;
  long invented = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (Writer& w : writers) {
      w.pid = w.server->start({QString::fromStdString(folder), QString::fromStdString(id),
                               key ? QString::fromStdString(*key) : "-", "loop", QString::number(w.done),
                               QString::fromStdString(w.counter), QString::fromStdString(w.prefix)});
      ASSERT_NE(w.pid, 0);
    }
    for (Writer& w : writers) ASSERT_EQ(w.server->waitLine("ready"), "ready");
    std::vector<long> targets;
    for (Writer& w : writers) targets.push_back(w.done + 1 + static_cast<long>(random() % 9));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int w = 0; w < kWriters; ++w) {
      while (confirmedCount(writers[w].counter) < targets[w]) {
        ASSERT_FALSE(writers[w].server->hasEnded()) << "writer " << w;
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "writer " << w;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    // The others go on writing while each is killed.
    std::vector<int> order;
    for (int w = 0; w < kWriters; ++w) order.push_back(w);
    std::shuffle(order.begin(), order.end(), random);
    for (int w : order) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      ::kill(writers[w].pid, SIGKILL);
      ++kills;
    }
    for (Writer& w : writers) ASSERT_EQ(w.server->wait(), -1);
    const State found = readState(folder, id, key, true);
    for (Writer& w : writers) {
      const long confirmed = std::max(w.done, confirmedCount(w.counter));
      for (long op = w.done; op < confirmed; ++op) nrtest::applyCrashOp(w.model, op, w.prefix);
      State mine;
      for (const auto& kv : found) {
        if (kv.first.compare(0, w.prefix.size(), w.prefix) == 0) mine.insert(kv);
      }
      // The operation under way when the kill came may have finished.
      State next = w.model;
      nrtest::applyCrashOp(next, confirmed, w.prefix);
      if (mine == w.model) {
        w.done = confirmed;
        continue;
      }
      if (mine != next) {
        // Per key: a confirmed value that is absent or replaced is lost; a
        // key that was never confirmed (nor under way) is invented.
        std::set<std::string> keys;
        for (const State* s : {&w.model, &next, &mine}) {
          for (const auto& kv : *s) keys.insert(kv.first);
        }
        std::string wrong;
        for (const std::string& k : keys) {
          auto valueIn = [&k](const State& s) { return s.count(k) ? s.at(k) : std::string("\0absent", 7); };
          const std::string actual = valueIn(mine);
          if (actual == valueIn(w.model) || actual == valueIn(next)) continue;
          wrong += " " + k + (mine.count(k) ? "=" + actual.substr(0, 12) : " absent") + " (confirmed " +
                   valueIn(w.model).substr(0, 12) + ")";
          if (mine.count(k) == 0 || w.model.count(k) != 0) {
            ++lost;
          } else {
            ++invented;
          }
        }
        ADD_FAILURE() << w.prefix << " after op " << confirmed << ":" << wrong;
      }
      w.model = mine;
      w.done = confirmed + 1;
    }
  }
  long confirmedOps = 0;
  for (const Writer& w : writers) confirmedOps += w.done;
  std::printf("multi-writer loop (%s): %d writers, %ld kills, %ld confirmed operations, %ld values lost, %ld invented\n",
              key ? "enciphered" : "plain", kWriters, kills, confirmedOps, lost, invented);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(invented, 0);
}

TEST_F(CrashSafety, SeveralWritersKilledAtRandomLoseNoConfirmedKeyPlain) { multiWriterLoop(env, nullptr, 5); }

TEST_F(CrashSafety, SeveralWritersKilledAtRandomLoseNoConfirmedKeyEnciphered) {
  const std::string key = "multi key";
  multiWriterLoop(env, &key, 13);
}

// ---- restores ----

// A store with `values` in `folder`.
void writeStore(const std::string& folder, const std::string& id, const State& values) {
  const Path root = folder;
  MapStore* store = MapStore::openStore(id, kMultiProcess, nullptr, &root);
  ASSERT_NE(store, nullptr);
  for (const auto& kv : values) ASSERT_TRUE(store->putValue(bytes(kv.second), kv.first, true));
  MapStore::close(store);
}

TEST_F(CrashSafety, KillAtEveryStepOfARestoreLeavesOneWholePairAndNoStrayFiles) {
  const std::string id = "r.dat";
  const std::string tpl = env.path("current");
  const std::string backup = env.path("backup");
  writeStore(tpl, id, {{"a", "1"}, {"b", "2"}});
  writeStore(backup, id, {{"a", "old"}, {"c", std::string(5000, 'c')}});
  const State current = readState(tpl, id, nullptr);
  const State restored = readState(backup, id, nullptr);
  const std::string scratch = env.path("scratch");
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open while restored" : "not open");
    QStringList args{QString::fromStdString(scratch), QString::fromStdString(id), "-", "restore",
                     QString::fromStdString(backup)};
    if (open) args << "open";
    int befores = 0;
    int afters = 0;
    for (int step = 1;; ++step) {
      ASSERT_LT(step, 40);
      copyFolder(tpl, scratch);
      const int code = runHelper(args, failingAt(step));
      if (code == 0) break;
      ASSERT_EQ(code, kFaultExitCode) << "step " << step;
      const State found = readState(scratch, id, nullptr);
      if (found == current) {
        ++befores;
      } else {
        ASSERT_EQ(found, restored) << "step " << step << ": " << describe(found);
        ++afters;
      }
      EXPECT_EQ(filesIn(scratch), (std::vector<std::string>{id, id + ".crc"})) << "step " << step;
      EXPECT_TRUE(MapStore::storeFilesMatch(id, &scratch)) << "step " << step;
    }
    EXPECT_GT(befores, 0);
    EXPECT_GT(afters, 0);
    EXPECT_EQ(readState(scratch, id, nullptr), restored);
  }
}

// A helper process that stops at a named step until told to go on.
class PausedHelper {
 public:
  PausedHelper(const QStringList& args, const char* point) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("NR_KV_PAUSE_AT", point);
    process_.setProcessEnvironment(environment);
    process_.start(QString::fromStdString(nr::test::binDir() + "/kv_crash_helper"), args);
  }
  bool waitPaused() {
    while (process_.waitForReadyRead(10000)) {
      if (process_.readAll().contains("paused")) return true;
    }
    return false;
  }
  int resume() {
    process_.write("go\n");
    if (!process_.waitForFinished(20000)) return -1;
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

 private:
  QProcess process_;
};

TEST_F(CrashSafety, StoreOpenedDuringARestoreWritesIntoTheRestoredPair) {
  const std::string id = "shared.dat";
  const std::string root = env.path("root");
  const std::string backup = env.path("backup");
  writeStore(root, id, {{"a", "current"}});
  writeStore(backup, id, {{"a", "restored"}, {"b", "2"}});
  const QString rootArg = QString::fromStdString(root);
  // The restorer holds the store's lock with the copies made and marked;
  // the other process has mapped the old files and waits to lock them.
  PausedHelper restorer({rootArg, QString::fromStdString(id), "-", "restore", QString::fromStdString(backup)},
                        "restore marked");
  ASSERT_TRUE(restorer.waitPaused());
  PausedHelper writer({rootArg, QString::fromStdString(id), "-", "set", "late", "written"}, "store opened");
  ASSERT_TRUE(writer.waitPaused());
  ASSERT_EQ(restorer.resume(), 0);
  ASSERT_EQ(writer.resume(), 0);
  const State found = readState(root, id, nullptr);
  EXPECT_EQ(found.size(), 3u) << describe(found);
  EXPECT_EQ(found.count("late"), 1u);
  EXPECT_EQ(found.at("a"), std::string("\x08") + "restored");
}

// Processes that mapped a new store and wait for its lock while another
// grows it past their mappings: each must load the store as it now is,
// not judge it damaged and cut it down to the page it mapped.
TEST_F(CrashSafety, StoreOpenedWhileAnotherGrowsItKeepsEveryConfirmedValue) {
  const std::string plainKey;
  const std::string cipherKey = "open key";
  for (const std::string* key : {&plainKey, &cipherKey}) {
    SCOPED_TRACE(key->empty() ? "plain" : "enciphered");
    const std::string folder = env.makeDir(key->empty() ? "opens-plain" : "opens-enc");
    const Path root = folder;
    const std::string id = "new.dat";
    const std::string* cryptKey = key->empty() ? nullptr : key;
    MapStore* store = MapStore::openStore(id, kMultiProcess, cryptKey, &root);
    ASSERT_NE(store, nullptr);
    std::vector<std::unique_ptr<PausedHelper>> openers;
    for (int i = 0; i < 4; ++i) {
      openers.emplace_back(new PausedHelper({QString::fromStdString(folder), QString::fromStdString(id),
                                             key->empty() ? "-" : QString::fromStdString(*key), "set",
                                             "opener" + QString::number(i), "here"},
                                            "store opened"));
      ASSERT_TRUE(openers.back()->waitPaused());
    }
    State confirmed;
    for (int i = 0; i < 400; ++i) {
      const std::string value = "value " + std::to_string(i) + std::string(i % 7 == 0 ? 300 : 20, 'v');
      ASSERT_TRUE(store->setString(value, "k" + std::to_string(i)));
      confirmed["k" + std::to_string(i)] = value;
    }
    ASSERT_GT(fs::file_size(folder + "/" + id), size_t(pageSize()));
    for (auto& opener : openers) ASSERT_EQ(opener->resume(), 0);
    MapStore::close(store);
    State found = readState(folder, id, cryptKey, true);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(found["opener" + std::to_string(i)], "here");
      found.erase("opener" + std::to_string(i));
    }
    EXPECT_EQ(found, confirmed) << describe(found);
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{id, id + ".crc"}));
  }
}

// ---- cipher keys that do not fit ----

TEST_F(CrashSafety, KeyThatDoesNotFitLeavesBothFilesAsTheyAre) {
  const std::string folder = env.path("keys");
  const Path root = folder;
  const std::string right = "right key";
  const std::string wrong = "wrong key";
  std::string plainText = "plain";
  {
    MapStore* enciphered = MapStore::openStore("enc.dat", kMultiProcess, &right, &root);
    MapStore* plain = MapStore::openStore("plain.dat", kMultiProcess, nullptr, &root);
    for (int i = 0; i < 20; ++i) {
      const std::string value(i % 3 == 0 ? 400 : 10, char('a' + i));
      ASSERT_TRUE(enciphered->putValue(bytes(value), "k" + std::to_string(i), true));
      ASSERT_TRUE(plain->putValue(bytes(value), "k" + std::to_string(i), true));
    }
    MapStore::close(enciphered);
    MapStore::close(plain);
  }
  const std::string encData = nr::test::readFile(folder + "/enc.dat");
  const std::string encMeta = nr::test::readFile(folder + "/enc.dat.crc");
  const std::string plainData = nr::test::readFile(folder + "/plain.dat");
  const std::string plainMeta = nr::test::readFile(folder + "/plain.dat.crc");
  struct Case {
    const char* id;
    const std::string* key;
  } cases[] = {{"enc.dat", &wrong}, {"enc.dat", nullptr}, {"plain.dat", &wrong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + (c.key ? " with a wrong key" : " without a key"));
    g_errors.clear();
    MapStore* store = MapStore::openStore(c.id, kMultiProcess, c.key, &root);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->count(), 0u);
    EXPECT_FALSE(store->containsKey("k1"));
    EXPECT_EQ(store->getInt32("k1", -7), -7);
    EXPECT_FALSE(store->putValue(bytes("x"), "new", true));
    EXPECT_FALSE(store->removeValue("k1"));
    EXPECT_FALSE(store->compactAll());
    EXPECT_FALSE(store->changeCipherKey("third"));
    EXPECT_FALSE(store->enableExpiry(10));
    store->clearAll();
    store->trim();
    bool refused = false;
    for (const std::string& error : g_errors) refused = refused || error.find("do not decode") != std::string::npos;
    EXPECT_TRUE(refused);
    MapStore::close(store);
    EXPECT_EQ(nr::test::readFile(folder + "/enc.dat"), encData);
    EXPECT_EQ(nr::test::readFile(folder + "/enc.dat.crc"), encMeta);
    EXPECT_EQ(nr::test::readFile(folder + "/plain.dat"), plainData);
    EXPECT_EQ(nr::test::readFile(folder + "/plain.dat.crc"), plainMeta);
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"enc.dat", "enc.dat.crc", "plain.dat", "plain.dat.crc"}));
  }
  // The right keys read every value.
  EXPECT_EQ(readState(folder, "enc.dat", &right).size(), 20u);
  EXPECT_EQ(readState(folder, "plain.dat", nullptr).size(), 20u);
}

// ---- removals, damaged copies, the whole-file check ----

std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  return out;
}

TEST_F(CrashSafety, RemovalThatCannotGrowTheFileFailsAndToolExitsOne) {
  if (pageSize() != 4096) GTEST_SKIP() << "laid out for 4096-byte pages";
  // One page whose data area is full but for 2 bytes: a removal record
  // needs 3, and the file cannot grow past 4096 bytes.
  const std::string folder = env.makeDir("full");
  std::string area = std::string("\xff\xff\xff\x07\x01k\xf2\x1f\xf0\x1f", 10) + std::string(4080, 'f');
  ASSERT_EQ(area.size(), 4090u);
  std::string data = le32(4090) + area + std::string(2, '\0');
  const uint32_t crc = crc32(0, area.data(), area.size());
  std::string meta = le32(crc) + le32(4) + le32(1) + std::string(16, '\0') + le32(4090) + le32(4) +
                     le32(crc32(0, area.data(), 4));
  meta.resize(4096, '\0');
  env.writeFile("full/full.dat", data);
  env.writeFile("full/full.dat.crc", meta);
  auto tool = [&](bool limited) {
    QProcess shell;
    const QString command = QString("%1 exec \"%2\" --root \"%3\" remove full.dat k")
                                .arg(limited ? "trap '' XFSZ; ulimit -f 4;" : "")
                                .arg(QString::fromStdString(nr::test::binDir() + "/nr-kvtool"))
                                .arg(QString::fromStdString(folder));
    shell.start("/bin/bash", {"-c", command});
    EXPECT_TRUE(shell.waitForFinished(10000));
    return shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
  };
  EXPECT_EQ(tool(true), 1);
  EXPECT_EQ(nr::test::readFile(folder + "/full.dat"), data);
  EXPECT_EQ(nr::test::readFile(folder + "/full.dat.crc").substr(0, 40), meta.substr(0, 40));
  EXPECT_EQ(tool(false), 0);
  EXPECT_TRUE(readState(folder, "full.dat", nullptr).empty());
}

TEST_F(CrashSafety, OnlyTheThreeNewestDamagedCopiesAreKept) {
  const std::string folder = env.path("damaged");
  const Path root = folder;
  for (int round = 0; round < 5; ++round) {
    MapStore* store = MapStore::openStore("d.dat", kSingleProcess, nullptr, &root);
    ASSERT_TRUE(store->putValue(bytes("value" + std::to_string(round)), "k" + std::to_string(round), true));
    MapStore::close(store);
    std::fstream file(folder + "/d.dat", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8);
    file.write("\x7f", 1);  // the first record's key length
  }
  MapStore::close(MapStore::openStore("d.dat", kSingleProcess, nullptr, &root));
  std::vector<std::string> copies;
  for (const std::string& name : filesIn(folder)) {
    if (name.find(".corrupt-") != std::string::npos) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 6u);
  // Round n's damaged copy holds value n - 1: the three newest are kept.
  std::string kept;
  for (const std::string& name : copies) kept += nr::test::readFile(folder + "/" + name);
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(kept.find("value" + std::to_string(round)) != std::string::npos, round >= 2)
        << round << " in " << copies[0] << " " << copies[2] << " " << copies[4];
  }
}

TEST_F(CrashSafety, WholeFileCheckReadsTheLeadingSize) {
  const std::string folder = env.path("check");
  const Path root = folder;
  writeStore(folder, "s.dat", {{"a", "1"}});
  EXPECT_TRUE(MapStore::storeFilesMatch("s.dat", &root));
  EXPECT_TRUE(MapStore::storeFilesMatch("absent.dat", &root));
  std::fstream file(folder + "/s.dat", std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(9);
  file.write("X", 1);
  file.close();
  EXPECT_FALSE(MapStore::storeFilesMatch("s.dat", &root));
  env.writeFile("check/lone.dat", std::string(8, '\0'));
  EXPECT_FALSE(MapStore::storeFilesMatch("lone.dat", &root));
  env.writeFile("check/lone.dat.crc", "");
  EXPECT_TRUE(MapStore::storeFilesMatch("lone.dat", &root));  // empty area, CRC 0
  env.writeFile("check/lone.dat", le32(100) + "abc");
  EXPECT_FALSE(MapStore::storeFilesMatch("lone.dat", &root));
}

}  // namespace
