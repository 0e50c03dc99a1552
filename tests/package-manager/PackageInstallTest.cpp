// Whole package-mode jobs against archives served by the loopback server:
// an install, an update with a binary patch, a repair of a deleted and a
// damaged file, and a download cut short.
#include <thread>
#include <atomic>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "../http/LogLines.h"
#include "../package-stages/CopyBomb.h"
#include "Files/PackageFolder.h"
#include "Manager/InstallPkgManager.h"
#include "Manager/InstallServiceDownloadPackages.h"
#include "PackageFixture.h"
#include "Setup/PackageStage.h"
#include "nrtest/RunProgram.h"
#include "nrtest/StoppedHelper.h"

namespace {

using Nerith::Launcher::DownloadStatus;
using pkgtest::json;

class PackageInstall : public pkgtest::PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    serve();
    dc->SetInstallPath(QString::fromStdString(game));
    NewManager();
  }
  void TearDown() override {
    manager.reset();
    PackageTest::TearDown();
  }
  // A manager of its own, as the next run of the launcher makes one.
  void NewManager() {
    manager = std::make_unique<InstallPkgManager>(nullptr, slug);
    QObject::connect(manager.get(), &BaseInstallPkgManager::updateDownloadStatus,
                     [this](DownloadStatus s) { statuses.push_back(s); });
  }
  // Writes a content tree below `rel` with its pkg_manifest.
  void WriteTree(const std::string& rel, const std::map<std::string, std::string>& files) {
    pkgtest::WriteTree(env, rel, files);
  }
  // Packs the folder `rel` into cdn/<name> and gives its package entry.
  json Pack(const std::string& rel, const std::string& name) { return pkgtest::PackFolder(env, rel, cdn + "/" + name, url(name)); }
  // The model of the package file `name` whose entry Pack gave.
  DownloadFileModel Served(const json& pkg, const char* name, const char* id, int kind, const char* version) const {
    DownloadFileModel m;
    m.valid = true;
    m.url = QString::fromStdString(pkg["url"].get<std::string>());
    m.fileName = QString::fromLatin1(name);
    m.md5 = QString::fromStdString(pkg["md5"].get<std::string>());
    m.size = pkg["size"].get<qint64>();
    m.decompressedSize = pkg["decompressed_size"].get<qint64>();
    m.type = QString::fromLatin1(id);
    m.kind = kind;
    m.version = QString::fromLatin1(version);
    m.gameSlug = slug;
    return m;
  }
  void SetGameModel(const json& main) {
    model = json{{"main", main}};
    dc->UpdateGameModel(QByteArray::fromStdString(model.dump()));
  }
  // Runs a job of `type` ("install", "update", "repair", "plugin") of the
  // game's data in a process of its own, stops it at `point` of its switch
  // and kills it there with SIGKILL.
  void KillAt(const std::string& type, const std::string& point, const json& plugins = nullptr) {
    json job = {{"kv", env.makeDir("kv-killed-" + type)}, {"slug", slug.toStdString()}, {"game", game},
                {"model", model}, {"type", type}};
    if (!plugins.is_null()) job["plugins"] = plugins;
    nr::test::StoppedHelper killed;
    ASSERT_TRUE(killed.start("package_job_helper", "NR_JOB_STOP_AT", job, env.path("job-" + type + ".json"), point));
    killed.kill();
    EXPECT_TRUE(killed.killed());
  }
  // The platform's own folder holds what a job never cut off leaves.
  void ExpectOnlyRecordsInTheOwnFolder() const {
    for (const auto& [name, content] : nr::test::fileTree(game + "/.nr-package"))
      EXPECT_TRUE(name == ".nr-owner" || name == "jobs.lock" || name == "switch.json" || name == "installed.json") << name;
  }
  // Killed once its version was recorded (its last step, "finish"), a job
  // leaves nothing to download: its files are whole already, the next job
  // of the game ends at once, and its look at the folder ends the switch
  // and removes what the killed run left, its spent package too.
  void NextJobFindsItWhole(const std::map<std::string, std::string>& whole, const std::string& version) {
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), QString::fromStdString(version));
    EXPECT_EQ(nr::test::fileTree(game, {"config.ini", ".nr-package"}), whole);
    NewManager();
    InstallPkgParams next = Job(InstallPkgParams::kInstall);
    EXPECT_TRUE(next.packages.GetPkgList().isEmpty());
    const DownloadStatus done = Run(next);
    EXPECT_EQ(done.status, "success") << done.errorCode;
  }
  InstallPkgParams Job(int type) {
    dc->SetInstallType(type == InstallPkgParams::kUpdate ? DataCenter::kUpdate : DataCenter::kInstall, {});
    InstallPkgParams p;
    p.gameSlug = slug;
    p.type = type;
    p.packageType = 1;
    p.packages = type == InstallPkgParams::kRepair ? InstallPkgModel() : dc->GetInstallPkgModel();
    if (type == InstallPkgParams::kRepair) {
      p.packages.gameSlug = slug;
      p.packages.SetPkgList(dc->GetRepairPkgList());
    }
    p.installPath = QString::fromStdString(game);
    p.latestVersion = dc->GetLatestGameVersion();
    p.resListUrl = dc->GetResListUrl();
    return p;
  }
  DownloadStatus Run(const InstallPkgParams& p) {
    statuses.clear();
    manager->Init(p);
    const bool no = false;
    manager->Start(&no);
    EXPECT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 60000));
    return statuses.empty() ? DownloadStatus() : statuses.back();
  }
  // Runs `job` until the set-up of its first package has ended, where a
  // fault point ends it as a kill would: nothing more is done.
  void RunUntilKilledAfterItsSetUp(const InstallPkgParams& job) {
    bool cut = false;
    InstallServiceDownloadPackages::SetFaultHookForTest([&](const char* point) {
      return !cut && (cut = std::string(point) == "set-up");
    });
    statuses.clear();
    manager->Init(job);
    const bool no = false;
    manager->Start(&no);
    const bool reached = nr::test::waitUntil([&] { return cut; }, 60000);
    InstallServiceDownloadPackages::SetFaultHookForTest(nullptr);
    ASSERT_TRUE(reached);
  }
  bool Saw(const std::string& state) const {
    for (const auto& s : statuses)
      if (s.status == state) return true;
    return false;
  }
  // The game folder but for config.ini and the platform's own folder.
  std::map<std::string, std::string> Installed() const { return nr::test::fileTree(game, {"config.ini", ".nr-package"}); }
  // Installs version 1.0.0 from one archive.
  void InstallV1() {
    WriteTree("v1", v1);
    SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v1", "game_1.0.0.7z")}}}}});
    const DownloadStatus last = Run(Job(InstallPkgParams::kInstall));
    ASSERT_EQ(last.status, "success") << last.errorCode;
  }

  static std::map<std::string, std::string> Version1() {
    std::map<std::string, std::string> files = {{"bin/game.exe", nr::test::randomBytes(300 << 10, 1)},
                                                {"data/a.txt", "alpha\n"},
                                                {"data/b.txt", nr::test::randomBytes(20 << 10, 2)}};
    for (int i = 0; i < 20; ++i) files["data/e" + std::to_string(i) + ".txt"] = "extra " + std::to_string(i);
    return files;
  }

  const std::map<std::string, std::string> v1 = Version1();
  json model;
  std::unique_ptr<InstallPkgManager> manager;
  std::vector<DownloadStatus> statuses;
};

TEST_F(PackageInstall, InstallUnpacksChecksAndCleansUp) {
  InstallV1();
  const DownloadStatus& last = statuses.back();
  EXPECT_EQ(last.percent, 100);
  EXPECT_EQ(last.type, "install");
  // Download, set-up and first check ran; nothing needed repair.
  EXPECT_EQ(events("qlt_game_zip_check_finish_total").size(), 1u);
  EXPECT_EQ(events("qlt_game_repair_success").size(), 1u);
  EXPECT_TRUE(events("qlt_game_error_resource_download").empty());
  for (const auto& s : statuses) {
    EXPECT_GE(s.percent, 0.0);
    EXPECT_LE(s.percent, 100.0);
  }
  EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(events("qlt_game_decomp_finish_total").size(), 1u);
}

