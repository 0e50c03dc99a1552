// Backup and restore of store file pairs, open or not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Core/MapStore.h"
#include "nrtest/TempEnv.h"

using namespace mapstore;
namespace fs = std::filesystem;

namespace {

// Drives the store engine's backup and restore calls on pairs of a data file and its ".crc" meta
// file, with the store open, closed, shared with another process or written by a second thread.
// The fixture starts the engine with a log handler that gathers lines in a global list, which
// tests search to learn what the engine did. The usual course is to write a value, back up, change
// the value, restore, then compare the files byte for byte and read through the pointer already
// held. After a shutdown, stores are opened again and so load from their files.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;

// Log handler passed to initEngine. It keeps only the function and the message, joined by ": ",
// and takes the lock because the busy test calls the engine from two threads.
void collect(int, const char*, int, const char* function, const char* message) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  g_lines.push_back(std::string(function) + ": " + message);
}

// Searches every line gathered since the last clear, so a test that repeats an operation empties
// g_lines first, or an older line could satisfy the check.
bool logged(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_linesMutex);
  for (const std::string& line : g_lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

// Sorted, because directory iteration has no fixed order. Passing the error code turns a missing
// folder into an empty list instead of an exception. Subfolders appear by name but are not
// entered.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BackupRestore : public nr::test::TempEnvTest {
 protected:
  // The line list is global and outlives a test, so it is emptied before the engine starts. The
  // root is read back from the engine, so paths built from it match the engine's own spelling in
  // log texts.
  void SetUp() override {
    g_lines.clear();
    MapStore::initEngine(env.path("root"), kLogInfo, collect);
    root = MapStore::rootFolder();
  }
  void TearDown() override { MapStore::shutdownAll(); }
  // A failed open is recorded, but null is still returned: the fatal ASSERT macros cannot be used
  // in a function that returns a value.
  MapStore* open(const std::string& id, unsigned mode = kSingleProcess) {
    MapStore* store = MapStore::openStore(id, mode);
    EXPECT_NE(store, nullptr);
    return store;
  }
  // Closes the stores and starts again on the same root, so the next open has to load from disk.
  // Pointers taken earlier must be fetched anew.
  void restart() {
    MapStore::shutdownAll();
    MapStore::initEngine(root, kLogInfo, collect);
  }
  // Joins the bytes of both files, so a single comparison covers data and meta together.
  std::string pair(const std::string& dir, const std::string& name) {
    return nr::test::readFile(dir + "/" + name) + "|" + nr::test::readFile(dir + "/" + name + ".crc");
  }
  std::string root;
};

TEST_F(BackupRestore, StoreFolderAsDestinationSucceedsWithoutCopying) {
  ASSERT_TRUE(open("s")->setInt32(1, "k"));
  const std::vector<std::string> before = filesIn(root);
  // Source and destination are one folder, so a copy would replace files with themselves. The
  // calls still report success, and the folder forms count the one pair.
  EXPECT_TRUE(MapStore::backupStore("s", root));
  EXPECT_EQ(MapStore::backupFolder(root), 1u);
  EXPECT_TRUE(MapStore::restoreStore("s", root));
  EXPECT_EQ(MapStore::restoreFolder(root), 1u);
  EXPECT_EQ(filesIn(root), before);
}

TEST_F(BackupRestore, BackupOfOpenStoreHoldsWhatWasJustWritten) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->setString("fresh", "k"));
  const std::string copy = env.path("copy");
  // No flush comes before the backup, so the copy has to include a value written a moment ago.
  ASSERT_TRUE(MapStore::backupStore("s", copy));
  EXPECT_TRUE(logged("backup one cached mapstore[s] from [" + root + "/s] to [" + copy + "/s]"));
  EXPECT_TRUE(logged("finish backup one mapstore[s], ret: 1"));
  EXPECT_EQ(pair(copy, "s"), pair(root, "s"));
  const Path copyRoot = copy;
  // Same id under another root is a separate instance, so this reads the copied files and not the
  // store still open.
  MapStore* copied = MapStore::openStore("s", kSingleProcess, nullptr, &copyRoot);
  ASSERT_NE(copied, nullptr);
  std::string out;
  EXPECT_TRUE(copied->getString("k", out));
  EXPECT_EQ(out, "fresh");
}

