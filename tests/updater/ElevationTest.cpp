// The self-update of a plain user, whose installation is the administrators':
// it asks for elevation, the elevated run checks and puts the package in
// place, and the launcher starts again as the user; a declined prompt
// changes nothing and says why. Run as a second user id that root plays.
#include "UpdaterFixture.h"

#include "../local-users/OtherUser.h"
#include "nrplatform/AccessList.h"

#include <chrono>
#include <future>

#include <grp.h>
#include <sys/stat.h>

namespace updatertest {
namespace {

class ElevationTest : public UpdaterTest {
 protected:
  void SetUp() override {
    const std::string why = nr::test::cannotSwitchUser();
    if (!why.empty()) GTEST_SKIP() << why;
    UpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    user = nr::test::unusedUid(0);
    machine = env.platformRoot();
    // The user's own folders are the user's; the installation is made the
    // administrators' as the installer leaves it.
    for (const std::string& own : {env.home(), env.platformRoot(), env.path("run"), env.path("tmp")}) chownTree(own);
    for (const char* file : {"boxes.txt", "telemetry.jsonl", "orrelis.jsonl", "launcher-record.txt"}) {
      put(env.path(file), "");
      ASSERT_EQ(::chown(env.path(file).c_str(), user, user), 0);
    }
    nr::test::makePassable(env.path(""));
    ::chmod(env.path("").c_str(), 0711);
    adminsOnly();
  }

  // The installation as the installer leaves it. The record of this call
  // goes again: the machine state holds only what the runs make.
  void adminsOnly() {
    std::string failed;
    ASSERT_TRUE(nr::platform::applyInstallAccessList(root, "games", &failed)) << failed;
    fs::remove_all(env.platformRoot() + "/system");
  }

  void chownTree(const std::string& top) {
    ASSERT_EQ(::lchown(top.c_str(), user, user), 0) << top;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(top, ec)) ::lchown(e.path().c_str(), user, user);
  }

  void answerPrompt(const std::string& answer) {
    const std::string dir = machine + "/elevation";
    fs::create_directories(dir);
    put(dir + "/prompt", answer + "\n");
    chownTree(dir);
  }

  std::vector<std::string> prompts() const { return lines(machine + "/elevation/prompts.log"); }

  // The runs find the machine state where it is without NR_PLATFORM_ROOT:
  // below the user's application data.
  void machineStateAtItsDefaultPlace() {
    machine = env.home() + "/.local/share/nr-platform";
    fs::create_directories(fs::path(machine).parent_path());
    fs::rename(env.platformRoot(), machine);
    userEnv["NR_PLATFORM_ROOT"] = "";
  }

  // Runs the installed updater as the plain user, whom root plays: every id
  // is the user's, and root leaves it the rights to change user and group,
  // so that an accepted prompt can start a program as an administrator.
  Exit runAsUser(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) {
    std::map<std::string, std::string> more = userEnv;
    more.insert(extraEnv.begin(), extraEnv.end());
    std::vector<std::string> vars;
    // Offscreen: the display of the test is not the user's to open.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      bool display = more.count(v.substr(0, v.find('='))) != 0;
      for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=", "QT_QPA_PLATFORM="})
        display = display || v.rfind(name, 0) == 0;
      if (!display) vars.push_back(v);
    }
    vars.push_back("QT_QPA_PLATFORM=offscreen");
    vars.push_back("LD_LIBRARY_PATH=" + nr::test::binDir());
    vars.push_back("NR_MESSAGEBOX_LOG=" + env.path("boxes.txt"));
    vars.push_back("NR_TELEMETRY_TRACE=" + env.path("telemetry.jsonl"));
    vars.push_back("NR_ORRELIS_TRACE=" + env.path("orrelis.jsonl"));
    for (const auto& [k, v] : more) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string id = std::to_string(user);
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                    "--inh-caps=+setuid,+setgid", "--ambient-caps=+setuid,+setgid", "--", exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    EXPECT_GT(pid, 0);
    running.push_back(pid);
    return wait(pid);
  }