TEST_F(PackageInstall, UpdateAppliesABinaryPatch) {
  InstallV1();
  // Version 2.0.0 changes b.txt by a patch and brings a new file.
  std::map<std::string, std::string> v2 = v1;
  v2["data/b.txt"] = v1.at("data/b.txt").substr(0, 10000) + "changed" + v1.at("data/b.txt").substr(12000);
  v2["data/c.txt"] = "new file\n";
  WriteTree("v2", v2);
  env.writeFile("patch/data/c.txt", v2["data/c.txt"]);
  QFile::copy(QString::fromStdString(env.path("v2/pkg_manifest")), QString::fromStdString(env.path("patch/pkg_manifest")));
  env.makeDir("patch/data");
  ASSERT_EQ(nr::test::runProgram(QString::fromStdString(nr::test::binDir() + "/mkpatch"),
                                 {QString::fromStdString(env.path("v1/data/b.txt")),
                                  QString::fromStdString(env.path("v2/data/b.txt")),
                                  QString::fromStdString(env.path("patch/data/b.txt.hdiff"))},
                                 env.dir()),
            0);
  env.writeFile("patch/patchfiles.txt", "{\"remoteName\":\"data/b.txt\"}\n");
  const json patch = Pack("patch", "game_1.0.0_2.0.0.7z");
  SetGameModel({{"major", {{"version", "2.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v2", "game_2.0.0.7z")}}}},
                {"patches", {{{"version", "1.0.0"}, {"game_pkgs", {patch}}}}}});
  server.clearRequests();
  const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(last.type, "update");
  EXPECT_EQ(events("qlt_game_decomp_merge_finish").size(), 1u);
  EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v2")));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
  // Only the patch travelled.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/cdn/game_1.0.0_2.0.0.7z");
}

// Updates to 2.0.0 judged by what they make: b.txt is patched, c.txt added,
// x.bin (not a file of 2.0.0) has a patch too in some packages.
class PatchedUpdate : public PackageInstall {
 protected:
  void SetUp() override {
    PackageInstall::SetUp();
    v2 = v1;
    v2["data/b.txt"] = v1.at("data/b.txt").substr(0, 10000) + "changed" + v1.at("data/b.txt").substr(12000);
    v2["data/c.txt"] = "new file\n";
    WriteTree("v2", v2);
    // The single files of 2.0.0, for the repair after the update.
    for (const auto& [name, content] : v2) env.writeFile("cdn/res/" + name, content);
  }
  // Back to the tree of 1.0.0 after an update that failed.
  void RestoreV1() {
    QDir(QString::fromStdString(game + "/data")).removeRecursively();
    QFile::remove(QString::fromStdString(game + "/pkg_manifest"));
    for (const auto& [name, content] : v1) env.writeFile("game/" + name, content);
    QFile::copy(QString::fromStdString(env.path("v1/pkg_manifest")), QString::fromStdString(game + "/pkg_manifest"));
  }
  // The patch package of `name`: the new list, c.txt, a patch of b.txt
  // and its list; `tweak` changes its folder before it is packed.
  void ServePatch(const std::string& name, const std::function<void(const std::string&)>& tweak) {
    const std::string dir = env.makeDir(name);
    env.writeFile(name + "/data/c.txt", v2["data/c.txt"]);
    QFile::copy(QString::fromStdString(env.path("v2/pkg_manifest")), QString::fromStdString(dir + "/pkg_manifest"));
    ASSERT_EQ(nr::test::runProgram(QString::fromStdString(nr::test::binDir() + "/mkpatch"),
                                   {QString::fromStdString(env.path("v1/data/b.txt")),
                                    QString::fromStdString(env.path("v2/data/b.txt")),
                                    QString::fromStdString(dir + "/data/b.txt.hdiff")},
                                   env.dir()),
              0);
    env.writeFile(name + "/patchfiles.txt", "{\"remoteName\":\"data/b.txt\"}\n");
    tweak(dir);
    const json patch = Pack(name, name + ".7z");
    SetGameModel({{"major", {{"version", "2.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v2", "game_2.0.0.7z")}}}},
                  {"patches", {{{"version", "1.0.0"}, {"game_pkgs", {patch}}}}}});
  }
  std::map<std::string, std::string> V2Tree() const { return nr::test::fileTree(env.path("v2")); }
  // Runs `job` with its switch cut off at `step` as a kill would: the job
  // fails with the switch's code, and the version recorded is the files'
  // (1.0.0 until the switch is done, 2.0.0 from then on).
  void RunCutOffAt(const InstallPkgParams& job, const char* step) {
    bool cut = false;
    PackageFolder::SetSwitchFaultHook([&](const char* point) { return !cut && (cut = std::string(point) == step); });
    const DownloadStatus killed = Run(job);
    PackageFolder::SetSwitchFaultHook(nullptr);
    ASSERT_TRUE(cut) << killed.status << " " << killed.errorCode;
    EXPECT_EQ(killed.status, "failed");
    EXPECT_EQ(killed.errorCode, "2017-0-0");  // the switch failed and was undone, by its number
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), std::string(step) == "finish" ? "2.0.0" : "1.0.0");
  }
  // The next run of the launcher resumes `job` after a switch cut off at
  // `step`: it completes the switch, says so, and ends with `expected`.
  void ResumeCompletes(InstallPkgParams job, const char* step, const std::map<std::string, std::string>& expected) {
    nr::test::LogLines log(env.makeDir(std::string("logs-") + step));
    NewManager();
    job.isInterrupted = true;
    const DownloadStatus done = Run(job);
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Differing(Installed(), expected), std::vector<std::string>{});
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
    EXPECT_FALSE(log.closeAndFind({"was cut off: completed, game is at version 2.0.0"}).empty());
  }
  // The names whose content differs between two trees (a short message).
  static std::vector<std::string> Differing(const std::map<std::string, std::string>& a,
                                            const std::map<std::string, std::string>& b) {
    std::vector<std::string> names;
    for (const auto& [name, content] : a)
      if (!b.count(name) || b.at(name) != content) names.push_back(name);
    for (const auto& [name, content] : b)
      if (!a.count(name)) names.push_back(name);
    return names;
  }
  std::map<std::string, std::string> v2;
};

// A patch package without a list of its own: the honest patch goes in (it
// is not taken for done because the old list says so), and the old list
// never stands in for the new one: the new version's package brings it, and
// the update ends with the tree of 2.0.0.
TEST_F(PatchedUpdate, AnHonestPatchWithOnlyTheOldListEndsWithTheNewVersion) {
  InstallV1();
  ServePatch("patch", [](const std::string& dir) { QFile::remove(QString::fromStdString(dir + "/pkg_manifest")); });
  server.clearRequests();
  const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
  std::set<std::string> paths;
  for (const auto& r : server.requests()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/cdn/patch.7z", "/cdn/game_2.0.0.7z"}));
}

// Updates whose patches fail or are refused: "success" only with every file
// of 2.0.0 in place; a failed patch of a file no list names fails the
// update with its code, and 1.0.0 stays recorded.
TEST_F(PatchedUpdate, FailedPatchesAreRepairedOrFailTheUpdate) {
  InstallV1();
  env.writeFile("game/data/x.bin", "x of 1.0.0");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> tweak;
    const char* status;
    const char* code;
    const char* logged;  // a text of the log, or ""
  };
  const std::string oldB = v1.at("data/b.txt");
  const std::vector<Case> cases = {
      {"a failing patch of a file the new list does not name",
       [&](const std::string& dir) {
         env.writeFile(dir.substr(env.dir().size() + 1) + "/data/x.bin.hdiff",
                       nr::test::CopyBomb("not x", 100));
         env.writeFile(dir.substr(env.dir().size() + 1) + "/patchfiles.txt",
                       "{\"remoteName\":\"data/b.txt\"}\n{\"remoteName\":\"data/x.bin\"}\n");
       },
       "failed", "2009-0-0", "data/x.bin"},
      {"a failing patch, and the delete list names the list",
       [&](const std::string& dir) {
         env.writeFile(dir.substr(env.dir().size() + 1) + "/data/b.txt.hdiff", nr::test::CopyBomb("other", 100));
         env.writeFile(dir.substr(env.dir().size() + 1) + "/deletefiles.txt", "pkg_manifest\n");
       },
       "failed", "2009-0-0", "data/b.txt"},
      {"a copy bomb, refused at the size the list gives",
       [&](const std::string& dir) {
         env.writeFile(dir.substr(env.dir().size() + 1) + "/data/b.txt.hdiff", nr::test::CopyBomb(oldB, uint64_t(1) << 62));
       },
       "success", "", "more than the bound of"},
      {"an over-long line in the patch list",
       [&](const std::string& dir) {
         env.writeFile(dir.substr(env.dir().size() + 1) + "/patchfiles.txt", std::string(1 << 20, 'p') + "\n");
       },
       "failed", "2010-0-0", ""},
  };
  // Should a patch be written anyway, a file-size limit keeps it from the disk.
  const nr::test::FileSizeLimit limit(64 << 20);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreV1();
    ServePatch("patch" + std::to_string(n++), c.tweak);
    nr::test::LogLines log(env.makeDir("logs-" + std::to_string(n)));
    NewManager();
    const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
    EXPECT_EQ(last.status, c.status) << last.errorCode;
    if (*c.code) {
      EXPECT_EQ(last.errorCode, c.code);
    }
    if (last.status == "success") {
      std::map<std::string, std::string> tree = Installed();
      tree.erase("data/x.bin");
      // The archives of the failed updates before stay for their next run.
      for (int i = 0; i < n; ++i) tree.erase("patch" + std::to_string(i) + ".7z");
      EXPECT_EQ(Differing(tree, V2Tree()), std::vector<std::string>{});
      EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
      dc->GetConfigIni()->SetGameVersion("1.0.0");
    } else {
      EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
    }
    if (*c.logged) {
      EXPECT_FALSE(log.closeAndFind({c.logged}).empty());
    }
  }
}