TEST_F(BackupRestore, FolderPassCopiesPairsAndSkipsLoneDataFiles) {
  const std::string source = env.path("source");
  const Path sourceRoot = source;
  ASSERT_TRUE(MapStore::openStore("a.dat", kSingleProcess, nullptr, &sourceRoot)->setInt32(1, "k"));
  restart();
  // A data file with no ".crc" beside it is logged and left out, so the pass below counts 1
  // although the folder holds two data files.
  env.writeFile("source/b.dat", "lonely");
  const std::string target = env.path("target");
  g_lines.clear();
  EXPECT_EQ(MapStore::backupFolder(target, &sourceRoot), 1u);
  EXPECT_TRUE(logged("crc not exist [" + fs::canonical(source).string() + "/b.dat.crc]"));
  // The log names a store by its instance key, which depends on the root as well as the id, so the
  // key is built from the canonical path to match.
  const Path canonicalSource = fs::canonical(source).string();
  EXPECT_TRUE(logged("finish backup one mapstore[" + MapStore::instanceKeyFor("a.dat", &canonicalSource) + "]"));
  EXPECT_EQ(filesIn(target), (std::vector<std::string>{"a.dat", "a.dat.crc"}));
  EXPECT_EQ(pair(target, "a.dat"), pair(source, "a.dat"));
}

TEST_F(BackupRestore, SpecialIdsTravelInTheirHashedFolder) {
  ASSERT_TRUE(open("plain")->setInt32(1, "k"));
  const std::string target = env.path("target");
  EXPECT_EQ(MapStore::backupFolder(target), 1u);  // no "hashed-ids" folder yet: one pass
  EXPECT_FALSE(fs::exists(target + "/hashed-ids"));

  MapStore* special = open("game:1/data");
  ASSERT_TRUE(special->setInt32(2, "k"));
  // The id contains ":" and "/", and its data file gets a 32-character name instead. The name is
  // taken from dataPath, so the test does not depend on how it is derived.
  const std::string file = fs::path(special->dataPath()).filename().string();
  EXPECT_EQ(file.size(), 32u);
  // One pair from the root and one from "hashed-ids" make 2.
  EXPECT_EQ(MapStore::backupFolder(target), 2u);
  EXPECT_EQ(filesIn(target + "/hashed-ids"), (std::vector<std::string>{file, file + ".crc"}));

  // The one-store form names the same files.
  const std::string single = env.path("single");
  EXPECT_TRUE(MapStore::backupStore("game:1/data", single));
  EXPECT_EQ(pair(single + "/hashed-ids", file), pair(root + "/hashed-ids", file));

  // And back: the open special store takes the copy in.
  ASSERT_TRUE(special->setInt32(3, "k"));
  EXPECT_EQ(MapStore::restoreFolder(target), 2u);
  // 3 was written after the backup, so reading 2 shows that the open instance dropped its loaded
  // content for the copy's.
  EXPECT_EQ(special->getInt32("k"), 2);
}

TEST_F(BackupRestore, RestoringAnOpenStoreReplacesItsContentInPlace) {
  for (unsigned mode : {unsigned(kSingleProcess), unsigned(kMultiProcess)}) {
    SCOPED_TRACE(mode);
    // Both modes run in one test on one root, so the mode goes into the id to keep the second
    // round away from the first round's store.
    const std::string id = "s" + std::to_string(mode);
    MapStore* store = open(id, mode);
    ASSERT_TRUE(store->setInt32(1, "k"));
    const std::string copy = env.path("copy");
    ASSERT_TRUE(MapStore::backupStore(id, copy));
    ASSERT_TRUE(store->setInt32(2, "k"));
    ASSERT_TRUE(store->setString(std::string(5000, 'x'), "big"));  // the file grows past a page
    g_lines.clear();
    ASSERT_TRUE(MapStore::restoreStore(id, copy));
    EXPECT_TRUE(logged("restore one cached mapstore[" + id + "]"));
    EXPECT_TRUE(logged("finish restore one mapstore[" + id + "], ret: 1"));
    // k was 1 at the backup and 2 after it, and "big" was added later still. The restore brings
    // back 1 and drops "big", seen through the pointer held all along.
    EXPECT_EQ(store->getInt32("k"), 1);
    EXPECT_FALSE(store->hasKey("big"));
    EXPECT_EQ(pair(root, id), pair(copy, id));
    // The store goes on writing into the restored files.
    ASSERT_TRUE(store->setInt32(3, "after"));
    // Reopening shows that the restored value and the later write both reached the files, not just
    // memory.
    restart();
    store = open(id, mode);
    EXPECT_EQ(store->getInt32("k"), 1);
    EXPECT_EQ(store->getInt32("after"), 3);
    EXPECT_TRUE(filesIn(root).size() >= 2);
    // rfind with position 0 matches only at the start of a name, so this catches any leftover file
    // whose name begins with "MapStore".
    for (const std::string& name : filesIn(root)) EXPECT_EQ(name.rfind("MapStore", 0), std::string::npos) << name;
  }
}