  std::string makeUserPackage() {
    // The new launcher tells which user started it.
    const std::string script = "#!/bin/sh\necho \"new $* $(id -u)\" >> '" + recordPath() + "'\nexit 0\n";
    const std::string md5 = makePackage({{std::string(kNewVersion) + "/launcher.exe", script},
                                         {std::string(kNewVersion) + "/QLT.exe", "main program"}});
    newLauncher = packed[std::string(kNewVersion) + "/launcher.exe"];
    return md5;
  }

  // A machine-wide installation of the probe, the user's package of the new
  // version, and a prompt the user accepts: the package's MD5.
  std::string acceptedUserUpdate() {
    install("updater_probe");
    adminsOnly();
    const std::string md5 = makeUserPackage();
    answerPrompt("accept");
    return md5;
  }

  // What root owns in the user's folders and the machine's state, the
  // installation aside.
  std::vector<std::string> rootMade() const {
    std::vector<std::string> out;
    for (const std::string& top : {env.home(), env.platformRoot(), env.path("run"), env.path("tmp")}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().string().rfind(root, 0) == 0) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != user) out.push_back(it->path().string());
      }
    }
    return out;
  }

  std::string elevatedLog() const {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root + "/.update-elevated", ec))
      if (e.path().filename() == "NRUpdater.log") return nr::test::readFile(e.path().string());
    return "";
  }

  // The user's run of `args` on a thread of its own, to be held at `point`
  // of the elevated run (with the probe's settings `more` besides).
  std::future<Exit> startHeld(const std::vector<std::string>& args, const std::string& point,
                              const std::map<std::string, std::string>& more = {}) {
    std::map<std::string, std::string> probe = holdEnv(point);
    probe.insert(more.begin(), more.end());
    chownTree(probe["NR_PROBE_HOLD_DIR"]);
    return std::async(std::launch::async, [this, args, probe] { return runAsUser(args, probe); });
  }
  // Whether a held run got to `point` in time.
  bool heldAt(const std::string& point) const {
    return nr::test::waitUntil([&] { return fs::exists(holdReached(point)); }, kWaitMs);
  }

  // Releases a held run when the test leaves early, before its run is
  // waited for.
  struct ReleaseAtEnd {
    const ElevationTest& test;
    std::string point;
    ~ReleaseAtEnd() { test.release(point); }
  };

  unsigned user = 0;
  std::string machine;                         // the platform root of the runs
  std::map<std::string, std::string> userEnv;  // for every run
};

// The machine state named by NR_PLATFORM_ROOT, or at its default place,
// which an elevated run's own home does not move.
class ElevatedUpdateTest : public ElevationTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(WhereTheMachineStateIs, ElevatedUpdateTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "atItsDefaultPlace" : "named";
                         });

