// The self-update of a plain user, whose installation is the administrators':
// it asks for elevation, the elevated run checks and puts the package in
// place, and the launcher starts again as the user; a declined prompt
// changes nothing and says why. Run as a second user id that root plays.
#include "ElevationFixture.h"

namespace updatertest {
namespace {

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
  // The access list given to what the update put in place leaves the run's
  // own folder as it was.
  for (const auto& e : fs::recursive_directory_iterator(own))
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  EXPECT_NE(elevatedLog().find("unzip finish"), std::string::npos);
  EXPECT_EQ(logText().find("unzip finish"), std::string::npos) << "the user's run unpacks nothing";
  // The user's own files (and registry) stay the user's: the elevated run
  // left nothing of its own outside the installation.
  EXPECT_EQ(rootMade(), std::vector<std::string>{});
}

TEST_F(ElevationTest, APackageTheUserSwapsAfterTheDownloadIsRefusedByTheElevatedRun) {
  const std::string md5 = acceptedUpdateBesideAnother();
  const auto before = installTree();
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
  const auto after = installTree();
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

// The elevated run unpacks its own checked copy: the user's download,
// swapped for another package of the company's once that copy is made and
// checked, changes nothing of what is put in place.
TEST_F(ElevationTest, ADownloadTheUserSwapsOnceTheElevatedRunCopiedItIsNeverUnpacked) {
  const std::string md5 = acceptedUpdateBesideAnother();
  std::future<Exit> ran = startHeld({"--data=" + updateData(md5).dump(), "--silent"}, "copied");
  const ReleaseAtEnd releaseAtEnd{*this, "copied"};
  ASSERT_TRUE(heldAt("copied"));
  ASSERT_TRUE(fs::exists(root + "/.update-package/pkg.7z"));
  put(cacheFolder() + "/updatePkg/pkg.7z", nr::test::readFile(pkgDir + "/other.7z"));
  release("copied");
  const Exit e = ran.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/QLT.exe"), packed[std::string(kNewVersion) + "/QLT.exe"]);
}

// The user's machine state holds a 7-Zip and a code-signing root of the
// user's; the user's environment a library to preload, folders of
// libraries and of Qt plug-ins, and trace files in a folder only root may
// write. The elevated run takes none of them: its environment is a fresh
// one, the package the user signed is refused, no program of the user's
// runs as root and no folder but the installation's own changes.
TEST_F(ElevationTest, NothingOfTheUsersMachineStateOrEnvironmentReachesTheElevatedRun) {
  installProgram("updater_probe");
  nr::test::TestSigner mine(env.path("user-signing"));
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine.trustIn(userRoot));
  // The user's own build of the new version, its programs and its list
  // signed by the user's root.
  const std::string md5 = makePackage({{std::string(kNewVersion) + "/launcher.exe", recorderScript("users")},
                                       {std::string(kNewVersion) + "/QLT.exe", "the user's program"}},
                                      "pkg.7z", {}, kNewVersion, {}, &mine);
  const std::string libs = env.makeDir("user-libs");
  const std::string ran = libs + "/ran.txt";
  put(userRoot + "/bin/7z", "#!/bin/sh\necho \"planted $(id -u)\" >> '" + ran + "'\nexit 2\n", true);
  const std::string preload = libs + "/libnr-preload-marker.so";
  fs::copy_file(nr::test::binDir() + "/libnr-preload-marker.so", preload);
  env.makeDir("user-libs/plugins/platforms");
  chownTree(libs);
  chownTree(userRoot);
  const std::string rootOnly = env.makeDir("root-only");
  ::chmod(rootOnly.c_str(), 0700);
  answerPrompt("accept");
  const auto before = installTree();
  std::future<Exit> run = startHeld({"--data=" + updateData(md5).dump(), "--silent"}, "backup", {},
                                    {{"LD_PRELOAD", preload},
                                     {"LD_LIBRARY_PATH", libs},
                                     {"QT_PLUGIN_PATH", libs + "/plugins"},
                                     {"NR_TELEMETRY_TRACE", rootOnly + "/telemetry.jsonl"},
                                     {"NR_ORRELIS_TRACE", rootOnly + "/orrelis.jsonl"},
                                     {"NR_MESSAGEBOX_LOG", rootOnly + "/boxes.txt"}});
  const ReleaseAtEnd releaseAtEnd{*this, "backup"};
  ASSERT_TRUE(heldAt("backup"));
  // The environment the elevated run was started with.
  const pid_t elevated = heldProcess("backup");
  const std::string status = nr::test::readFile("/proc/" + std::to_string(elevated) + "/status");
  EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;
  std::map<std::string, std::string> environment;
  std::istringstream block(nr::test::readFile("/proc/" + std::to_string(elevated) + "/environ"));
  for (std::string entry; std::getline(block, entry, '\0');)
    environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  EXPECT_EQ(environment["NR_PLATFORM_ELEVATED"], "1");
  EXPECT_EQ(environment["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "NR_TELEMETRY_TRACE", "NR_ORRELIS_TRACE",
                           "NR_MESSAGEBOX_LOG", "NR_PLATFORM_ROOT", "QT_QPA_PLATFORM"})
    EXPECT_EQ(environment.count(name), 0u) << name << "=" << environment[name];
  release("backup");
  const Exit e = run.get();
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(installTree(), before) << "nothing of the user's is installed";
  EXPECT_NE(elevatedLog().find("unzip error: 2012"), std::string::npos) << elevatedLog();
  EXPECT_FALSE(fs::exists(ran)) << nr::test::readFile(ran);
  // The library the user preloads ran in the user's processes alone (and
  // in setpriv, which root starts for the test).
  for (const std::string& line : lines(libs + "/preloaded.txt"))
    EXPECT_TRUE(line.rfind("0 ", 0) != 0 || line == "0 /usr/bin/setpriv") << line;
  EXPECT_TRUE(fs::is_empty(rootOnly)) << "no file at a variable's request";
  EXPECT_EQ(rootMade(), std::vector<std::string>{});
}

// An update the elevated run may not make: the machine state the
// installation records is the plain user's own, or the update names another
// user's folder. The elevated run refuses before it does anything; the
// user's run tells why with a code of its own (20207). No folder changes:
// the other user's keeps its files, owners and modes.
TEST_F(ElevationTest, TheElevatedRunRefusesTheUsersMachineStateAndAnotherFolderAndChangesNothing) {
  installProgram("updater_probe");
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  const std::string theirs = env.makeDir("theirs");
  put(theirs + "/launcher.exe", "theirs");
  put(theirs + "/key.pem", "their key");
  chownTree(theirs, other);
  ::chmod(theirs.c_str(), 0700);
  ::chmod((theirs + "/key.pem").c_str(), 0600);
  auto owners = [](const std::string& top) {
    std::map<std::string, std::pair<unsigned, unsigned>> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = {st.st_uid, st.st_mode};
    }
    return out;
  };
  const auto theirsBefore = owners(theirs);
  const auto theirFiles = nr::test::fileTree(theirs);
  struct Case {
    const char* what;
    std::string recorded;
    std::string unzipPath;
  } cases[] = {{"the user's machine state", userRoot, root}, {"another user's folder", machine, theirs}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adminsOnly(c.recorded);
    const auto before = installTree();
    const std::string shots = env.makeDir("shots-" + std::to_string(++n));
    chownTree(shots);
    json data = updateData(md5);
    data["unzip_path"] = c.unzipPath;
    // The error page is closed and the leave question answered: the old
    // launcher starts again.
    const Exit e = runAsUser({"--data=" + data.dump()}, {{"NR_PROBE_SHOT_DIR", shots}, {"NR_PROBE_ANSWER", "ok"}});
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 1);
    const std::string shown = nr::test::readFile(shots + "/error.txt");
    EXPECT_NE(shown.find("The update was refused"), std::string::npos) << shown;
    EXPECT_EQ(installTree(), before);
    EXPECT_FALSE(fs::exists(root + "/.update-elevated")) << "the refusal comes before anything is made";
    EXPECT_EQ(owners(theirs), theirsBefore);
    EXPECT_EQ(nr::test::fileTree(theirs), theirFiles);
  }
  const std::vector<Event> shownCodes = eventsNamed("qlt_self_update_error_popup_show");
  ASSERT_EQ(shownCodes.size(), 2u);
  for (const Event& shownCode : shownCodes) EXPECT_EQ(shownCode.body["fail_code"], 20207);
  size_t refused = 0;
  for (size_t at = logText().find("the elevated update ended with 4"); at != std::string::npos;
       at = logText().find("the elevated update ended with 4", at + 1))
    ++refused;
  EXPECT_EQ(refused, 2u) << logText();
  EXPECT_EQ(rootMade(), std::vector<std::string>{});
}

TEST_F(ElevationTest, ARedoAfterTheElevatedRunRefusedThePackageChecksTheDownloadAgain) {
  installProgram("updater_probe");
  makePackage({{std::string(kNewVersion) + "/launcher.exe", "swapped"}}, "other.7z");
  const std::string md5 = makeUserPackage();
  answerPrompt("accept");
  // The first error page is redone, the second closed and the leave
  // question answered: the old launcher starts again.
  const auto before = installTree();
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
  EXPECT_EQ(installTree(), before);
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
  installProgram("updater_probe");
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