// An update whose patch package brings a file below the user's saves link
// (saves -> Documents/thesis) is refused whole: 1.0.0 stays byte for byte
// and recorded, the thesis is untouched.
TEST_F(PatchedUpdate, APatchThroughTheUsersSavesLinkLeavesTheOldVersionWhole) {
  InstallV1();
  env.writeFile("home/Documents/thesis/chapter1.txt", "my thesis");
  ASSERT_EQ(::symlink(env.path("home/Documents/thesis").c_str(), (game + "/saves").c_str()), 0);
  const auto home = nr::test::fileTree(env.path("home"));
  const auto before = Installed();
  ServePatch("patch", [&](const std::string& dir) { env.writeFile(dir.substr(env.dir().size() + 1) + "/saves/chapter1.txt", "the package's"); });
  const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "2011-0-0");
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(nr::test::fileTree(env.path("home")), home);
  EXPECT_TRUE(std::filesystem::is_symlink(game + "/saves"));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
}

// A launcher killed at each step of the package switch (the switch's fault
// hook ends it there): the job fails, and the next run finds the cut-off
// switch, completes it, says so, and ends with the whole of 2.0.0.
TEST_F(PatchedUpdate, AKillDuringThePackageSwitchEndsInOneWholeVersionAtTheNextRun) {
  InstallV1();
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    RestoreV1();
    dc->GetConfigIni()->SetGameVersion("1.0.0");
    ServePatch(std::string("patch-") + step, [](const std::string&) {});
    const InstallPkgParams job = Job(InstallPkgParams::kUpdate);
    RunCutOffAt(job, step);
    if (HasFatalFailure()) return;
    ResumeCompletes(job, step, V2Tree());
    if (HasFatalFailure()) return;
    for (const auto& [name, content] : nr::test::fileTree(game + "/.nr-package"))
      EXPECT_TRUE(name == ".nr-owner" || name == "jobs.lock" || name == "switch.json" || name == "installed.json") << name;
  }
}

// An update run by a launcher that is killed (SIGKILL) at each step of its
// switch: the next run finds the cut-off switch, completes it and ends with
// the whole of 2.0.0, and nothing of the killed run is left.
TEST_F(PatchedUpdate, AnUpdateKilledAtEachStepOfItsSwitchEndsWholeAtTheNextRun) {
  InstallV1();
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    RestoreV1();
    dc->GetConfigIni()->SetGameVersion("1.0.0");
    ServePatch(std::string("killed-") + step, [](const std::string&) {});
    KillAt("update", step);
    if (HasFatalFailure()) return;
    if (std::string(step) == "finish") {
      NextJobFindsItWhole(V2Tree(), "2.0.0");
      ExpectOnlyRecordsInTheOwnFolder();
      continue;
    }
    ResumeCompletes(Job(InstallPkgParams::kUpdate), step, V2Tree());
    if (HasFatalFailure()) return;
    ExpectOnlyRecordsInTheOwnFolder();
  }
}

// The version recorded is the files': a repair of 1.0.0 with 2.0.0 offered
// checks 1.0.0's lists and leaves 1.0.0 recorded (the update is still
// offered); a switch cut off after its moves and ended by the next look at
// the folder (a launch's, a status's) records the version it put in place.
TEST_F(PatchedUpdate, TheVersionRecordedIsTheVersionOfTheFiles) {
  InstallV1();
  const auto v1Tree = Installed();
  ServePatch("patch", [](const std::string&) {});
  const DownloadStatus repaired = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(repaired.status, "success") << repaired.errorCode;
  EXPECT_EQ(Differing(Installed(), v1Tree), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");

  RunCutOffAt(Job(InstallPkgParams::kUpdate), "moved");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(PackageFolder::SettleSwitch(QString::fromStdString(game)));
  EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");

  // The status told the host ends such a switch too.
  RestoreV1();
  ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion("1.0.0"));
  ServePatch("patch-again", [](const std::string&) {});
  NewManager();
  RunCutOffAt(Job(InstallPkgParams::kUpdate), "aside");
  if (HasFatalFailure()) return;
  dc->BuildLocalGameInfo();
  EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
}

// An update killed at any step (after a set-up, or at any step of its
// switch), then repaired, or looked at as a launch first does: the version
// recorded is always the version of the files, which are one whole version.
TEST_F(PatchedUpdate, AfterAKillAtAnyStepOfAnUpdateTheVersionRecordedIsTheFiles) {
  InstallV1();
  const auto v1Tree = Installed();
  for (const bool repair : {true, false}) {
    for (const std::string step : {"set-up", "recorded", "aside", "move", "moved", "finish"}) {
      SCOPED_TRACE(step + (repair ? ", then a repair" : ", then a launch"));
      RestoreV1();
      ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion("1.0.0"));
      ServePatch("patch-" + step + (repair ? "-r" : "-l"), [](const std::string&) {});
      NewManager();
      const InstallPkgParams job = Job(InstallPkgParams::kUpdate);
      if (step == "set-up")
        RunUntilKilledAfterItsSetUp(job);
      else
        RunCutOffAt(job, step.c_str());
      if (HasFatalFailure()) return;
      NewManager();
      if (repair) {
        const DownloadStatus repaired = Run(Job(InstallPkgParams::kRepair));
        EXPECT_EQ(repaired.status, "success") << repaired.errorCode;
      } else {
        EXPECT_TRUE(PackageFolder::SettleSwitch(QString::fromStdString(game)));
      }
      const auto files = Installed();
      const std::string version = dc->GetConfigIni()->GetGameVersion().toStdString();
      if (files == V2Tree()) {
        EXPECT_EQ(version, "2.0.0");
      } else {
        EXPECT_EQ(Differing(files, v1Tree), std::vector<std::string>{});
        EXPECT_EQ(version, "1.0.0");
      }
    }
  }
}

// A pause that comes while the switch moves the files in cannot stop it:
// the job then says what happened, success with the new version recorded,
// and no "cancelled" status.
TEST_F(PatchedUpdate, APauseTooLateToStopTheSwitchReportsTheNewVersion) {
  InstallV1();
  ServePatch("patch", [](const std::string&) {});
  std::atomic<bool> reached{false}, paused{false};
  PackageFolder::SetSwitchFaultHook([&](const char* point) {
    if (std::string(point) != "moved" || reached.exchange(true)) return false;
    while (!paused) std::this_thread::yield();  // the pool's thread waits for the pause
    return false;
  });
  statuses.clear();
  manager->Init(Job(InstallPkgParams::kUpdate));
  const bool no = false;
  manager->Start(&no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return reached.load(); }, 60000));
  manager->Stop();
  paused = true;
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 60000));
  PackageFolder::SetSwitchFaultHook(nullptr);
  EXPECT_EQ(statuses.back().status, "success") << statuses.back().errorCode;
  EXPECT_FALSE(Saw("cancelled"));
  EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
}

