// Staging folders and the switch that puts their files into a game folder
// holding the user's links and files.
#include "nrplatform/Durable.h"
#include "nrplatform/StagedSwitch.h"
#include "nrplatform/StagingFolder.h"
#include "nrtest/TempEnv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;
using nr::platform::StagedSwitch;
using nr::platform::StagingFolder;
using nr::platform::SwitchOutcome;
using nr::platform::SwitchPlan;
using nr::platform::SwitchRecord;
using nr::platform::SwitchRefusal;
using nr::platform::SwitchRules;
using Tree = std::map<std::string, std::string>;

// A game folder of version 1 with its own folder "own", beside the user's
// files: "saves" links to the user's thesis, "options.txt" is the user's.
class StagedSwitchTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    nr::test::TempEnvTest::SetUp();
    env.writeFile("user/thesis/chapter1.txt", "my thesis");
    env.writeFile("game/bin/game.exe", "exe 1");
    env.writeFile("game/data/a.pak", "a 1");
    env.writeFile("game/data/old.pak", "old 1");
    env.writeFile("game/options.txt", "the user's options");
    env.makeDir("game/own");
    fs::create_directory_symlink(env.path("user/thesis"), env.path("game/saves"));
    game = RootedFolder::open(env.path("game"));
    own = game.openFolder("own");
    ASSERT_TRUE(game.isOpen() && own.isOpen());
    user = nr::test::fileTree(env.path("user"));
    version1 = tree();
  }
  void TearDown() override {
    StagedSwitch::setFaultHook(nullptr);
    nr::platform::setDurableObserver(nullptr);
  }

  Tree tree() const { return nr::test::fileTree(env.path("game"), {"own"}); }
  // A stage of version 2: a.pak changed, new.pak added, old.pak removed.
  StagingFolder Stage(const std::map<std::string, std::string>& files = {{"bin/game.exe", "exe 2"},
                                                                          {"data/a.pak", "a 2"},
                                                                          {"data/more/new.pak", "new 2"}}) {
    int err = -1;
    StagingFolder s = StagingFolder::make(own, "stage", &err);
    EXPECT_EQ(err, 0);
    for (const auto& [name, content] : files) {
      const std::string parent = name.substr(0, name.find_last_of('/'));
      if (parent != name) s.files().makeFolders(parent);
      EXPECT_EQ(s.files().writeFile(name, content), 0) << name;
    }
    return s;
  }
  Tree version2() const {
    return {{"bin/game.exe", "exe 2"}, {"data/a.pak", "a 2"}, {"data/more/new.pak", "new 2"},
            {"options.txt", "the user's options"}};
  }
  // The platform wrote the game's files, never the user's.
  SwitchRules Rules() const {
    SwitchRules r;
    r.mayReplace = [](const std::string& n) { return n == "bin/game.exe" || n.rfind("data/", 0) == 0; };
    return r;
  }
  void ExpectUserFilesIntact() {
    EXPECT_EQ(nr::test::fileTree(env.path("user")), user);
    EXPECT_TRUE(fs::is_symlink(env.path("game/saves")));
  }
  int Run(StagingFolder& stage, SwitchRefusal* why = nullptr) {
    SwitchPlan plan;
    SwitchRefusal refusal;
    EXPECT_EQ(StagedSwitch::plan(stage, game, {"data/old.pak"}, Rules(), plan, refusal), 0) << refusal.reason;
    return StagedSwitch::run(own, "switch.json", stage, game, plan, {"2.0", "1.0", "game"}, why);
  }

  RootedFolder game;
  RootedFolder own;
  Tree user;
  Tree version1;
};

// What the record vouches for is on disk before it: the staged files before
// "switching", the moves before "done"; each record written durably.
TEST_F(StagedSwitchTest, TheFilesARecordNamesAreDurableBeforeTheRecord) {
  StagingFolder s = Stage();
  std::vector<std::string> seen;
  nr::platform::setDurableObserver([&](nr::platform::DurableStep step, const std::string& name) {
    const bool record = name.size() >= 12 && name.compare(name.size() - 12, 12, "/switch.json") == 0;
    if (step == nr::platform::DurableStep::VolumeSynced) seen.push_back("sync");
    else if (step == nr::platform::DurableStep::Placed) seen.push_back(record ? "record" : name);
  });
  StagedSwitch::setFaultHook([&](const char* point) {
    if (std::string(point) == "recorded" || std::string(point) == "moved") seen.push_back(point);
    return false;
  });
  ASSERT_EQ(Run(s), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"sync", "record", "recorded", "moved", "sync", "record"}));
  EXPECT_EQ(tree(), version2());
}

