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