// A switch record lost with its moves kept (a power cut, a folder restored
// from a copy): the files it moved in are the game's by what the lists say
// of their content, so the next update goes through and ends whole.
TEST_F(PatchedUpdate, ASwitchRecordLostWithItsMovesKeptNeverWedgesTheFolder) {
  InstallV1();
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "the folder restored from a copy" : "the record lost");
    RestoreV1();
    ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion("1.0.0"));
    ServePatch(copied ? "patch-copied" : "patch-lost", [](const std::string&) {});
    NewManager();
    const InstallPkgParams job = Job(InstallPkgParams::kUpdate);
    // Cut off before its last move (data/b.txt and the new data/c.txt are
    // in, the new pkg_manifest is not).
    int moves = 0;
    PackageFolder::SetSwitchFaultHook([&](const char* point) { return std::string(point) == "move" && ++moves == 3; });
    const DownloadStatus killed = Run(job);
    PackageFolder::SetSwitchFaultHook(nullptr);
    ASSERT_EQ(moves, 3) << killed.status << " " << killed.errorCode;
    EXPECT_EQ(nr::test::readFile(game + "/data/c.txt"), v2.at("data/c.txt"));
    if (copied) {
      // Every folder gets a new identity: the record no longer names them.
      namespace fs = std::filesystem;
      fs::copy(game, game + ".copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      fs::remove_all(game);
      fs::rename(game + ".copy", game);
    } else {
      ASSERT_TRUE(QFile::remove(QString::fromStdString(game + "/.nr-package/switch.json")));
    }
    NewManager();
    const DownloadStatus done = Run(job);
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
  }
}

// A switch cut off at any step, its folder then copied away and back (a
// restored backup: every folder has a new identity, so its record no
// longer names them): the next look at the folder ends the switch by what
// the files hold. With every staged file whole it is completed; with one
// spoiled it is undone; a file at one of its names that neither version
// gives is the user's, left as it is, and the game is not started.
TEST_F(PatchedUpdate, ACutOffSwitchInACopiedFolderEndsByTheFilesContents) {
  namespace fs = std::filesystem;
  InstallV1();
  const auto v1Tree = Installed();
  struct Case {
    const char* step;
    int pass;
    enum { Whole, Spoiled, UsersFile } staged;
  };
  const Case cases[] = {{"recorded", 1, Case::Whole},  {"aside", 1, Case::Whole},      {"move", 1, Case::Whole},
                        {"move", 2, Case::Whole},      {"move", 3, Case::Whole},       {"moved", 1, Case::Whole},
                        {"recorded", 1, Case::Spoiled}, {"move", 2, Case::Spoiled},    {"move", 2, Case::UsersFile}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.pass) + " case " + std::to_string(int(c.staged)));
    RestoreV1();
    ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion("1.0.0"));
    ServePatch("patch-" + std::to_string(++round), [](const std::string&) {});
    NewManager();
    int passes = 0;
    PackageFolder::SetSwitchFaultHook([&](const char* point) { return point == std::string(c.step) && ++passes == c.pass; });
    const DownloadStatus killed = Run(Job(InstallPkgParams::kUpdate));
    PackageFolder::SetSwitchFaultHook(nullptr);
    ASSERT_EQ(passes, c.pass) << killed.status << " " << killed.errorCode;
    const json record = json::parse(nr::test::readFile(game + "/.nr-package/switch.json"));
    const std::string stage = game + "/.nr-package/" + record["stage"]["name"].get<std::string>();
    if (c.staged == Case::Spoiled) env.writeFile(stage.substr(env.dir().size() + 1) + "/data/c.txt", "spoiled\n");
    fs::copy(game, game + ".copy", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(game);
    fs::rename(game + ".copy", game);
    if (c.staged == Case::UsersFile) env.writeFile("game/data/c.txt", "the user's\n");
    const auto before = Installed();

    const bool settled = PackageFolder::SettleSwitch(QString::fromStdString(game));
    const std::string version = dc->GetConfigIni()->GetGameVersion().toStdString();
    if (c.staged == Case::UsersFile) {
      EXPECT_FALSE(settled);
      EXPECT_EQ(Installed(), before);
      EXPECT_EQ(version, "1.0.0");
      continue;
    }
    EXPECT_TRUE(settled);
    if (c.staged == Case::Whole) {
      EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
      EXPECT_EQ(version, "2.0.0");
    } else {
      EXPECT_EQ(Differing(Installed(), v1Tree), std::vector<std::string>{});
      EXPECT_EQ(version, "1.0.0");
    }
    EXPECT_FALSE(fs::exists(game + "/.nr-package/switch.json.bad"));
    EXPECT_FALSE(fs::exists(stage));
  }
}

// A record of the platform's folder that is a link (a restore tool keeps
// links) is not the platform's: never read or written through, it is set
// aside as a damaged one is, and the update goes through.
TEST_F(PatchedUpdate, ARecordThatIsALinkIsSetAsideNeverFollowed) {
  namespace fs = std::filesystem;
  InstallV1();
  struct Case {
    const char* record;
    const char* logged;
  };
  int round = 0;
  for (const Case c : {Case{"switch.json", "is a link, not the platform's: set aside"},
                       Case{"installed.json", "is damaged (a link is in the way)"}}) {
    SCOPED_TRACE(c.record);
    RestoreV1();
    ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion("1.0.0"));
    ServePatch("patch-link-" + std::to_string(++round), [](const std::string&) {});
    // The link names a copy of the record: read through it, it would pass.
    const std::string at = game + "/.nr-package/" + c.record;
    const std::string elsewhere = env.path(std::string("elsewhere-") + c.record);
    ASSERT_TRUE(fs::copy_file(at, elsewhere));
    const std::string copy = nr::test::readFile(elsewhere);
    fs::remove(at);
    fs::create_symlink(elsewhere, at);
    nr::test::LogLines log(env.makeDir("logs-link-" + std::to_string(round)));
    NewManager();
    const DownloadStatus done = Run(Job(InstallPkgParams::kUpdate));
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Differing(Installed(), V2Tree()), std::vector<std::string>{});
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
    EXPECT_EQ(nr::test::readFile(elsewhere), copy);
    EXPECT_TRUE(fs::is_symlink(at + ".bad"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    EXPECT_FALSE(log.closeAndFind({c.logged}).empty());
  }
}

// An update whose packages bring a file that fails its check (data/c.txt
// of the patch and of the full package, the list keeps its MD5): with no
// single file to mend it, the job fails with the check's code and 1.0.0
// stays byte for byte and recorded; with the single file served, the
// repair mends the staged update and 2.0.0 goes in whole.
TEST_F(PatchedUpdate, AStagedFileThatFailsItsCheckNeverReachesTheGameFolder) {
  InstallV1();
  const auto whole = V2Tree();
  const auto before = Installed();
  const std::string damaged = "damaged on the server\n";
  env.writeFile("v2/data/c.txt", damaged);
  ServePatch("patch", [&](const std::string& dir) { env.writeFile(dir.substr(env.dir().size() + 1) + "/data/c.txt", damaged); });
  const InstallPkgParams job = Job(InstallPkgParams::kUpdate);
  QFile::remove(QString::fromStdString(cdn + "/res/data/c.txt"));
  const DownloadStatus failed = Run(job);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errorCode, "2007-0-0");
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  for (const auto& e : std::filesystem::directory_iterator(game + "/.nr-package"))
    EXPECT_NE(e.path().filename().string().rfind("unpack.", 0), 0u) << e.path();

  env.writeFile("cdn/res/data/c.txt", v2.at("data/c.txt"));
  NewManager();
  const DownloadStatus done = Run(job);
  ASSERT_EQ(done.status, "success") << done.errorCode;
  EXPECT_EQ(Differing(Installed(), whole), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
}