TEST_F(StagedSwitchTest, AStagingFolderIsFreshEmptyAndOnlyEverTheOneMade) {
  int err = -1;
  StagingFolder a = StagingFolder::make(own, "unpack", &err);
  StagingFolder b = StagingFolder::make(own, "unpack", &err);
  ASSERT_EQ(err, 0);
  EXPECT_NE(a.name(), b.name());
  EXPECT_EQ(a.name().rfind("unpack.", 0), 0u);
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(fs::status(a.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  StagingFolder::makeNamed(own, a.name(), &err);
  EXPECT_EQ(err, EEXIST);

  // A folder put in its place is not the one made: nothing of it goes.
  const std::string name = a.name();
  const nr::platform::EntryInfo made = a.identity();
  a = StagingFolder();
  fs::rename(env.path("game/own/" + name), env.path("game/own/moved"));
  env.writeFile("game/own/" + name + "/keep.txt", "not the stage's");
  StagingFolder::reopen(own, name, made, &err);
  EXPECT_EQ(err, ESTALE);
  StagingFolder again = StagingFolder::reopen(own, "moved", made, &err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(again.discard(), 0);
  EXPECT_FALSE(fs::exists(env.path("game/own/moved")));
  EXPECT_EQ(nr::test::readFile(env.path("game/own/" + name + "/keep.txt")), "not the stage's");
}

TEST_F(StagedSwitchTest, TheWalkRefusesWhatIsNoFileAndLinkInOnlyReadsTheOriginal) {
  StagingFolder s = Stage({{"data/a.pak", "a 2"}});
  std::vector<std::string> files, folders;
  ASSERT_EQ(s.walk(files, &folders), 0);
  EXPECT_EQ(files, std::vector<std::string>{"data/a.pak"});
  EXPECT_EQ(folders, std::vector<std::string>{"data"});

  ASSERT_EQ(s.linkIn(game, "bin/game.exe", "bin/game.exe"), 0);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(env.path("game/bin/game.exe").c_str(), &a), 0);
  ASSERT_EQ(::stat((s.path() + "/bin/game.exe").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(s.linkIn(game, "saves/chapter1.txt", "x"), ELOOP);

  // What a program may write that is no plain file of one name: a link, a
  // fifo, a device name, two names Windows opens as one.
  struct Bad {
    const char* kind;
    const char* at;
    int error;
    const char* bad;
  };
  const Bad cases[] = {{"link", "z", ELOOP, "z"},
                       {"fifo", "z", EINVAL, "z"},
                       {"file", "data/nul.txt", EINVAL, "data/nul.txt"},
                       {"file", "OK.TXT", EINVAL, "ok.txt"}};
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.at);
    StagingFolder t = Stage({{"ok.txt", "ok"}});
    const std::string at = t.path() + "/" + c.at;
    fs::create_directories(fs::path(at).parent_path());
    if (std::string(c.kind) == "link")
      fs::create_symlink(env.path("user/thesis"), at);
    else if (std::string(c.kind) == "fifo")
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    else
      std::ofstream(at) << "x";
    std::string bad;
    EXPECT_EQ(t.walk(files, nullptr, &bad), c.error);
    EXPECT_EQ(bad, c.bad);
    SwitchPlan plan;
    SwitchRefusal why;
    EXPECT_EQ(StagedSwitch::plan(t, game, {}, Rules(), plan, why), EINVAL);
    EXPECT_EQ(why.name, c.bad);
  }
  ExpectUserFilesIntact();
  EXPECT_EQ(tree(), version1);
}

TEST_F(StagedSwitchTest, APlanRefusesTheUsersLinksFilesAndKeptNamesBeforeAnythingChanges) {
  fs::create_directory(env.path("game/folder.pak"));
  struct Case {
    const char* staged;
    int error;
    const char* name;
  };
  const Case cases[] = {
      {"saves/chapter1.txt", ELOOP, "saves"},  // through the user's link
      {"saves", ELOOP, "saves"},               // over it
      {"options.txt", EEXIST, "options.txt"},  // the user's file
      {"folder.pak", EISDIR, "folder.pak"},    // a folder where a file goes
      {"data/a.pak/x", ENOTDIR, "data/a.pak"}, // a file where a folder goes
      {"kept.dll", EPERM, "kept.dll"},         // a name the rules keep
      {"Options.txt", EEXIST, "Options.txt"},  // the user's file under another case
      {"BIN/b.dll", EEXIST, "BIN"},            // the game's folder likewise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged);
    StagingFolder s = Stage({{"data/fine.pak", "fine"}, {c.staged, "package text"}});
    SwitchRules rules = Rules();
    rules.mayPlace = [](const std::string& n) { return n != "kept.dll"; };
    SwitchPlan plan;
    SwitchRefusal why;
    EXPECT_EQ(StagedSwitch::plan(s, game, {}, rules, plan, why), c.error);
    EXPECT_EQ(why.name, c.name);
    EXPECT_NE(why.reason.find(c.name), std::string::npos) << why.reason;
    EXPECT_TRUE(plan.files.empty());
  }
  // A removal of the user's file or through their link is left out.
  StagingFolder s = Stage({{"data/a.pak", "a 2"}});
  SwitchPlan plan;
  SwitchRefusal why;
  ASSERT_EQ(StagedSwitch::plan(s, game, {"options.txt", "saves/chapter1.txt", "data/old.pak", "../x"}, Rules(), plan, why), 0);
  EXPECT_EQ(plan.removals, std::vector<std::string>{"data/old.pak"});
  EXPECT_EQ(plan.replaced, std::vector<std::string>{"data/a.pak"});
  ExpectUserFilesIntact();
  EXPECT_EQ(tree(), version1);
}

TEST_F(StagedSwitchTest, ASwitchPutsTheWholeVersionInPlaceAndTheRecordSaysWhich) {
  StagingFolder s = Stage();
  ASSERT_EQ(Run(s), 0);
  SwitchRecord record;
  ASSERT_EQ(StagedSwitch::read(own, "switch.json", record), 0);
  EXPECT_EQ(record.state, "done");
  EXPECT_EQ(record.labels.label, "2.0");
  EXPECT_EQ(StagedSwitch::finish(own, "switch.json"), 0);
  EXPECT_EQ(tree(), version2());
  ExpectUserFilesIntact();
  ASSERT_EQ(StagedSwitch::read(own, "switch.json", record), 0);
  EXPECT_EQ(record.state, "finished");
  EXPECT_EQ(record.labels.label, "2.0");
  // Only the record stays in the platform's folder.
  std::vector<nr::platform::FolderEntry> left;
  own.listRoot(left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "switch.json");
}

TEST_F(StagedSwitchTest, AFailureDuringTheSwitchLeavesTheInstalledVersionByteForByte) {
  StagingFolder s = Stage();
  // Something takes a new file's name after the plan: the move that meets
  // it fails, and every step before it is undone.
  int moves = 0;
  StagedSwitch::setFaultHook([&](const char* point) {
    if (std::string(point) == "move" && ++moves == 3) env.writeFile("game/data/more/new.pak", "someone's");
    return false;
  });
  SwitchRefusal why;
  EXPECT_EQ(Run(s, &why), EEXIST);
  EXPECT_EQ(why.name, "data/more/new.pak");
  Tree expected = version1;
  expected["data/more/new.pak"] = "someone's";
  EXPECT_EQ(tree(), expected);
  SwitchRecord record;
  ASSERT_EQ(StagedSwitch::read(own, "switch.json", record), 0);
  EXPECT_EQ(record.state, "undone");
  EXPECT_EQ(StagedSwitch::resume(own, "switch.json", game), SwitchOutcome::Undone);
  ExpectUserFilesIntact();
}

TEST_F(StagedSwitchTest, AKillAtAnyStepEndsInOneWholeVersionAtTheNextRun) {
  struct Step {
    const char* point;
    int pass;
  };
  const Step steps[] = {{"recorded", 1}, {"aside", 1}, {"aside", 2}, {"aside", 3}, {"move", 1},
                        {"move", 2},     {"move", 3},  {"moved", 1}, {"finish", 1}};
  for (const bool stageLost : {false, true}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.point) + " " + std::to_string(step.pass) + (stageLost ? " stage lost" : ""));
      fs::remove_all(env.path("game"));
      SetUp();
      StagingFolder s = Stage();
      int passes = 0;
      StagedSwitch::setFaultHook([&](const char* point) { return point == std::string(step.point) && ++passes == step.pass; });
      const int ran = Run(s);
      if (std::string(step.point) == "finish") {
        ASSERT_EQ(ran, 0);
        EXPECT_EQ(StagedSwitch::finish(own, "switch.json"), StagedSwitch::kKilled);
      } else {
        ASSERT_EQ(ran, StagedSwitch::kKilled);
      }
      StagedSwitch::setFaultHook(nullptr);
      // A staged file that went missing before its move cannot complete
      // the switch: it is undone.
      if (stageLost) fs::remove(s.path() + "/data/more/new.pak");
      RootedFolder after = RootedFolder::open(env.path("game"));
      SwitchRecord record;
      // Judged as the platform's own resume judges: only its files, or
      // the ones the switch put there, may be taken.
      const SwitchOutcome outcome = StagedSwitch::resume(own, "switch.json", after, &record, nullptr, Rules().mayReplace);
      const bool movedAll = std::string(step.point) == "moved" || std::string(step.point) == "finish";
      if (!stageLost || movedAll) {
        EXPECT_EQ(outcome, SwitchOutcome::Completed);
        EXPECT_EQ(record.state, "done");
        EXPECT_EQ(record.labels.label, "2.0");
        EXPECT_EQ(tree(), version2());
      } else {
        EXPECT_EQ(outcome, SwitchOutcome::Undone);
        EXPECT_EQ(record.state, "undone");
        EXPECT_EQ(record.labels.previous, "1.0");
        EXPECT_EQ(tree(), version1);
      }
      EXPECT_EQ(StagedSwitch::finish(own, "switch.json"), 0);
      EXPECT_EQ(StagedSwitch::resume(own, "switch.json", after), SwitchOutcome::None);
      ExpectUserFilesIntact();
    }
  }
}

