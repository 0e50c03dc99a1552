// A job's hold on a root's own folder: the lock every job of the root
// holds, and the sweep of what killed jobs left there by the first job
// that finds the root free.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../http/LogLines.h"
#include "Files/OwnFolder.h"
#include "Setup/PackageStage.h"
#include "nrplatform/StagedSwitch.h"
#include "nrtest/TempEnv.h"

namespace {

namespace fs = std::filesystem;
using nr::platform::StagingFolder;

class OwnFolderTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    root = QString::fromStdString(env.makeDir("game"));
    env.writeFile("home/Documents/thesis.txt", "my thesis");
    home = nr::test::fileTree(env.path("home"));
  }
  void TearDown() override {
    PackageFolder::SetSwitchFaultHook(nullptr);
    OwnFolder::SetOpenedHookForTest(nullptr);
  }

  std::shared_ptr<OwnFolder> Take(const OwnFolder::KeptDownloads& kept = std::nullopt) {
    OwnFolder::Failure failure;
    std::shared_ptr<OwnFolder> hold = OwnFolder::Take(root, false, kept, &failure);
    EXPECT_TRUE(hold) << failure.text.toStdString();
    return hold;
  }
  // A staging folder of `hold` holding `bytes` bytes.
  std::string Staged(OwnFolder& hold, const char* prefix, size_t bytes) {
    int err = -1;
    StagingFolder s = hold.MakeStaging(prefix, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(s.files().writeFile("payload.bin", std::string(bytes, 'x')), 0);
    return s.name();
  }
  std::string Own(const std::string& name = "") const { return root.toStdString() + "/.nr-package" + (name.empty() ? "" : "/" + name); }
  std::set<std::string> Entries(const std::string& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Own(name))); }
  // The id of a process that has ended.
  static long DeadPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }

  QString root;
  std::map<std::string, std::string> home;
};

// What a killed job left (its staging folders, its record writes'
// temporary files, also config.ini's beside the game's files, an owners record of a switch that never began, the
// downloads of a version no list names) goes when the next job finds the
// root free; the downloads the job may use stay, and so does everything of
// the user's there, named in the log.
TEST_F(OwnFolderTest, AJobAloneOnItsRootSweepsWhatKilledJobsLeftAndNothingOfTheUsers) {
  std::shared_ptr<OwnFolder> killed = Take();
  ASSERT_TRUE(killed);
  const std::string unpack = Staged(*killed, "unpack", 4 << 20);
  const std::string patch = Staged(*killed, "patch", 1000);
  ASSERT_EQ(killed->PrepareDownloads(), 0);
  for (const char* name : {"game_2.0.0.7z", "voice_2.0.0.7z_tmp", "game_1.0.0.7z_tmp", "voice_1.0.0.7z"})
    env.writeFile("game/.nr-package/downloads/" + std::string(name), "bytes of " + std::string(name));
  killed->Abandon();
  const std::string dead = std::to_string(DeadPid());
  const std::string mine = std::to_string(::getpid());
  for (const std::string& name : {".switch.json.nrtmp." + dead + ".3", ".installed.json.nrtmp." + dead + ".0",
                                  ".installed.json.nrtmp." + mine + ".7", ".notes.txt.nrtmp." + dead + ".1",
                                  std::string("switch-owners.json"), std::string("notes.txt")})
    env.writeFile("game/.nr-package/" + name, "written");
  env.writeFile("game/.nr-package/mine/keep.txt", "the user's");
  // Beside the game's files: a killed write of its config.ini, one under
  // way, and a file of the user's named so.
  for (const std::string& name : {".config.ini.nrtmp." + dead + ".2", ".config.ini.nrtmp." + mine + ".4",
                                  ".notes.txt.nrtmp." + dead + ".1"})
    env.writeFile("game/" + name, "written");
  fs::create_directory_symlink(env.path("home/Documents"), Own("unpack.0123456789ab"));
  fs::create_directory_symlink(env.path("home/Documents"), Own("downloads/saves"));

  nr::test::LogLines log(env.makeDir("logs"));
  std::shared_ptr<OwnFolder> next = Take(std::set<std::string>{"game_2.0.0.7z", "voice_2.0.0.7z"});
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->Swept());
  EXPECT_EQ(Entries(Own()), (std::set<std::string>{".nr-owner", "jobs.lock", "downloads", "mine", "notes.txt",
                                                   "unpack.0123456789ab", ".installed.json.nrtmp." + mine + ".7",
                                                   ".notes.txt.nrtmp." + dead + ".1"}));
  EXPECT_EQ(Entries(Own("downloads")), (std::set<std::string>{"game_2.0.0.7z", "voice_2.0.0.7z_tmp", "saves"}));
  EXPECT_EQ(Entries(root.toStdString()), (std::set<std::string>{".nr-package", ".config.ini.nrtmp." + mine + ".4",
                                                               ".notes.txt.nrtmp." + dead + ".1"}));
  EXPECT_EQ(nr::test::readFile(Own("mine/keep.txt")), "the user's");
  EXPECT_EQ(nr::test::fileTree(env.path("home")), home);
  next.reset();
  const std::vector<std::string> lines = log.close();
  const auto lineWith = [&lines](const char* text) {
    const auto it = std::find_if(lines.begin(), lines.end(), [text](const std::string& l) { return l.find(text) != std::string::npos; });
    return it == lines.end() ? std::string() : *it;
  };
  const std::string removed = lineWith("removed what killed jobs left there");
  for (const std::string& name : {unpack, patch, std::string("downloads/game_1.0.0.7z_tmp")})
    EXPECT_NE(removed.find(name), std::string::npos) << name << ": " << removed;
  const std::string left = lineWith("left as it is");
  for (const char* name : {"mine", "notes.txt", "unpack.0123456789ab", "downloads/saves"})
    EXPECT_NE(left.find(name), std::string::npos) << name << ": " << left;
}