// An update of two packages: the game's patch and a voice pack, each with
// its own list.
class TwoPackageUpdate : public PatchedUpdate {
 protected:
  void SetUp() override {
    PatchedUpdate::SetUp();
    InstallV1();
    before = Installed();
    const std::map<std::string, std::string> voice = {{"Audio/English/line1.pck", nr::test::randomBytes(64 << 10, 3)},
                                                      {"Audio/English/line2.pck", "hello\n"}};
    std::string list;
    for (const auto& [name, content] : voice) {
      env.writeFile("voice/" + name, content);
      list += json{{"remoteName", name}, {"md5", pkgtest::Md5(content)}, {"fileSize", content.size()}}.dump() + "\n";
    }
    env.writeFile("voice/" + kVoiceList, list);
    voicePack = Pack("voice", "voice_en_2.0.0.7z");
    whole = V2Tree();
    for (const auto& [name, content] : nr::test::fileTree(env.path("voice"))) whole[name] = content;
  }
  // The job of both packages; the patch is served as `name`.
  InstallPkgParams Job2(const std::string& name) {
    ServePatch(name, [](const std::string&) {});
    InstallPkgParams job = Job(InstallPkgParams::kUpdate);
    DownloadFileModel v = Served(voicePack, "voice_en_2.0.0.7z", "en-us", 2, "2.0.0");
    v.pkgManifest = QString::fromStdString(kVoiceList);
    QList<DownloadFileModel> list = job.packages.GetPkgList();
    EXPECT_EQ(list.size(), 1);
    list.append(v);
    job.packages.SetPkgList(list);
    return job;
  }
  // Back to 1.0.0 without the voice pack.
  void Restore() {
    QDir(QString::fromStdString(game + "/Audio")).removeRecursively();
    QFile::remove(QString::fromStdString(game + "/" + kVoiceList));
    RestoreV1();
    dc->GetConfigIni()->SetGameVersion("1.0.0");
    ASSERT_EQ(Installed(), before);
  }
  // Runs `job` again as the next run of the launcher resumes it.
  DownloadStatus Resume(InstallPkgParams job) {
    NewManager();
    job.isInterrupted = true;
    return Run(job);
  }

  const std::string kVoiceList = "Audio_English-US_pkg_manifest";
  json voicePack;
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> whole;
};

// Killed after the set-up of its first package (a fault point ends the
// job there, nothing more is done): the game folder holds 1.0.0 byte for
// byte, as the kill leaves it and after; the next run ends with both
// packages in place.
TEST_F(TwoPackageUpdate, AKillBetweenItsPackagesLeavesTheOldVersion) {
  const InstallPkgParams job = Job2("patch");
  RunUntilKilledAfterItsSetUp(job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Installed(), before);
  manager.reset();
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");

  const DownloadStatus done = Resume(job);
  ASSERT_EQ(done.status, "success") << done.errorCode;
  EXPECT_EQ(Differing(Installed(), whole), std::vector<std::string>{});
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
}

// Killed at each step of its switch: both packages go in by the one
// switch (once moved, the folder holds the files of both), and the next
// run completes it, says so, and ends with the whole of 2.0.0.
TEST_F(TwoPackageUpdate, AKillDuringItsOneSwitchEndsInOneWholeVersionAtTheNextRun) {
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    Restore();
    const InstallPkgParams job = Job2(std::string("patch-") + step);
    RunCutOffAt(job, step);
    if (HasFatalFailure()) return;
    if (std::string(step) == "moved") {
      const auto cutOff = Installed();
      for (const char* name : {"data/c.txt", "Audio/English/line1.pck"})
        EXPECT_EQ(cutOff.count(name) ? cutOff.at(name) : "", whole.at(name)) << name;
    }

    ResumeCompletes(job, step, whole);
    if (HasFatalFailure()) return;
  }
}

// A repair whose list names files behind the user's links (saves ->
// Documents/thesis, Screenshots -> Pictures) with other digests removes
// nothing there and fetches nothing through them: it fails with its code,
// and the user's files are byte for byte as they were.
TEST_F(PackageInstall, ARepairNeverReachesThroughTheUsersLinks) {
  InstallV1();
  env.writeFile("home/Documents/thesis/chapter1.txt", "my thesis");
  env.writeFile("home/Pictures/photo.png", "my photo");
  ASSERT_EQ(::symlink(env.path("home/Documents/thesis").c_str(), (game + "/saves").c_str()), 0);
  ASSERT_EQ(::symlink(env.path("home/Pictures").c_str(), (game + "/Screenshots").c_str()), 0);
  const auto before = nr::test::fileTree(env.path("home"));
  std::string list = nr::test::readFile(game + "/pkg_manifest");
  for (const char* name : {"saves/chapter1.txt", "Screenshots/photo.png"}) {
    list += json{{"remoteName", name}, {"md5", pkgtest::Md5("the game's")}, {"fileSize", 10}}.dump() + "\n";
    env.writeFile(std::string("cdn/res/") + name, "the game's");
  }
  env.writeFile("game/pkg_manifest", list);
  env.writeFile("game/data/a.txt", "damaged");
  const DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "2011-0-0");
  EXPECT_EQ(nr::test::fileTree(env.path("home")), before);
  EXPECT_TRUE(std::filesystem::is_symlink(game + "/saves"));
  EXPECT_TRUE(std::filesystem::is_symlink(game + "/Screenshots"));
}

// A repair by whole package cut off in its switch once the old files,
// the list among them, went aside: the next repair finds its package by the
// list the cut-off switch puts back, and ends with the whole of 1.0.0.
TEST_F(PackageInstall, ARepairCutOffInItsSwitchIsRepairedByTheNextRepair) {
  InstallV1();
  for (const auto& [name, content] : v1) env.writeFile("cdn/res/" + name, content);
  std::map<std::string, std::string> expected = v1;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  for (const char* name : {"data/a.txt", "data/e1.txt", "data/e2.txt", "data/e3.txt", "bin/game.exe"})
    QFile::remove(QString::fromStdString(game + "/" + name));
  bool cut = false;
  // Cut at the first step of the switch that finds the list gone.
  const QString list = QString::fromStdString(game + "/pkg_manifest");
  PackageFolder::SetSwitchFaultHook([&](const char*) { return !cut && (cut = !QFileInfo::exists(list)); });
  const DownloadStatus killed = Run(Job(InstallPkgParams::kRepair));
  PackageFolder::SetSwitchFaultHook(nullptr);
  ASSERT_TRUE(cut) << killed.status << " " << killed.errorCode;
  ASSERT_FALSE(QFileInfo::exists(list)) << "the list went aside";
  NewManager();
  const DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(Installed(), expected);
}

TEST_F(PackageInstall, RepairFetchesBadFilesOneByOneOrTheirPackage) {
  InstallV1();
  for (const auto& [name, content] : v1) env.writeFile("cdn/res/" + name, content);
  std::map<std::string, std::string> expected = v1;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  // Two bad files of 23 are fetched one by one; five are too many, and the
  // package comes again.
  struct Case {
    std::vector<std::string> deleted;
    std::set<std::string> fetched;
  };
  const Case cases[] = {
      {{"data/a.txt"}, {"/cdn/res/bin/game.exe", "/cdn/res/data/a.txt"}},
      {{"data/a.txt", "data/e1.txt", "data/e2.txt", "data/e3.txt"}, {"/cdn/game_1.0.0.7z"}},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.deleted) QFile::remove(QString::fromStdString(game + "/" + name));
    env.writeFile("game/bin/game.exe", "damaged");
    server.clearRequests();
    clearRecords();
    const DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
    ASSERT_EQ(last.status, "success") << last.errorCode;
    EXPECT_EQ(last.type, "repair");
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(Installed(), expected);
    std::set<std::string> paths;
    for (const auto& r : server.requests()) paths.insert(r.path);
    EXPECT_EQ(paths, c.fetched);
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
  }
}

// A repair fetches its single files into a stage, as an install does:
// a file of the user's named like a part file of a game file stays, and
// no name of the download's is made in the game folder.
TEST_F(PackageInstall, ARepairMakesAndRemovesNoNameOfItsOwnInTheGameFolder) {
  InstallV1();
  for (const auto& [name, content] : v1) env.writeFile("cdn/res/" + name, content);
  std::map<std::string, std::string> expected = v1;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  env.writeFile("game/data/a.txt_tmp", "the user's notes");
  env.writeFile("game/bin/game.exe_tmp", "the user's other notes");
  expected["data/a.txt_tmp"] = "the user's notes";
  expected["bin/game.exe_tmp"] = "the user's other notes";
  env.writeFile("game/bin/game.exe", "damaged");
  QFile::remove(QString::fromStdString(game + "/data/a.txt"));
  const DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(Installed(), expected);
}

