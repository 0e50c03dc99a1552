// The ledger of the staging folders a job makes, the sweep of what a killed
// job left by it, and the lock its owners hold.
#include "nrplatform/FolderLock.h"
#include "nrplatform/StagingLedger.h"
#include "nrtest/TempEnv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::platform::EntryKind;
using nr::platform::FolderLock;
using nr::platform::RootedFolder;
using nr::platform::StagingFolder;
using nr::platform::StagingLedger;

class StagingLedgerTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    env.writeFile("user/thesis/chapter1.txt", "my thesis");
    env.makeDir("own");
    own = RootedFolder::open(env.path("own"));
    ASSERT_TRUE(own.isOpen());
    user = nr::test::fileTree(env.path("user"));
  }
  // A staging folder of `ledger` holding `file`.
  StagingFolder Made(StagingLedger& ledger, const char* prefix, const std::string& file = "a.bin") {
    int err = -1;
    StagingFolder s = ledger.make(prefix, &err);
    EXPECT_EQ(err, 0);
    if (const size_t slash = file.rfind('/'); slash != std::string::npos) s.files().makeFolders(file.substr(0, slash));
    EXPECT_EQ(s.files().writeFile(file, "staged " + file), 0);
    return s;
  }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(env.path("own/" + name))); }
  std::vector<std::string> Ledgers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(env.path("own")))
      if (StagingLedger::isLedgerName(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
  }
  static std::vector<std::string> Names(const StagingLedger::Swept& swept) {
    std::vector<std::string> out;
    for (const auto& [name, why] : swept.left) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }

  RootedFolder own;
  std::map<std::string, std::string> user;
};

// A job killed with its folders in every state: the sweep removes the
// folders its ledger names as made (whole, links inside unlinked, never
// followed), and the one only about to be made while it is empty; a
// folder or link of the user's put in place of one, a folder no ledger
// names and a folder to keep stay; the ledger goes with the last of its
// folders. A torn last line is no entry.
TEST_F(StagingLedgerTest, ASweepRemovesWhatALedgerNamesAsMadeAndNothingElse) {
  std::shared_ptr<StagingLedger> ledger = StagingLedger::create(own);
  ASSERT_TRUE(ledger);
  const std::string ledgerFile = ledger->name();
  StagingFolder unpacked = Made(*ledger, "unpack", "data/big.bin");
  unpacked.files().makeFolder("ro");
  unpacked.files().writeFile("ro/kept.txt", "read-only");
  fs::create_directory_symlink(env.path("user/thesis"), unpacked.path() + "/saves");
  ::chmod((unpacked.path() + "/ro").c_str(), 0500);
  StagingFolder discarded = Made(*ledger, "patch");
  ASSERT_EQ(discarded.discard(), 0);
  StagingFolder replaced = Made(*ledger, "patch");
  StagingFolder linked = Made(*ledger, "aside");
  StagingFolder kept = Made(*ledger, "unpack");
  const std::string names[] = {unpacked.name(), replaced.name(), linked.name(), kept.name()};
  // The user's folder and link in place of two of them.
  fs::remove_all(replaced.path());
  env.writeFile("own/" + names[1] + "/mine.txt", "the user's");
  fs::remove_all(linked.path());
  fs::create_directory_symlink(env.path("user/thesis"), env.path("own/" + names[2]));
  env.writeFile("own/unpack.0123456789ab/theirs.txt", "no ledger names it");
  // Killed: the objects go without a step more, the last line torn.
  unpacked = StagingFolder(), replaced = StagingFolder(), linked = StagingFolder(), kept = StagingFolder();
  ledger.reset();
  std::ofstream(env.path("own/" + ledgerFile), std::ios::app) << "{\"made\": {\"name\": \"unpack.";
  // Another killed job's, cut off between a folder's name and the folder.
  env.makeDir("own/unpack.aaaaaaaaaaaa");
  env.writeFile("own/unpack.bbbbbbbbbbbb/x.txt", "not empty");
  env.writeFile("own/made.00000000000c",
                "{\"making\": \"unpack.aaaaaaaaaaaa\"}\n{\"making\": \"unpack.bbbbbbbbbbbb\"}\n");

  const StagingLedger::Swept first = StagingLedger::sweep(own, {names[3]});
  std::vector<std::string> removed = first.removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> gone = {names[0], "unpack.aaaaaaaaaaaa"};
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(removed, gone);
  std::vector<std::string> left = {names[1], names[2], "unpack.bbbbbbbbbbbb"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Names(first), left);
  EXPECT_FALSE(Exists(names[0]));
  EXPECT_EQ(nr::test::readFile(env.path("own/" + names[1] + "/mine.txt")), "the user's");
  EXPECT_TRUE(fs::is_symlink(env.path("own/" + names[2])));
  EXPECT_TRUE(Exists("unpack.bbbbbbbbbbbb/x.txt"));
  EXPECT_TRUE(Exists("unpack.0123456789ab/theirs.txt"));
  EXPECT_TRUE(Exists(names[3] + "/a.bin"));
  EXPECT_EQ(nr::test::fileTree(env.path("user")), user);
  // The ledger that names a folder kept stays, the other goes.
  EXPECT_EQ(Ledgers(), std::vector<std::string>{ledgerFile});

  const StagingLedger::Swept second = StagingLedger::sweep(own, {});
  EXPECT_EQ(second.removed, std::vector<std::string>{names[3]});
  EXPECT_TRUE(Ledgers().empty());
  EXPECT_EQ(nr::test::readFile(env.path("own/" + names[1] + "/mine.txt")), "the user's");
  EXPECT_TRUE(Exists("unpack.0123456789ab/theirs.txt"));
}