TEST_P(ElevatedUpdateTest, APlainUsersUpdateRunsElevatedAndTheLauncherStartsAgainAsTheUser) {
  if (GetParam()) machineStateAtItsDefaultPlace();
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  const Exit e = runAsUser({"--data=" + updateData(md5).dump()});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  ASSERT_EQ(prompts().size(), 1u);
  // The elevated run is handed the package this user downloaded.
  EXPECT_NE(prompts()[0].find(" --elevated --package=" + cacheFolder() + "/updatePkg/pkg.7z\taccept"),
            std::string::npos)
      << prompts()[0];
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/QLT.exe"), packed[std::string(kNewVersion) + "/QLT.exe"]);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"new --update " + std::to_string(user)}));
  // What the update put in place is the administrators' as well.
  struct stat st {};
  ASSERT_EQ(::stat((root + "/" + kNewVersion).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_FALSE(fs::exists(root + "/.update-staging"));
  EXPECT_FALSE(fs::exists(root + "/.update-package"));
  EXPECT_FALSE(fs::exists(cacheFolder() + "/updatePkg")) << "the user's run removes its download";
  EXPECT_EQ(steps(), (std::vector<int>{1, 2, 3, 4}));
  // The elevated run logged into the installation, where only
  // administrators may read and write.
  const std::string own = root + "/.update-elevated";
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_NE(elevatedLog().find("unzip finish"), std::string::npos);
  EXPECT_EQ(logText().find("unzip finish"), std::string::npos) << "the user's run unpacks nothing";
  // The user's own files (and registry) stay the user's: the elevated run
  // left nothing of its own outside the installation.
  EXPECT_EQ(rootMade(), std::vector<std::string>{});
}

TEST_F(ElevationTest, APackageTheUserSwapsAfterTheDownloadIsRefusedByTheElevatedRun) {
  install("updater_probe");
  adminsOnly();
  // Signed by the company and of the same version, only not the package the
  // update names.
  makePackage({{std::string(kNewVersion) + "/launcher.exe", "#!/bin/sh\necho swapped >> '" + recordPath() + "'\n"},
               {std::string(kNewVersion) + "/QLT.exe", "other program"}},
              "other.7z");
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  const auto before = nr::test::fileTree(root);
  std::future<Exit> ran = startHeld({"--data=" + updateData(md5).dump(), "--silent"}, "elevate");
  ASSERT_TRUE(heldAt("elevate"));
  const std::string downloaded = cacheFolder() + "/updatePkg/pkg.7z";
  ASSERT_TRUE(fs::exists(downloaded));
  put(downloaded, nr::test::readFile(pkgDir + "/other.7z"));
  release("elevate");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(prompts().size(), 1u);
  // Nothing of either package moved; the elevated run made only its own
  // folder and the settings file a start of the program writes.
  const auto after = nr::test::fileTree(root, {".update-elevated", "config.ini"});
  for (const auto& [rel, content] : after) {
    const auto was = before.find(rel);
    EXPECT_TRUE(was != before.end() && was->second == content) << rel;
  }
  for (const auto& entry : before) EXPECT_EQ(after.count(entry.first), 1u) << entry.first;
  EXPECT_NE(elevatedLog().find("Package refused: its MD5"), std::string::npos) << elevatedLog();
  EXPECT_TRUE(launcherRecord().empty());
  EXPECT_EQ(steps(), (std::vector<int>{1, 2}));
  EXPECT_EQ(rootMade(), std::vector<std::string>{});
  // The user's run records the failure, once.
  EXPECT_NE(logText().find("save silent update failed, {\"failed_times\":1,"), std::string::npos) << logText();
  EXPECT_EQ(elevatedLog().find("save silent update failed"), std::string::npos);
}

TEST_F(ElevationTest, ARedoAfterTheElevatedRunRefusedThePackageChecksTheDownloadAgain) {
  install("updater_probe");
  adminsOnly();
  makePackage({{std::string(kNewVersion) + "/launcher.exe", "swapped"}}, "other.7z");
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  // The first error page is redone, the second closed and the leave
  // question answered: the old launcher starts again.
  const std::set<std::string> runs = {".update-elevated", "config.ini"};
  const auto before = nr::test::fileTree(root, runs);
  std::future<Exit> ran = startHeld({"--data=" + updateData(md5).dump()}, "elevate",
                                    {{"NR_PROBE_REDO", "1"}, {"NR_PROBE_ANSWER", "ok"}});
  ASSERT_TRUE(heldAt("elevate"));
  put(cacheFolder() + "/updatePkg/pkg.7z", nr::test::readFile(pkgDir + "/other.7z"));
  release("elevate");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  const std::string log = elevatedLog();
  const size_t first = log.find("Package refused: its MD5");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Package refused: its MD5", first + 1), std::string::npos) << "the redo checks again: " << log;
  EXPECT_EQ(log.find("unzip start"), std::string::npos) << "nothing unchecked is unpacked";
  EXPECT_EQ(nr::test::fileTree(root, runs), before);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"old --update"}));
}

TEST_F(ElevationTest, AStartWhileTheElevatedRunWorksIsHandedToTheUsersRun) {
  const std::string md5 = acceptedUserUpdate();
  // Held in the elevated run, once it saved the launcher.
  const std::string data = "--data=" + updateData(md5).dump();
  std::future<Exit> ran = startHeld({data, "--silent"}, "backup");
  ASSERT_TRUE(heldAt("backup"));
  // The user's run still holds the single-instance guard: no second update,
  // no second prompt.
  const Exit second = runAsUser({data, "--silent"});
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.code, 255);
  EXPECT_EQ(prompts().size(), 1u);
  release("backup");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_NE(logText().find("Received singleton message:"), std::string::npos);
}