// A single-file download that fails (404) falls back to the package; its
// part file is gone once the job says "success".
TEST_F(PackageInstall, RepairFallbackToThePackageLeavesNoPartFile) {
  InstallV1();
  for (const auto& [name, content] : v1)
    if (name != "data/a.txt") env.writeFile("cdn/res/" + name, content);
  std::map<std::string, std::string> expected = v1;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  QFile::remove(QString::fromStdString(game + "/data/a.txt"));
  env.writeFile("game/bin/game.exe", "damaged");
  server.clearRequests();
  const DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  std::set<std::string> paths;
  for (const auto& r : server.requests()) paths.insert(r.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/cdn/res/bin/game.exe", "/cdn/res/data/a.txt", "/cdn/game_1.0.0.7z"}));
  EXPECT_EQ(Installed(), expected);
}

// A repair that can check nothing never says the game is intact: with an
// empty file list it fetches the package again, and so it does with no list
// at all (the folder lost it and the platform's record) while the version
// the launcher records is the one offered; with no version recorded either
// there is nothing to repair from and it fails.
TEST_F(PackageInstall, RepairWithNothingToCheckIsNoSuccess) {
  InstallV1();
  std::map<std::string, std::string> expected = v1;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  std::filesystem::remove_all(game + "/bin");
  std::filesystem::remove_all(game + "/data");
  env.writeFile("game/pkg_manifest", "");
  server.clearRequests();
  DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(Installed(), expected);
  std::set<std::string> paths;
  for (const auto& r : server.requests()) paths.insert(r.path);
  EXPECT_EQ(paths, std::set<std::string>{"/cdn/game_1.0.0.7z"});

  std::filesystem::remove_all(game + "/bin");
  std::filesystem::remove(game + "/pkg_manifest");
  std::filesystem::remove_all(game + "/.nr-package");
  server.clearRequests();
  last = Run(Job(InstallPkgParams::kRepair));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(nr::test::differingFiles(Installed(), expected), std::set<std::string>());
  paths.clear();
  for (const auto& r : server.requests()) paths.insert(r.path);
  EXPECT_EQ(paths, std::set<std::string>{"/cdn/game_1.0.0.7z"});

  std::filesystem::remove_all(game + "/bin");
  std::filesystem::remove(game + "/pkg_manifest");
  ASSERT_TRUE(dc->GetConfigIni()->SetGameVersion(QString()));
  last = Run(Job(InstallPkgParams::kRepair));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "4004-0-0");
}

// A job ended abruptly inside the unpack (torn down while 7-Zip runs, as a
// killed launcher leaves it) keeps its checked archive: the resume fetches
// none of its bytes and installs from it.
// Fetched bytes of the archive `name` in the requests since the last clear.
long long FetchedBytes(const nr::test::HttpTestServer& server, const std::string& name, long long size) {
  long long fetched = 0;
  for (const auto& r : server.requests()) {
    if (r.path != "/cdn/" + name || r.method != "GET") continue;
    const std::string range = r.header("Range");
    fetched += size - (range.empty() ? 0 : std::stoll(range.substr(6)));
  }
  return fetched;
}

TEST_F(PackageInstall, ResumeAfterAKillInsideTheUnpackKeepsTheCheckedArchive) {
  WriteTree("v1", v1);
  const json pkg = Pack("v1", "game_1.0.0.7z");
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  // The first unpacking stops inside 7-Zip until it is ended; later ones run.
  const std::string mark = env.path("unpack-started");
  const std::string fake = env.writeFile("platform/bin/7z", "#!/bin/sh\nif [ \"$1\" = x ] && [ ! -e '" + mark +
                                                              "' ]; then : > '" + mark +
                                                              "'; exec sleep 600; fi\nexec /usr/bin/7z \"$@\"\n");
  ::chmod(fake.c_str(), 0755);
  const InstallPkgParams job = Job(InstallPkgParams::kInstall);
  manager->Init(job);
  const bool no = false;
  manager->Start(&no);
  ASSERT_TRUE(nr::test::waitUntil([&] { return QFileInfo::exists(QString::fromStdString(mark)); }, 60000));
  manager.reset();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));

  server.clearRequests();
  NewManager();
  statuses.clear();
  InstallPkgParams resume = job;
  resume.isInterrupted = true;
  manager->Init(resume);
  const bool yes = true;
  manager->Start(&yes);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 60000));
  ASSERT_EQ(statuses.back().status, "success") << statuses.back().errorCode;
  const long long fetched = FetchedBytes(server, "game_1.0.0.7z", pkg["size"].get<long long>());
  RecordProperty("resume_bytes_fetched", std::to_string(fetched));
  std::printf("resume after a kill inside the unpack fetched %lld of %lld archive bytes\n", fetched,
              pkg["size"].get<long long>());
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
}

// A job killed once its package is unpacked (the fault point after a
// set-up ends it there, as a kill would) leaves the whole unpacked package
// in the game folder's own folder. The next job finds the root free and
// sweeps it, with the part file of a version no list names; it takes the
// checked archive as it is, and ends with the platform's folder holding
// what a job never cut off leaves: its records.
TEST_F(PackageInstall, AJobKilledAfterItsUnpackLeavesNothingPastTheNextJob) {
  WriteTree("v1", v1);
  const json pkg = Pack("v1", "game_1.0.0.7z");
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  const InstallPkgParams job = Job(InstallPkgParams::kInstall);
  RunUntilKilledAfterItsSetUp(job);
  if (HasFatalFailure()) return;
  manager.reset();
  const auto bytesIn = [](const std::map<std::string, std::string>& tree, const std::string& prefix) {
    size_t n = 0;
    for (const auto& [name, content] : tree)
      if (name.rfind(prefix, 0) == 0) n += content.size();
    return n;
  };
  size_t unpacked = 0;
  for (const auto& [name, content] : v1) unpacked += content.size();
  EXPECT_GE(bytesIn(nr::test::fileTree(game + "/.nr-package"), "unpack."), unpacked);
  env.writeFile("game/.nr-package/downloads/game_0.9.0.7z_tmp", nr::test::randomBytes(200 << 10, 3));

  server.clearRequests();
  InstallPkgParams resume = job;
  resume.isInterrupted = true;
  NewManager();
  const DownloadStatus done = Run(resume);
  ASSERT_EQ(done.status, "success") << done.errorCode;
  EXPECT_EQ(FetchedBytes(server, "game_1.0.0.7z", pkg["size"].get<long long>()), 0);
  EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
  const auto after = nr::test::fileTree(game + "/.nr-package");
  std::set<std::string> names;
  for (const auto& [name, content] : after) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".nr-owner", "installed.json", "jobs.lock", "switch.json"}));
  RecordProperty("own_folder_bytes_after", std::to_string(bytesIn(after, "")));
  EXPECT_LT(bytesIn(after, ""), 64u << 10);
}

// The user's files named like the package's archive stay as they are: the
// archive is fetched into the platform's own folder.
TEST_F(PackageInstall, TheUsersFileNamedLikeThePackageFileStays) {
  WriteTree("v1", v1);
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v1", "game_1.0.0.7z")}}}}});
  env.writeFile("game/game_1.0.0.7z", "the user's archive");
  env.writeFile("game/game_1.0.0.7z_tmp", "the user's notes");
  const DownloadStatus last = Run(Job(InstallPkgParams::kInstall));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  std::map<std::string, std::string> expected = nr::test::fileTree(env.path("v1"));
  expected["game_1.0.0.7z"] = "the user's archive";
  expected["game_1.0.0.7z_tmp"] = "the user's notes";
  EXPECT_EQ(Installed(), expected);
}