TEST_F(BackupRestore, RestoreIntoFolderWithoutMetaFileCreatesThePair) {
  ASSERT_TRUE(open("s")->setInt32(7, "k"));
  const std::string copy = env.path("copy");
  ASSERT_TRUE(MapStore::backupStore("s", copy));
  const std::string fresh = env.path("fresh");
  const Path freshRoot = fresh;
  // Nothing was stored under this root before, so there is no old pair to replace and both files
  // must be created.
  ASSERT_TRUE(MapStore::restoreStore("s", copy, &freshRoot));
  EXPECT_TRUE(logged("finish restore one mapstore["));
  EXPECT_EQ(pair(fresh, "s"), pair(copy, "s"));
  MapStore* restored = MapStore::openStore("s", kSingleProcess, nullptr, &freshRoot);
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->getInt32("k"), 7);
}

TEST_F(BackupRestore, FailedRestoreLeavesBothFilesAsTheyWere) {
  MapStore* store = open("s");
  ASSERT_TRUE(store->setInt32(1, "k"));
  // Brings the files up to date before their bytes are taken as the reference.
  store->flush(true);
  // A source whose meta file cannot be read.
  env.writeFile("broken/s", nr::test::readFile(root + "/s"));
  // A directory under the meta file's name leaves the data file readable but not its partner, so
  // the restore fails on one half of the pair.
  env.makeDir("broken/s.crc");
  const std::string before = pair(root, "s");
  EXPECT_FALSE(MapStore::restoreStore("s", env.path("broken")));
  EXPECT_EQ(pair(root, "s"), before);
  EXPECT_EQ(store->getInt32("k"), 1);
  // Repeats the failure with no store open, so restoring onto plain files is covered as well as
  // restoring into a live instance.
  MapStore::shutdownAll();
  EXPECT_FALSE(MapStore::restoreStore("s", env.path("broken"), nullptr));
  EXPECT_EQ(pair(root, "s"), before);
  // Exactly the two names: the failed attempts left no temporary file behind.
  EXPECT_EQ(filesIn(root), (std::vector<std::string>{"s", "s.crc"}));
  // Nothing to restore from at all.
  EXPECT_FALSE(MapStore::restoreStore("s", env.path("nowhere")));
  EXPECT_FALSE(MapStore::backupStore("missing", env.path("copy")));
}

TEST_F(BackupRestore, RestoredMultiProcessStoreStaysSharedWithOtherProcesses) {
  MapStore* store = open("usersettings.dat", kMultiProcess);
  ASSERT_TRUE(store->setString("here", "mine"));
  const std::string copy = env.path("copy");
  ASSERT_TRUE(MapStore::backupStore("usersettings.dat", copy));
  ASSERT_TRUE(store->setString("changed", "mine"));
  ASSERT_TRUE(MapStore::restoreStore("usersettings.dat", copy));
  // The store's process lock now guards the meta file in place.
  {
    DiskFile meta(root + "/usersettings.dat.crc", kOpenRead);
    // A second handle on the meta file plays the part of another process. Its shared try must fail
    // while the store holds its process lock; if the store were still locking a replaced file, the
    // try would succeed.
    FileByteLock other(meta.handle(), 0);
    store->lockProcesses();
    EXPECT_FALSE(other.tryLock(LockKind::Shared));
    store->unlockProcesses();
    EXPECT_TRUE(other.tryLock(LockKind::Shared));
    other.unlock(LockKind::Shared);
  }
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/kv_api_helper"),
               {QString::fromStdString(root), "usersettings.dat", "theirs", "there"});
  ASSERT_TRUE(helper.waitForFinished(60000));
  EXPECT_EQ(helper.exitCode(), 0) << helper.readAllStandardError().toStdString();
  std::string out;
  EXPECT_TRUE(store->getString("theirs", out));
  EXPECT_EQ(out, "there");
  // "echo" can be "here" only if the helper read the restored value of "mine"; "changed" would
  // mean it saw the state from before the restore.
  EXPECT_TRUE(store->getString("echo", out));
  EXPECT_EQ(out, "here");
}

