// The one durable whole-file write: synced before its rename, its folder
// synced after, and every writer of a whole file going through it.
#include "nrplatform/Durable.h"
#include "nrplatform/FileWrite.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/TempEnv.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nr::platform::DurableStep;

// One call of the observer, kept with its own copy of the name so that it can be looked at after
// the write has returned.
struct Seen {
  DurableStep step;
  std::string name;
};

class DurableTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    env.makeDir("d");
    // The links in the path are resolved because steps() compares the reported names with this
    // folder as text. canonical() needs the folder to exist, so it is made first.
    dir = fs::canonical(env.path("d")).string();
    // The observer holds a pointer to this fixture and is set for the whole process, so TearDown
    // has to remove it before the fixture goes away.
    nr::platform::setDurableObserver([this](DurableStep step, const std::string& name) { seen.push_back({step, name}); });
  }
  void TearDown() override { nr::platform::setDurableObserver(nullptr); }

  // The steps seen, as "file <leaf>", "placed <leaf>", "folder", "volume".
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const Seen& s : seen) {
      // A name below the folder loses that prefix, so dir + "/a.txt" becomes "a.txt"; another name
      // stays whole.
      const std::string leaf = s.name.rfind(dir + "/", 0) == 0 ? s.name.substr(dir.size() + 1) : s.name;
      switch (s.step) {
        // Names of temporary files differ between writers, so they are all shown as "tmp". Both
        // patterns are needed: ".nrtmp" does not contain ".tmp".
        case DurableStep::FileSynced: out.push_back("file " + std::string(leaf.find(".tmp") != std::string::npos || leaf.find(".nrtmp") != std::string::npos ? "tmp" : leaf)); break;
        case DurableStep::Placed: out.push_back("placed " + leaf); break;
        case DurableStep::FolderSynced: out.push_back(s.name == dir ? "folder" : "folder " + s.name); break;
        case DurableStep::VolumeSynced: out.push_back("volume"); break;
      }
    }
    return out;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to be comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  std::vector<Seen> seen;
};

// The order matters after a crash: content synced before the rename means that the name never
// leads to a half-written file, and the folder's sync makes the rename itself last.
const std::vector<std::string> kDurableOrder = {"file tmp", "placed a.txt", "folder"};

TEST_F(DurableTest, EveryWholeFileWriterSyncsTheFileBeforeItsRenameAndTheFolderAfter) {
  struct Writer {
    const char* what;
    // Gives 0 or an errno value. The writers that report through an out parameter are wrapped to
    // return it, so one check serves them all.
    std::function<int(const std::string& dir)> write;
  };
  const std::vector<Writer> writers = {
      {"replaceDurably", [](const std::string& d) { return nr::platform::replaceDurably(d + "/a.txt", "new", 0644); }},
      {"writeFileWhole",
       [](const std::string& d) {
         int err = 0;
         nr::platform::writeFileWhole(d + "/a.txt", "new", 0644, err);
         return err;
       }},
      {"RootedFolder::writeFile",
       [](const std::string& d) { return nr::platform::RootedFolder::open(d).writeFile("a.txt", "new"); }},
      {"writeShellLink",
       [](const std::string& d) {
         int err = 0;
         nr::platform::ShellLink link;
         link.target = "/t";
         nr::platform::writeShellLink(d + "/a.txt", link, err, true);
         return err;
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    env.writeFile("d/a.txt", "old");
    // Drops the steps of the writer before, which would otherwise be compared along with this
    // one's.
    seen.clear();
    ASSERT_EQ(w.write(dir), 0);
    EXPECT_EQ(steps(), kDurableOrder);
    // The shell link does not consist of the text "new", so the check is only that the old content
    // is gone.
    EXPECT_NE(nr::test::readFile(dir + "/a.txt"), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"}) << "no temporary file is left";
  }
}

TEST_F(DurableTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  env.writeFile("d/a.txt", "old");
  // The content cannot be written (a full disk).
  EXPECT_EQ(nr::platform::replaceDurably(dir + "/a.txt", [](int) { return ENOSPC; }, 0644), ENOSPC);
  // Something is at the name where nothing may be.
  nr::platform::DurableOptions fresh;
  fresh.replace = false;
  // With replace off, the existing a.txt is an error and not a target, and the caller gets EEXIST.
  EXPECT_EQ(nr::platform::replaceDurably(dir + "/a.txt", "new", 0644, fresh), EEXIST);
  // The step before the rename refuses.
  nr::platform::DurableOptions refused;
  refused.beforePlace = [] { return EIO; };
  // The value returned by beforePlace reaches the caller unchanged, as does the ENOSPC of the fill
  // above.
  EXPECT_EQ(nr::platform::replaceDurably(dir + "/a.txt", "new", 0644, refused), EIO);
  // A fill that throws.
  EXPECT_THROW(nr::platform::replaceDurably(dir + "/a.txt", [](int) -> int { throw std::runtime_error("x"); }, 0644),
               std::runtime_error);
  // These checks cover all four failures at once, as each of them worked on the same a.txt.
  EXPECT_EQ(nr::test::readFile(dir + "/a.txt"), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"a.txt"});
  // A failed write may already have synced its temporary file, so "file tmp" is allowed here; only
  // a rename is not.
  for (const std::string& s : steps()) EXPECT_EQ(s.rfind("placed", 0), std::string::npos) << s;
}

TEST_F(DurableTest, TheVolumeAndFolderSyncsOfARootedFolderAreSeen) {
  nr::platform::RootedFolder d = nr::platform::RootedFolder::open(dir);
  env.makeDir("d/sub");
  ASSERT_EQ(d.syncVolume(), 0);
  ASSERT_EQ(d.syncFolder("sub"), 0);
  // The subfolder is not the fixture's own folder, so steps() shows it with its full path.
  EXPECT_EQ(steps(), (std::vector<std::string>{"volume", "folder " + dir + "/sub"}));
  EXPECT_EQ(d.syncFolder("missing"), ENOENT);
}

}  // namespace