// The DirectX set-up package goes into a folder of its own in the
// application's folder: the launcher's files, one named like the package's,
// stay byte for byte, and the package is checked where it was unpacked.
TEST_F(PackageInstall, TheDirectXPackageStaysInAFolderOfItsOwnBesideTheLaunchersFiles) {
  env.writeFile("app/NRLauncher.exe", "the launcher");
  env.writeFile("app/resources/feapp.dat", "the launcher's pages");
  const auto launcher = nr::test::fileTree(env.path("app"));
  const std::map<std::string, std::string> files = {{"DXSETUP.exe", "dx set-up"}, {"NRLauncher.exe", "dx's own"},
                                                    {"resources/feapp.dat", "dx's data"}};
  WriteTree("dx", files);
  const json pkg = Pack("dx", "DXSETUP.7z");
  DownloadFileModel dx = Served(pkg, "DXSETUP.7z", "dx", 4, "9.0");
  dx.inGameDir = false;
  dx.rootDir = QString::fromStdString(env.path("app/.nr-plugins/dx"));
  dx.pkgManifest = QStringLiteral("pkg_manifest");
  InstallPkgParams job = Job(InstallPkgParams::kInstall);
  job.isPlugin = true;
  job.packages = InstallPkgModel();
  job.packages.gameSlug = slug;
  job.packages.SetPkgList({dx});
  const DownloadStatus last = Run(job);
  ASSERT_EQ(last.status, "success") << last.errorCode;
  auto tree = nr::test::fileTree(env.path("app"), {".nr-plugins"});
  EXPECT_EQ(tree, launcher);
  EXPECT_EQ(nr::test::fileTree(env.path("app/.nr-plugins/dx"), {".nr-package"}), nr::test::fileTree(env.path("dx")));
  EXPECT_EQ(events("qlt_game_zip_check_finish_total").size(), 1u);
}

TEST_F(PackageInstall, TruncatedDownloadFailsAndRecordsNothing) {
  WriteTree("v1", v1);
  const json pkg = Pack("v1", "game_1.0.0.7z");
  nr::test::HttpRoute cut;
  cut.body = nr::test::readFile(cdn + "/game_1.0.0.7z");
  cut.dropAfter = 4096;
  server.route("GET", "/cdn/game_1.0.0.7z", cut);
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  const DownloadStatus last = Run(Job(InstallPkgParams::kInstall));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode.rfind("800", 0), 0u) << last.errorCode;
  EXPECT_EQ(last.percent, 0);
  EXPECT_FALSE(Saw("unzipping"));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(game + "/bin/game.exe")));
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(events("qlt_game_download_error").size(), 1u);
}

// The last write of an install, the game's version in config.ini, fails as
// on a full disk: the job fails with the write code and keeps its checked
// archive, the record still says a job is under way, and the next run
// finishes from the archive without fetching it again.
TEST_F(PackageInstall, AVersionMarkThatCannotBeWrittenFailsTheJobAndTheNextRunFetchesNothing) {
  WriteTree("v1", v1);
  const json pkg = Pack("v1", "game_1.0.0.7z");
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  const InstallPkgParams job = Job(InstallPkgParams::kInstall);
  ::setenv("NR_INI_FAIL_WRITE", "config.ini", 1);
  const DownloadStatus failed = Run(job);
  ::unsetenv("NR_INI_FAIL_WRITE");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.errorCode, "8005-0-0");
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z")))) << "the checked archive stays";
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "");
  EXPECT_TRUE(dc->IsDownloading());

  server.clearRequests();
  NewManager();
  InstallPkgParams resume = job;
  resume.isInterrupted = true;
  const DownloadStatus done = Run(resume);
  ASSERT_EQ(done.status, "success") << done.errorCode;
  const long long fetched = FetchedBytes(server, "game_1.0.0.7z", pkg["size"].get<long long>());
  RecordProperty("next_run_bytes_fetched", std::to_string(fetched));
  std::printf("package mode: the run after the failed write fetched %lld of %lld archive bytes\n", fetched,
              pkg["size"].get<long long>());
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
  EXPECT_FALSE(dc->IsDownloading());
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
}

// A failed download or unpack names the reason the system gave in an
// error line of the log; a download refused before its first byte leaves
// no part file.
TEST_F(PackageInstall, FailuresNameTheirReasonInTheLog) {
  WriteTree("v1", v1);
  const json pkg = Pack("v1", "game_1.0.0.7z");
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* family;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unpack",
       [&] {
         const std::string fake = env.writeFile(
             "platform/bin/7z",
             "#!/bin/sh\nif [ \"$1\" = x ]; then echo 'ERROR: No space left on device' >&2; exit 2; fi\n"
             "exec /usr/bin/7z \"$@\"\n");
         ::chmod(fake.c_str(), 0755);
       },
       "2002", "No space left on device"},
      {"download",
       [&] {
         QDir(QString::fromStdString(game)).removeRecursively();
         server.route("GET", "/cdn/game_1.0.0.7z", nr::test::HttpRoute::text("gone", 404));
       },
       "8001-404", "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    nr::test::LogLines log(env.makeDir(std::string("logs-") + c.name));
    NewManager();
    const DownloadStatus last = Run(Job(InstallPkgParams::kInstall));
    EXPECT_EQ(last.status, "failed");
    EXPECT_EQ(last.errorCode.rfind(c.family, 0), 0u) << last.errorCode;
    EXPECT_FALSE(log.closeAndFind({"[error]", c.reason}).empty());
    if (std::string(c.name) == "download")
      EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z_tmp"))));
  }
}

// An install, a repair and a plug-in's install, each run by a launcher that
// is killed (SIGKILL) at each step of its switch: the next run ends with
// the whole version and nothing of the killed run is left.
TEST_F(PackageInstall, AnInstallKilledAtEachStepOfItsSwitchEndsWholeAtTheNextRun) {
  WriteTree("v1", v1);
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v1", "game_1.0.0.7z")}}}}});
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(game);
    env.makeDir("game");
    KillAt("install", step);
    if (HasFatalFailure()) return;
    if (std::string(step) == "finish") {
      NextJobFindsItWhole(nr::test::fileTree(env.path("v1")), "1.0.0");
      ExpectOnlyRecordsInTheOwnFolder();
      continue;
    }
    NewManager();
    InstallPkgParams next = Job(InstallPkgParams::kInstall);
    next.isInterrupted = true;
    const DownloadStatus done = Run(next);
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
    ExpectOnlyRecordsInTheOwnFolder();
  }
}

TEST_F(PackageInstall, ARepairKilledAtEachStepOfItsSwitchEndsWholeAtTheNextRun) {
  InstallV1();
  for (const auto& [name, content] : v1) env.writeFile("cdn/res/" + name, content);
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    // Too many bad files for single fetches: the package comes again and
    // goes in by a switch.
    for (const char* name : {"data/a.txt", "data/e1.txt", "data/e2.txt", "data/e3.txt"})
      QFile::remove(QString::fromStdString(game + "/" + name));
    env.writeFile("game/bin/game.exe", "damaged");
    KillAt("repair", step);
    if (HasFatalFailure()) return;
    NewManager();
    InstallPkgParams next = Job(InstallPkgParams::kRepair);
    next.isInterrupted = true;
    const DownloadStatus done = Run(next);
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Installed(), nr::test::fileTree(env.path("v1")));
    ExpectOnlyRecordsInTheOwnFolder();
  }
}