// An own folder a kill (or a full disk) left between its making and its
// mark is taken over; a folder of that name that is not as we make it, or
// that holds anything else, is the user's and refuses the job.
TEST_F(OwnFolderTest, AHalfMadeOwnFolderIsTakenOverAndTheUsersIsRefused) {
  struct Case {
    const char* what;
    fs::perms mode;
    std::vector<std::string> files;
    bool ours;
  };
  const std::string dead = std::to_string(DeadPid());
  const Case cases[] = {
      {"made, not marked", fs::perms::owner_all, {}, true},
      {"its mark's write cut off", fs::perms::owner_all, {"..nr-owner.nrtmp." + dead + ".0"}, true},
      {"the user's, empty", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, {}, false},
      {"the user's, with a file", fs::perms::owner_all, {"notes.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Own());
    fs::create_directory(Own());
    fs::permissions(Own(), c.mode);
    for (const std::string& f : c.files) env.writeFile("game/.nr-package/" + f, "x");
    OwnFolder::Failure failure;
    const std::shared_ptr<OwnFolder> hold = OwnFolder::Take(root, false, std::nullopt, &failure);
    EXPECT_EQ(bool(hold), c.ours) << failure.text.toStdString();
    if (c.ours) {
      EXPECT_TRUE(Exists(".nr-owner"));
      for (const std::string& f : c.files) EXPECT_FALSE(Exists(f)) << f;
    } else {
      EXPECT_EQ(failure.code, 2014);  // ".nr-package" not the platform's, by its number
      EXPECT_FALSE(Exists(".nr-owner"));
      for (const std::string& f : c.files) EXPECT_TRUE(Exists(f)) << f;
    }
  }
}

// While a job holds the root, a killed job's folders stay: the next job to
// come is not alone and sweeps nothing, and never takes the working job's
// own folder. Once the root is free, the next job sweeps them.
TEST_F(OwnFolderTest, NothingIsSweptWhileAnotherJobWorksOnTheRoot) {
  std::shared_ptr<OwnFolder> plugin = Take();
  ASSERT_TRUE(plugin);
  int err = -1;
  StagingFolder working = plugin->MakeStaging("unpack", &err);
  ASSERT_TRUE(working.isOpen()) << err;
  std::shared_ptr<OwnFolder> killed = Take();
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->Swept());
  const std::string left = Staged(*killed, "unpack", 1 << 20);
  killed->Abandon();

  std::shared_ptr<OwnFolder> game = Take(std::set<std::string>{});
  ASSERT_TRUE(game);
  EXPECT_FALSE(game->Swept());
  EXPECT_TRUE(Exists(left + "/payload.bin"));
  EXPECT_TRUE(Exists(working.name()));
  EXPECT_EQ(PackageFolder::ResumeSwitch(root), nr::platform::SwitchOutcome::None);
  game->Release();

  ASSERT_EQ(working.discard(), 0);
  plugin->Release();
  std::shared_ptr<OwnFolder> after = Take();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Swept());
  EXPECT_FALSE(Exists(left));
}