TEST_F(BackupRestore, BackupsAndRestoresBesideAWritingThreadKeepWholePairs) {
  MapStore* store = open("busy.dat", kMultiProcess);
  ASSERT_TRUE(store->setInt32(0, "n"));
  std::atomic<bool> stop{false};
  // Failed writes are counted in the thread and checked after the join, once the count can no
  // longer change.
  std::atomic<int> refused{0};
  std::thread writer([&] {
    for (int32_t i = 1; !stop; ++i) {
      // The text length runs from 0 to 699 and starts over, so i = 699 gives the longest and i =
      // 700 an empty one, and the content keeps changing size between copies.
      if (!store->setInt32(i, "n") || !store->setString(std::string(size_t(i % 700), 'v'), "text")) ++refused;
    }
  });
  const std::string copy = env.path("copy");
  for (int round = 0; round < 15; ++round) {
    ASSERT_TRUE(MapStore::backupStore("busy.dat", copy));
    ASSERT_TRUE(MapStore::restoreStore("busy.dat", copy));
  }
  stop = true;
  writer.join();
  EXPECT_EQ(refused, 0);
  // Every copy was a whole pair: it loads without a damaged-file copy.
  const Path copyRoot = copy;
  MapStore* copied = MapStore::openStore("busy.dat", kSingleProcess, nullptr, &copyRoot);
  ASSERT_NE(copied, nullptr);
  bool has = false;
  // The number copied depends on timing, so only its presence is checked; has tells a stored value
  // from the default -1.
  copied->getInt32("n", -1, &has);
  EXPECT_TRUE(has);
  // A damaged pair would show as a file with "corrupt" in its name or as a "crc mismatch" line, so
  // both folders and the log are searched.
  for (const std::string& name : filesIn(copy)) EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
  for (const std::string& name : filesIn(root)) EXPECT_EQ(name.find("corrupt"), std::string::npos) << name;
  EXPECT_FALSE(logged("crc mismatch"));
}

TEST_F(BackupRestore, FailedMetaRenamePutsTheOldPairBack) {
  ASSERT_TRUE(open("s")->setInt32(1, "k"));
  const std::string copy = env.path("copy");
  env.writeFile("copy/s", "old data");
  // A meta target that cannot be replaced by a file.
  env.writeFile("copy/s.crc/keep", "x");
  // copy/s.crc is a directory with a file in it, so no file can be renamed onto it. The backup
  // must report failure and leave the old data file in place.
  EXPECT_FALSE(MapStore::backupStore("s", copy));
  EXPECT_EQ(nr::test::readFile(copy + "/s"), "old data");
  EXPECT_EQ(filesIn(copy), (std::vector<std::string>{"s", "s.crc"}));
}

// Runs nr-kvtool with the root folder and the arguments; its output.
std::string kvtool(const std::string& root, const QStringList& args, int* exitCode) {
  QProcess tool;
  tool.start(QString::fromStdString(nr::test::binDir() + "/nr-kvtool"),
             QStringList{"--root", QString::fromStdString(root)} + args);
  EXPECT_TRUE(tool.waitForFinished(60000));
  *exitCode = tool.exitCode();
  // Errors are appended to the normal output, so an exact match such as "5\n" also shows that
  // nothing was written to the error stream.
  return tool.readAllStandardOutput().toStdString() + tool.readAllStandardError().toStdString();
}

TEST_F(BackupRestore, RestoreByAnotherProcessReachesTheOpenStoreHere) {
  MapStore* store = open("shared.dat", kMultiProcess);
  ASSERT_TRUE(store->setInt32(1, "k"));
  const std::string copy = env.path("copy");
  ASSERT_TRUE(MapStore::backupStore("shared.dat", copy));
  ASSERT_TRUE(store->setInt32(2, "k"));
  int code = -1;
  const std::string out = kvtool(root, {"restore", "shared.dat", QString::fromStdString(copy)}, &code);
  ASSERT_EQ(code, 0) << out;
  // The restore ran in another process, so this instance has to notice by itself that its files
  // changed; serving its loaded content would give 2.
  EXPECT_EQ(store->getInt32("k"), 1);
  {
    DiskFile meta(root + "/shared.dat.crc", kOpenRead);
    FileByteLock other(meta.handle(), 0);
    store->lockProcesses();
    // Refused only if the store here locks the meta file now found under that name, not the one it
    // had open before the restore.
    EXPECT_FALSE(other.tryLock(LockKind::Shared));
    store->unlockProcesses();
  }
  // Writes from here land in the files now in place, under locks shared
  // with the other process.
  ASSERT_TRUE(store->setInt32(5, "after"));
  EXPECT_EQ(kvtool(root, {"get", "shared.dat", "after", "int32"}, &code), "5\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kvtool(root, {"set", "shared.dat", "there", "string", "yes"}, &code), "");
  EXPECT_EQ(code, 0);
  std::string text;
  EXPECT_TRUE(store->getString("there", text));
  EXPECT_EQ(text, "yes");
}

}  // namespace