// Held in the elevated run (once it saved the launcher), the user's run
// still handles its events: a visible start handed to it turns it visible
// at once; the update then ends as before and, visible now, starts the
// launcher again.
TEST_F(ElevationTest, TheUsersRunHandlesAStartWhileTheElevatedRunIsHeld) {
  const std::string md5 = acceptedUserUpdate();
  const std::string data = "--data=" + updateData(md5).dump();
  std::future<Exit> ran = startHeld({data, "--silent"}, "backup");
  const ReleaseAtEnd releaseAtEnd{*this, "backup"};
  ASSERT_TRUE(heldAt("backup"));
  const Exit second = runAsUser({data});
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.code, 255);
  ASSERT_TRUE(nr::test::waitUntil([&] { return logText().find("the update turns visible") != std::string::npos; },
                                  kWaitMs))
      << logText();
  EXPECT_EQ(logText().find("the elevated update ended"), std::string::npos);
  EXPECT_NE(fileText("launcher.exe"), newLauncher);
  release("backup");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_NE(logText().find("the elevated update ended with 3"), std::string::npos) << logText();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"new --update " + std::to_string(user)}));
  // The silent update that was asked for is recorded as done.
  EXPECT_EQ(logText().find("save silent update failed"), std::string::npos);
}

// The user's window closed while the elevated run is held: the user's run
// cannot stop it, waits for it hidden, and ends the update as before.
TEST_F(ElevationTest, ClosingTheUsersWindowWhileTheElevatedRunWorksLetsItFinish) {
  const std::string md5 = acceptedUserUpdate();
  std::future<Exit> ran = startHeld({"--data=" + updateData(md5).dump()}, "backup", {{"NR_PROBE_CLOSE_AT", "elevate"}});
  const ReleaseAtEnd releaseAtEnd{*this, "backup"};
  ASSERT_TRUE(heldAt("backup"));
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return logText().find("the window closes while the elevated update runs") != std::string::npos; },
      kWaitMs))
      << logText();
  EXPECT_EQ(ran.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the user's run waits on";
  release("backup");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/QLT.exe"), packed[std::string(kNewVersion) + "/QLT.exe"]);
  EXPECT_NE(logText().find("the elevated update ended with 2"), std::string::npos) << logText();
  EXPECT_FALSE(fs::exists(cacheFolder() + "/updatePkg"));
  EXPECT_FALSE(fs::exists(root + "/.update-staging"));
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"new --update " + std::to_string(user)}));
}

TEST_F(ElevationTest, ADeclinedPromptChangesNothing) {
  const std::string md5 = makeUserPackage();
  answerPrompt("decline");
  const auto before = nr::test::fileTree(root);
  const Exit e = runAsUser({"--data=" + updateData(md5).dump(), "--silent"});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(nr::test::fileTree(root), before);
  EXPECT_TRUE(launcherRecord().empty()) << "a silent update starts no launcher";
  EXPECT_NE(logText().find("the update needs administrator rights and they were declined"), std::string::npos)
      << logText();
  EXPECT_TRUE(eventsNamed("qlt_self_update_unzip_start").empty());
}

TEST_F(ElevationTest, ADeclinedPromptOfAVisibleUpdateTellsTheUserWhy) {
  install("updater_probe");
  adminsOnly();
  const std::string md5 = makeUserPackage();
  answerPrompt("decline");
  const std::string shots = env.makeDir("shots");
  chownTree(shots);
  const auto before = nr::test::fileTree(root);
  // The error page is shown and redone: the question is asked again, for
  // the package downloaded. The second is closed and the leave question
  // answered: the old launcher starts again.
  const Exit e = runAsUser({"--data=" + updateData(md5).dump()},
                           {{"NR_PROBE_SHOT_DIR", shots}, {"NR_PROBE_REDO", "1"}, {"NR_PROBE_ANSWER", "ok"}});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(prompts().size(), 2u);
  EXPECT_EQ(eventsNamed("qlt_self_update_download_start").size(), 1u);
  EXPECT_EQ(nr::test::fileTree(root), before);
  const std::string shown = nr::test::readFile(shots + "/error.txt");
  EXPECT_NE(shown.find("needs administrator rights"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("clear"), std::string::npos) << shown;
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"old --update"}));
}

}  // namespace
}  // namespace updatertest