// A switch cut off keeps its stage and the files it set aside until a
// resume has ended it, also through a sweep whose resume is cut off in
// turn; the resume after completes it and nothing of it is left.
TEST_F(OwnFolderTest, TheFoldersOfASwitchToResumeStayUntilItIsResumed) {
  env.writeFile("game/old.txt", "version 1");
  PackageStage::Failure failure;
  std::shared_ptr<PackageStage> stage = PackageStage::Open(root, &failure);
  ASSERT_TRUE(stage) << failure.text.toStdString();
  ASSERT_EQ(stage->Staged().writeFile("new.txt", "version 2"), 0);
  ASSERT_EQ(stage->Staged().writeFile("old.txt", "version 2"), 0);
  stage->Begin("game");
  ASSERT_TRUE(stage->TakeUnpacked(nullptr, &failure)) << failure.text.toStdString();
  PackageFolder::SetSwitchFaultHook([](const char* point) { return std::string(point) == "moved"; });
  PackageStage::Rules rules;
  rules["game"].replaceable = {"old.txt"};
  EXPECT_FALSE(stage->Commit(rules, {"2", "1", "game"}, &failure));
  stage.reset();
  nr::platform::SwitchRecord record;
  {
    nr::platform::RootedFolder own = nr::platform::RootedFolder::open(Own());
    ASSERT_EQ(nr::platform::StagedSwitch::read(own, PackageFolder::kSwitchRecord, record), 0);
  }
  ASSERT_EQ(record.state, "switching");
  ASSERT_TRUE(Exists(record.stage) && Exists(record.aside + "/old.txt"));

  // The next job's resume is cut off too: the sweep keeps both.
  PackageFolder::SetSwitchFaultHook([](const char* point) { return std::string(point) == "recorded"; });
  std::shared_ptr<OwnFolder> cut = Take();
  ASSERT_TRUE(cut && cut->Swept());
  EXPECT_TRUE(Exists(record.stage) && Exists(record.aside + "/old.txt"));
  cut->Release();

  PackageFolder::SetSwitchFaultHook(nullptr);
  std::shared_ptr<OwnFolder> resumed = Take();
  ASSERT_TRUE(resumed && resumed->Swept());
  EXPECT_EQ(nr::test::readFile(root.toStdString() + "/old.txt"), "version 2");
  EXPECT_EQ(nr::test::readFile(root.toStdString() + "/new.txt"), "version 2");
  EXPECT_EQ(Entries(Own()), (std::set<std::string>{".nr-owner", "jobs.lock", "installed.json", "switch.json"}));
}

// A cut between making the own folder and writing its mark: the next job
// takes the folder as it was made (private, nothing in it but the mark's
// temporary) and marks it; a folder made otherwise stays the user's.
TEST_F(OwnFolderTest, AnOwnFolderACutLeftWithoutItsMarkIsMarkedByTheNextJob) {
  const struct {
    const char* name;
    fs::perms mode;
    std::vector<std::string> files;
    bool taken;
  } cases[] = {
      {"empty", fs::perms::owner_all, {}, true},
      {"the mark's temporary", fs::perms::owner_all, {"..nr-owner.nrtmp.123.4"}, true},
      {"open to the group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, {}, false},
      {"a file of the user's", fs::perms::owner_all, {"notes.txt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Own());
    fs::create_directory(Own());
    for (const auto& f : c.files) env.writeFile("game/.nr-package/" + f, "x");
    fs::permissions(Own(), c.mode);
    OwnFolder::Failure failure;
    const std::shared_ptr<OwnFolder> hold = OwnFolder::Take(root, false, std::nullopt, &failure);
    EXPECT_EQ(hold != nullptr, c.taken) << failure.text.toStdString();
    if (c.taken) {
      EXPECT_TRUE(Exists(".nr-owner"));
      EXPECT_FALSE(Exists("..nr-owner.nrtmp.123.4"));
    } else {
      EXPECT_EQ(failure.code, 2014);  // ".nr-package" not the platform's, by its number
      EXPECT_FALSE(Exists(".nr-owner"));
      for (const auto& f : c.files) EXPECT_TRUE(Exists(f));
    }
  }
}

// The folder a job opened is the one the path named when it was judged: a
// folder moved away and another put in its place meanwhile (what another
// user may do in the shared games folder) is refused, and nothing goes
// into either.
TEST_F(OwnFolderTest, ARootMovedAwayOnceOpenedIsRefusedAndNothingGoesIntoIt) {
  const std::string path = root.toStdString();
  OwnFolder::SetOpenedHookForTest([&] {
    fs::rename(path, path + ".moved");
    fs::create_directory(path);
  });
  OwnFolder::Failure failure;
  EXPECT_FALSE(OwnFolder::Take(root, false, std::nullopt, &failure));
  EXPECT_EQ(failure.code, 20206) << failure.text.toStdString();  // by its number, as the host reads it
  EXPECT_TRUE(fs::is_empty(path + ".moved"));
  EXPECT_TRUE(fs::is_empty(path));

  OwnFolder::SetOpenedHookForTest(nullptr);
  EXPECT_TRUE(Take()) << "the folder now at the path is taken";
}

}  // namespace