TEST_F(PackageInstall, APlugInsInstallKilledAtEachStepOfItsSwitchEndsWholeAtTheNextRun) {
  InstallV1();
  const std::map<std::string, std::string> tool = {{"plug/tool.dll", nr::test::randomBytes(40 << 10, 7)},
                                                   {"plug/tool.txt", "tool 5.0\n"}};
  json validation = json::array();
  for (const auto& [name, content] : tool) {
    env.writeFile("tool/" + name, content);
    validation.push_back({{"path", name}, {"md5", pkgtest::Md5(content)}});
  }
  json pkg = Pack("tool", "tool_5.0.7z");
  pkg["validation"] = validation.dump();
  const json plugins = json::array({{{"plugin_id", "tool"}, {"version", "5.0"}, {"plugin_pkg", pkg}}});
  std::map<std::string, std::string> whole = nr::test::fileTree(env.path("v1"));
  for (const auto& [name, content] : tool) whole[name] = content;
  for (const char* step : {"recorded", "aside", "move", "moved", "finish"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(game + "/plug");
    dc->UpdatePluginData(QByteArray::fromStdString(plugins.dump()));
    KillAt("plugin", step, plugins);
    if (HasFatalFailure()) return;
    NewManager();
    InstallPkgParams next = Job(InstallPkgParams::kInstall);
    next.isPlugin = true;
    next.isInterrupted = true;
    // The plug-in's package again, as its repair takes it (a kill once every
    // file was moved leaves none to fetch).
    dc->SetPluginNeedDownload(true);
    next.packages.gameSlug = slug;
    next.packages.SetPkgList(dc->GetPluginData().GetPluginMap().values());
    ASSERT_EQ(next.packages.GetPkgList().size(), 1);
    const DownloadStatus done = Run(next);
    ASSERT_EQ(done.status, "success") << done.errorCode;
    EXPECT_EQ(Installed(), whole);
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
    ExpectOnlyRecordsInTheOwnFolder();
  }
  dc->UpdatePluginData("[]");
}

// The store of the install records cannot get its first page (a full
// per-user data folder): the install ends failed with the write code, not
// "success", and its archive stays.
class PackageInstallFullStore : public PackageInstall {
 protected:
  void SetUp() override {
    ::setenv("NR_KV_FAIL_GROW", "1", 1);
    PackageInstall::SetUp();
  }
  void TearDown() override {
    ::unsetenv("NR_KV_FAIL_GROW");
    PackageInstall::TearDown();
  }
};

TEST_F(PackageInstallFullStore, ARecordThatCannotBeSavedFailsTheJobAndKeepsTheArchive) {
  WriteTree("v1", v1);
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v1", "game_1.0.0.7z")}}}}});
  const DownloadStatus last = Run(Job(InstallPkgParams::kInstall));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "8005-0-0");
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(downloaded("game_1.0.0.7z"))));
  EXPECT_FALSE(dc->SaveLocalData());
}

}  // namespace

// A repair of damaged files among many: each is fetched one by one into
// the job's stage and switched over the damaged one in place (one cut
// short, one emptied, the others of other bytes). One that cannot fetch
// them leaves every file as it found it.
// NR_REPAIR_TEST_FILES and NR_REPAIR_TEST_KIB give a game of another size
// for a run by hand (20000 files of 52 KiB: 1 GiB).
TEST_F(PackageInstall, ARepairOfManyDamagedFilesReplacesEveryOneOrLeavesThemAsTheyWere) {
  const auto setting = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
  };
  const int count = setting("NR_REPAIR_TEST_FILES", 1000);
  const int kib = setting("NR_REPAIR_TEST_KIB", 1);
  std::map<std::string, std::string> many = v1;
  for (int i = 0; i < count; ++i)
    many["lots/f" + std::to_string(i) + ".dat"] = nr::test::randomBytes((size_t(kib) << 10) + i, 100 + i);
  WriteTree("v1", many);
  // Stored only: random bytes do not compress.
  const json pkg = pkgtest::PackFolder(env, "v1", cdn + "/game_1.0.0.7z", url("game_1.0.0.7z"), {"-mx0"});
  SetGameModel({{"major", {{"version", "1.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {pkg}}}}});
  ASSERT_EQ(Run(Job(InstallPkgParams::kInstall)).status, "success");
  std::map<std::string, std::string> expected = many;
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  for (int i = 0; i < 10; ++i) {
    const std::string name = "lots/f" + std::to_string(i * (count / 10) + 7) + ".dat";
    env.writeFile("game/" + name, i == 0 ? many[name].substr(0, 100) : i == 1 ? std::string() : "damaged " + name);
  }
  const auto damaged = Installed();
  // Neither the files nor the package can be fetched.
  std::filesystem::rename(cdn + "/game_1.0.0.7z", cdn + "/gone.7z");
  DownloadStatus last = Run(Job(InstallPkgParams::kRepair));
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(nr::test::differingFiles(Installed(), damaged), std::set<std::string>());

  std::filesystem::rename(cdn + "/gone.7z", cdn + "/game_1.0.0.7z");
  for (const auto& [name, content] : many) env.writeFile("cdn/res/" + name, content);
  server.clearRequests();
  NewManager();
  const auto started = std::chrono::steady_clock::now();
  last = Run(Job(InstallPkgParams::kRepair));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("a repair of 10 damaged files of %d took %lld ms\n", count + 23, static_cast<long long>(took.count()));
  ASSERT_EQ(last.status, "success") << last.errorCode;
  EXPECT_EQ(nr::test::differingFiles(Installed(), expected), std::set<std::string>());
  EXPECT_EQ(server.requests().size(), 10u) << "the damaged files alone";
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
}

namespace {

// The user saves a file of their own over a game's file the update replaces,
// after its switch was planned and before it sets that file aside: the
// switch stops and is undone (2017), the user's bytes and 1.0.0 stay.
TEST_F(PatchedUpdate, AFileSavedOverAReplacedOneAfterThePlanStopsTheSwitch) {
  InstallV1();
  ServePatch("patch", [](const std::string&) {});
  bool saved = false;
  PackageFolder::SetSwitchFaultHook([&](const char* point) {
    if (std::string(point) != "aside" || saved) return false;
    saved = true;
    std::filesystem::remove(game + "/data/b.txt");
    env.writeFile("game/data/b.txt", "the user's b");
    return false;
  });
  const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
  PackageFolder::SetSwitchFaultHook(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.errorCode, "2017-0-0");
  auto expected = v1;
  expected["data/b.txt"] = "the user's b";
  expected["pkg_manifest"] = nr::test::readFile(env.path("v1/pkg_manifest"));
  EXPECT_EQ(nr::test::differingFiles(Installed(), expected), std::set<std::string>());
  EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
}

// Both of a package game's records lost (its pkg_manifest and the platform's
// own folder): an update whose package brings whole files in place of
// 1.0.0's tells the game's files by the list of 1.0.0, the version the
// launcher records, fetched again from that version's resource list; a
// file of other bytes there is the user's, and the update leaves it.
TEST_F(PatchedUpdate, BothListsLostNeverWedgeAnUpdate) {
  InstallV1();
  // 1.0.0's resources, its list among them.
  for (const auto& [name, content] : v1) env.writeFile("cdn/res-1.0.0/" + name, content);
  env.writeFile("cdn/res-1.0.0/pkg_manifest", nr::test::readFile(env.path("v1/pkg_manifest")));
  // The update to 2.0.0 brings data/b.txt whole, c.txt and the new list.
  const std::string dir = env.makeDir("whole-patch");
  for (const char* name : {"data/b.txt", "data/c.txt"}) env.writeFile(std::string("whole-patch/") + name, v2.at(name));
  QFile::copy(QString::fromStdString(env.path("v2/pkg_manifest")), QString::fromStdString(dir + "/pkg_manifest"));
  const json patch = Pack("whole-patch", "whole-patch.7z");
  SetGameModel({{"major", {{"version", "2.0.0"}, {"res_list_url", url("res")}, {"game_pkgs", {Pack("v2", "game_2.0.0.7z")}}}},
                {"patches", {{{"version", "1.0.0"}, {"res_list_url", url("res-1.0.0")}, {"game_pkgs", {patch}}}}}});
  for (const bool users : {true, false}) {
    SCOPED_TRACE(users ? "a file of the user's where the update puts one" : "the game's files alone");
    std::filesystem::remove(game + "/pkg_manifest");
    std::filesystem::remove_all(game + "/.nr-package");
    if (users) env.writeFile("game/data/b.txt", "the user's b");
    const auto before = Installed();
    NewManager();
    const DownloadStatus last = Run(Job(InstallPkgParams::kUpdate));
    if (users) {
      EXPECT_EQ(last.status, "failed");
      EXPECT_EQ(last.errorCode, "2011-0-0");
      EXPECT_EQ(nr::test::differingFiles(Installed(), before), std::set<std::string>());
      EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "1.0.0");
      env.writeFile("game/data/b.txt", v1.at("data/b.txt"));
      continue;
    }
    ASSERT_EQ(last.status, "success") << last.errorCode;
    EXPECT_EQ(nr::test::differingFiles(Installed(), V2Tree()), std::set<std::string>());
    EXPECT_EQ(dc->GetConfigIni()->GetGameVersion(), "2.0.0");
  }
}

}  // namespace