// An owner that ends with its folders discarded takes its ledger with it;
// one whose folder was handed on (to a switch, with the folder made beside
// it) and is still there leaves the ledger, and the next sweep finds both.
TEST_F(StagingLedgerTest, ALedgerOutlivesItsOwnerOnlyWhileAFolderItNamesIsThere) {
  std::shared_ptr<StagingLedger> done = StagingLedger::create(own);
  ASSERT_TRUE(done);
  StagingFolder a = Made(*done, "unpack");
  ASSERT_EQ(a.discard(), 0);
  done->close();
  EXPECT_TRUE(Ledgers().empty());

  std::shared_ptr<StagingLedger> handed = StagingLedger::create(own);
  ASSERT_TRUE(handed);
  StagingFolder stage = Made(*handed, "unpack");
  int err = -1;
  StagingFolder aside = stage.makeBeside("aside", &err);
  ASSERT_EQ(err, 0);
  const std::string names[] = {stage.name(), aside.name()};
  stage = StagingFolder(), aside = StagingFolder();
  handed->close();
  EXPECT_EQ(Ledgers().size(), 1u);
  std::vector<std::string> removed = StagingLedger::sweep(own, {}).removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(Ledgers().empty());
}

// Owners share the lock; one that must be alone gets it only while no
// other holds it, and never waits for it. A link at the lock's name is
// refused.
TEST_F(StagingLedgerTest, AnOwnerIsAloneOnlyWhileNoOtherHoldsTheLock) {
  int err = -1;
  FolderLock a = FolderLock::take(own, "jobs.lock", FolderLock::Mode::Shared, &err);
  ASSERT_TRUE(a.isHeld()) << err;
  FolderLock alone = FolderLock::take(own, "jobs.lock", FolderLock::Mode::Exclusive, &err);
  EXPECT_FALSE(alone.isHeld());
  EXPECT_EQ(err, EWOULDBLOCK);
  FolderLock b = FolderLock::take(own, "jobs.lock", FolderLock::Mode::Shared, &err);
  EXPECT_TRUE(b.isHeld()) << err;
  a.release();
  EXPECT_FALSE(FolderLock::take(own, "jobs.lock", FolderLock::Mode::Exclusive, &err).isHeld());
  b.release();
  alone = FolderLock::take(own, "jobs.lock", FolderLock::Mode::Exclusive, &err);
  ASSERT_TRUE(alone.isHeld()) << err;
  // Shared from then on: others join, none is alone.
  ASSERT_EQ(alone.share(), 0);
  EXPECT_TRUE(FolderLock::take(own, "jobs.lock", FolderLock::Mode::Shared, &err).isHeld());
  EXPECT_FALSE(FolderLock::take(own, "jobs.lock", FolderLock::Mode::Exclusive, &err).isHeld());
  alone.release();

  fs::create_symlink(env.path("user/thesis/chapter1.txt"), env.path("own/other.lock"));
  EXPECT_FALSE(FolderLock::take(own, "other.lock", FolderLock::Mode::Shared, &err).isHeld());
  EXPECT_EQ(err, ELOOP);
  EXPECT_EQ(nr::test::fileTree(env.path("user")), user);
}

}  // namespace