TEST_F(StagedSwitchTest, ARecordThatDoesNotReadIsSetAsideNeverObeyed) {
  for (const std::string& text : {std::string("{"), std::string("[]"),
                                 std::string(R"({"format":"nr-staged-switch","version":1,"state":"switching",)"
                                             R"("stage":{"name":"../x","dev":1,"ino":2,"born_s":0,"born_ns":0}})")}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(own.writeFile("switch.json", text), 0);
    int err = 0;
    EXPECT_EQ(StagedSwitch::resume(own, "switch.json", game, nullptr, &err), SwitchOutcome::None);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(own.kind("switch.json"), EntryKind::None);
    EXPECT_EQ(own.kind("switch.json.bad"), EntryKind::File);
  }
  EXPECT_EQ(tree(), version1);
  // While one is under way, no other switch starts.
  StagingFolder s = Stage();
  StagedSwitch::setFaultHook([](const char* point) { return std::string(point) == "move"; });
  ASSERT_EQ(Run(s), StagedSwitch::kKilled);
  StagedSwitch::setFaultHook(nullptr);
  StagingFolder t = Stage();
  EXPECT_EQ(Run(t), EBUSY);
}

// A record written by someone else in our own folder, naming real staging
// folders: it takes no file the platform may not replace and did not put
// there (the user's options, born before the stage), whatever its state;
// a folder named without its birth time is not the one made where the file
// system keeps one.
TEST_F(StagedSwitchTest, AResumedRecordTakesOnlyThePlatformsFilesOrItsOwn) {
  const auto folderJson = [](const StagingFolder& f, bool born) {
    const nr::platform::EntryInfo& id = f.identity();
    return nlohmann::json{{"name", f.name()}, {"dev", id.device}, {"ino", id.inode},
                          {"born_s", born ? id.bornSeconds : 0}, {"born_ns", born ? id.bornNanoseconds : 0u}};
  };
  const auto forge = [&](const std::string& state, const std::vector<std::string>& files,
                         const std::vector<std::string>& removals, bool born) {
    StagingFolder stage = Stage({{"bin/game.exe", "exe 2"}});
    StagingFolder aside = stage.makeBeside("aside");
    const nlohmann::json j = {{"format", "nr-staged-switch"}, {"version", 1}, {"state", state},
                              {"label", "2.0"}, {"previous", "1.0"}, {"tag", "game"},
                              {"stage", folderJson(stage, born)}, {"aside", folderJson(aside, born)},
                              {"files", files}, {"replaced", std::vector<std::string>()}, {"removals", removals},
                              {"folders", std::vector<std::string>()}};
    EXPECT_EQ(own.writeFile("switch.json", j.dump()), 0);
    if (own.kind("switch.json.bad") == EntryKind::File) own.removeFile("switch.json.bad");
  };
  struct Case {
    const char* name;
    const char* state;
    std::vector<std::string> files, removals;
  };
  const Case cases[] = {
      {"a removal of the user's file", "switching", {}, {"options.txt"}},
      {"the user's file as one the switch moved into place", "switching", {"bin/game.exe", "options.txt"}, {}},
      {"the user's file handed to the game by a done record", "done", {"options.txt"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forge(c.state, c.files, c.removals, true);
    int err = 0;
    EXPECT_EQ(StagedSwitch::resume(own, "switch.json", game, nullptr, &err, Rules().mayReplace), SwitchOutcome::None);
    EXPECT_EQ(err, EPERM);
    EXPECT_EQ(own.kind("switch.json.bad"), EntryKind::File);
    EXPECT_EQ(tree(), version1);
  }
  // Where the file system keeps birth times, a folder named without one is
  // not found: nothing is set aside through it.
  nr::platform::EntryInfo info;
  ASSERT_EQ(game.statBorn("options.txt", info), 0);
  if (info.bornSeconds == 0 && info.bornNanoseconds == 0) GTEST_SKIP() << "no birth times on this file system";
  forge("switching", {}, {"data/old.pak"}, false);
  int err = 0;
  EXPECT_EQ(StagedSwitch::resume(own, "switch.json", game, nullptr, &err, Rules().mayReplace), SwitchOutcome::None);
  EXPECT_EQ(err, ESTALE);
  EXPECT_EQ(tree(), version1);
}

}  // namespace
