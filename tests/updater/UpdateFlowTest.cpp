// NRUpdater end to end: real processes against a loopback server with real
// 7z packages — the silent and the visible road, the exit codes, the
// argument checks, a second start, and what is told while the package is
// put in place.
#include "UpdaterFixture.h"

#include "NRQComm/FileVersion.h"

#include <QProcess>
#include <QStringList>

#include <sstream>

namespace updatertest {
namespace {

// run() returns after the updater has ended, so the files, events and log read below are final.
// The step reports arrive at the server, which lives in this process.
TEST_F(UpdaterTest, SilentUpdateReplacesTheLauncherReportsEveryStepAndEndsWithZero) {
  // Has to come first: it packs and signs the files and fills newLauncher and packed with the
  // bytes as they went into the archive, after signing. The comparisons below use those, not the
  // text the test wrote.
  const std::string md5 = makeStandardPackage();
  json data = updateData(md5);
  // Replaces the 1 that updateData sets. The events below must then carry if_force true, where the
  // visible test, which keeps the 1, expects false.
  data["update_type"] = 2;
  // An object with an unrelated member, so the source in the events has to come from the fallback
  // "qlt" and not from a missing analysis_data.
  data["analysis_data"] = {{"other", 1}};
  // The last --data wins; any argument beginning with --silent counts.
  const Exit e = run({"--data={\"package_url\":\"nothing\"}", "--data=" + data.dump(), "--silently"});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);

  EXPECT_EQ(fileText("launcher.exe"), newLauncher) << "launcher.exe replaced byte for byte";
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/QLT.exe"), packed[std::string(kNewVersion) + "/QLT.exe"]);
  // Both the old and the new launcher.exe are scripts that append a line to this record, so an
  // empty record rules out a start of either.
  EXPECT_TRUE(launcherRecord().empty()) << "a silent update starts no launcher";
  EXPECT_TRUE(boxes().empty());
  const std::string cache = cacheFolder();
  // cacheFolder gives "" when it finds no folder. Without this stop the next two checks would look
  // at "/updatePkg" and "/rollback" and pass for the wrong reason.
  ASSERT_FALSE(cache.empty());
  EXPECT_FALSE(fs::exists(cache + "/updatePkg")) << "the package goes after the update";
  EXPECT_FALSE(fs::exists(cache + "/rollback")) << "the saved launcher goes after the update";
  EXPECT_FALSE(fs::exists(root + "/.update-rollback"));

  ASSERT_TRUE(server.waitForRequests(1, kWaitMs));
  // steps() sorts the numbers because the reports go out side by side. This proves that the four
  // steps came once each, not the order they came in.
  EXPECT_EQ(steps(), (std::vector<int>{1, 2, 3, 4}));
  for (const auto& r : stepRequests()) {
    EXPECT_EQ(json::parse(r.body)["strategy_id"], 17);
    // The expected value is read from the installed copy of the program, so a new build version
    // needs no change here.
    EXPECT_EQ(r.header("x-nr-app_version"), FileVersion::GetFileVersion(QString::fromStdString(exe)).toStdString());
    // Channel "1" and SubChannel "2" of config(), joined by an underscore; cacheFolder looks for a
    // folder of the same name.
    EXPECT_EQ(r.header("x-nr-channel"), "1_2");
    EXPECT_FALSE(r.header("x-nr-device_id").empty());
  }
  // inOrder looks for a subsequence: other events may lie between these names, but each name has
  // to follow the one before it.
  EXPECT_TRUE(inOrder(eventNames(), {"qlt_self_update_download_start", "qlt_self_update_downloading",
                                     "qlt_self_update_download_end", "qlt_self_update_unzip_start",
                                     "qlt_self_update_unzip_end", "qlt_self_update_open_launcher"}));
  for (const Event& ev : events()) {
    SCOPED_TRACE(ev.name);
    EXPECT_EQ(ev.body["if_silent"], true);
    EXPECT_EQ(ev.body["if_force"], true);
    EXPECT_EQ(ev.body["self_update_verision"], kNewVersion);
    EXPECT_EQ(ev.body["self_update_source"], "qlt") << "no self_update_source in analysis_data";
    EXPECT_EQ(ev.body["game_key"], "qlt");
  }
  const auto end = eventsNamed("qlt_self_update_download_end");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].body["result"], "success");
  EXPECT_EQ(end[0].body["fail_code"], 0);
  EXPECT_EQ(end[0].body["retry_times"], 0);
  const auto downloading = eventsNamed("qlt_self_update_downloading");
  ASSERT_EQ(downloading.size(), 1u) << "paced by a minute: only the one at the end";
  EXPECT_EQ(downloading.back().body["percentage"], 100);
  // Needed beside the check above, since nlohmann::json compares 100 and 100.0 as equal.
  EXPECT_TRUE(downloading.back().body["percentage"].is_number_integer());
  const std::string log = logText();
  EXPECT_NE(log.find("download launcher finish"), std::string::npos);
  EXPECT_NE(log.find("NRUpdater quit, exit code is 0"), std::string::npos);
}

TEST_F(UpdaterTest, VisibleUpdateRestartsTheNewLauncherWithUpdateAndEndsWithOne) {
  const std::string md5 = makeStandardPackage();
  json data = updateData(md5);
  data["analysis_data"] = {{"self_update_source", "settings_page"}};
  const Exit e = run({"--data=" + data.dump()});
  ASSERT_TRUE(e.exited);
  // The updater quits with kRestartCode, 0xC000001 or 201326593, but a parent process sees just
  // the low eight bits of an exit code: 0x01, so 1.
  EXPECT_EQ(e.code, 1);
  // The launcher is a process of its own and may write its record after the updater has ended, so
  // the record is waited for.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  // Compares the whole record: one start, by the new script (tag "new"), with --update as its
  // argument. A start of the old launcher as well would add a line and fail here.
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"new --update"}));
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_NE(logText().find("/launcher.exe --update ret: 1"), std::string::npos);
  for (const Event& ev : events()) {
    EXPECT_EQ(ev.body["if_silent"], false) << ev.name;
    EXPECT_EQ(ev.body["if_force"], false) << ev.name;
    EXPECT_EQ(ev.body["self_update_source"], "settings_page") << ev.name;
  }
}

TEST_F(UpdaterTest, VisibleUpdateWhoseLauncherCannotStartEndsWithZero) {
  // The package brings no launcher.exe (still a success) and the installed
  // one cannot be run.
  const std::string md5 = makePackage({{std::string(kNewVersion) + "/QLT.exe", "main program"}});
  put(root + "/launcher.exe", "not a program");
  // SetUp made launcher.exe executable, and rewriting an existing file keeps its permissions, so
  // the execute bits have to be taken away explicitly.
  fs::permissions(root + "/launcher.exe", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::remove);
  const Exit e = run({"--data=" + updateData(md5).dump()});
  ASSERT_TRUE(e.exited);
  // The same code as a silent success: the restart code is for a launcher that did start. The
  // update itself still counts as done, as the four steps below show.
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(fileText("launcher.exe"), "not a program");
  EXPECT_EQ(steps(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(UpdaterTest, UnusableArgumentsEndWithMinusOneAndTouchNothing) {
  const std::string md5 = makeStandardPackage();
  // Each row spoils one member of otherwise usable data, so a refusal can be put down to that
  // member alone. A new row needs a key that updateData sets.
  const struct {
    const char* what;
    const char* key;
    json value;
  } cases[] = {
      {"no address", "package_url", ""},
      {"an address that is no URL", "package_url", "http://[::1"},
      {"no file name", "package_url", "http://127.0.0.1:9/pkg/"},
      {"a file name of dots", "package_url", "http://127.0.0.1:9/pkg/.."},
      {"an encoded slash", "package_url", "http://127.0.0.1:9/pkg/a%2Fb.7z"},
      {"an encoded backslash", "package_url", "http://127.0.0.1:9/pkg/a%5Cb.7z"},
      {"an encoded NUL", "package_url", "http://127.0.0.1:9/pkg/a%00b.7z"},
      {"a version that climbs", "package_version", "../.."},
      {"an empty version", "package_version", ""},
      {"a version with a final line break", "package_version", "1.2.0.0\n"},
      {"a version of 6001 characters", "package_version", "1" + [] {
         // Builds a version of nothing but digits and dots, so that its size is what is wrong with
         // it: "1" and 3000 times ".0" make 1 + 3000 * 2 = 6001 characters.
         std::string dots;
         for (int i = 0; i < 3000; ++i) dots += ".0";
         return dots;
       }()},
      {"a relative unzip path", "unzip_path", "Nerith"},
      {"no MD5", "package_md5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json data = updateData(md5);
    data[c.key] = c.value;
    const Exit e = run({"--data=" + data.dump(), "--silent"});
    ASSERT_TRUE(e.exited);
    // An exit code of -1 reaches the parent as its low eight bits, 0xFF, which is 255.
    EXPECT_EQ(e.code, 255) << "-1";
    EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  }
  // Nothing is reset between the rows, so these checks after the loop cover all the runs together:
  // one report, box or event from any of them fails the test.
  EXPECT_TRUE(steps().empty());
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion));
}

TEST_F(UpdaterTest, SecondStartEndsWithMinusOneAndHandsItsCommandLineOver) {
  // The first updater waits on a package that never comes.
  server.route("GET", "/pkg/hang.7z", [] {
    HttpRoute r = HttpRoute::text("");
    r.hang = true;
    return r;
  }());
  // start, not run, which would wait for the end of a process that is meant to hang. The MD5
  // "0123" matches nothing, but no download gets far enough for it to matter.
  const pid_t first = start({"--data=" + updateData("0123", "hang.7z").dump(), "--silent"});
  // The first updater has to be running and downloading before another is started; otherwise it
  // would be open which of the two counts as the second.
  ASSERT_TRUE(nr::test::waitUntil([&] { return logText().find("download launcher start") != std::string::npos; },
                                  kWaitMs));
  const Exit silent = run({"--data=" + updateData("0123", "hang.7z").dump(), "--silent"});
  ASSERT_TRUE(silent.exited);
  EXPECT_EQ(silent.code, 255);
  // The message is logged by the running updater, not by the process that just ended, so it can
  // appear after run() has returned.
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return logText().find("Received singleton message:") != std::string::npos; }, kWaitMs));
  const Exit visible = run({"--data=" + updateData("0123", "hang.7z").dump()});
  EXPECT_EQ(visible.code, 255);
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return logText().find("the update turns visible") != std::string::npos; }, kWaitMs));
  const std::string log = logText();
  // The first and the last occurrence are the same place, so the text is there once although two
  // starts handed over their command lines. The wait above has made sure it is there at all.
  EXPECT_EQ(log.find("the update turns visible"), log.rfind("the update turns visible"))
      << "only the start without --silent turns it visible";
  ::kill(first, SIGKILL);
  // Reaps the killed child and takes it out of `running`, so TearDown does not signal a process id
  // that may belong to another process by then. The result is of no interest.
  wait(first);
}

TEST_F(UpdaterTest, SuccessIsToldOnlyOnceTheNewLauncherIsInPlace) {
  // Puts the probe program in place of the updater under the same file name; it is the one that
  // stops at the points named by holdEnv.
  install("updater_probe");
  const std::string md5 = makeStandardPackage();
  // Held after the version folder went into place, before launcher.exe.
  const pid_t pid = start({"--data=" + updateData(md5).dump(), "--silent"}, holdEnv("swap"));
  // The hold file is the proof that the updater stands still at this point. The checks up to
  // release() look at a state that cannot move on meanwhile.
  ASSERT_TRUE(nr::test::waitUntil([&] { return fs::exists(holdReached("swap")); }, kWaitMs));
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/QLT.exe"), packed[std::string(kNewVersion) + "/QLT.exe"]);
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_TRUE(eventsNamed("qlt_self_update_unzip_end").empty());
  // Reports are sent side by side, so 1 and 2 may or may not have arrived yet. What must not be
  // there is a 3 or a 4.
  for (int step : steps()) EXPECT_LT(step, 3);
  release("swap");
  const Exit e = wait(pid);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_EQ(steps(), (std::vector<int>{1, 2, 3, 4}));
  const auto ends = eventsNamed("qlt_self_update_unzip_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body["result"], "success");
}

// After a power cut launcher.exe never starts a version whose files were
// lost: the version folder is on disk before launcher.exe is replaced.
TEST_F(UpdaterTest, TheVersionFolderIsDurableBeforeLauncherExeIsReplaced) {
  const std::string md5 = makeStandardPackage();
  const std::string log = env.path("durable.log");
  const Exit e = run({"--data=" + updateData(md5).dump(), "--silent"}, {{"NR_DURABLE_LOG", log}});
  ASSERT_TRUE(e.exited);
  ASSERT_EQ(e.code, 0);
  ASSERT_EQ(fileText("launcher.exe"), newLauncher);
  std::istringstream in(nr::test::readFile(log));
  // Positions in the log, counted in lines from 0; -1 means not seen.
  int volume = -1, launcher = -1, n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (line.rfind("volume\t", 0) == 0 && launcher < 0) volume = n;
    // 13 is the length of "/launcher.exe", so this tests the end of the line. Paths with
    // "rollback" in them are left out, because the saved old launcher has the same file name.
    if (line.rfind("placed\t", 0) == 0 && line.size() > 13 && line.compare(line.size() - 13, 13, "/launcher.exe") == 0 &&
        line.find("/.update-rollback") == std::string::npos && line.find("rollback") == std::string::npos)
      launcher = n;
  }
  ASSERT_GE(launcher, 0) << "launcher.exe is put in place durably";
  // Not covered by the comparison below: a volume of -1, no sync at all, would also be less than
  // launcher.
  EXPECT_GE(volume, 0) << "the version folder is synced before launcher.exe";
  EXPECT_LT(volume, launcher);
}

TEST_F(UpdaterTest, SilentUpdateTurnedVisibleDuringTheExitDelayRestartsTheLauncher) {
  install("updater_probe");
  const std::string md5 = makeStandardPackage();
  const std::string data = "--data=" + updateData(md5).dump();
  const pid_t first = start({data, "--silent"}, holdEnv("exit"));
  // The update is finished and the process is held just before it ends, so a second start still
  // finds a running updater to hand over to.
  ASSERT_TRUE(nr::test::waitUntil([&] { return fs::exists(holdReached("exit")); }, kWaitMs));
  EXPECT_EQ(run({data}).code, 255) << "handed over to the running updater";
  // The message has to be taken in before the release; an updater let go earlier could end as a
  // silent one, with 0 and no launcher started.
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return logText().find("the update turns visible") != std::string::npos; }, kWaitMs));
  release("exit");
  const Exit e = wait(first);
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"new --update"}));
  // The log has the full code, of which the 1 above is the low byte: 0xC000001 is 201326593.
  EXPECT_NE(logText().find(" quit, exit code is 201326593"), std::string::npos);
}

// The launcher's uninstaller after an update: it removes what the installer
// recorded and what the update added to that record, and the user's own
// folders named like versions stay byte for byte, before and after.
TEST_F(UpdaterTest, AfterAnUpdateTheUninstallerRemovesWhatWasRecordedAndLeavesTheUsersVersionNamedFolders) {
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", root + "/uninstall.exe");
  // The libraries as an installer writes them: files (the fixture links
  // them, and a link in the installation is never removed).
  for (const char* module : {"libtelemetry.so", "libOrrelis.so"}) {
    const fs::path at = fs::path(root) / kCurrentVersion / module;
    // Removes the link itself, not the library it leads to. It has to go first, as copy_file
    // refuses a target that exists.
    fs::remove(at);
    fs::copy_file(fs::path(nr::test::binDir()) / module, at);
  }
  // The installer's record: what it unpacked and wrote.
  std::string record;
  for (const auto& entry : nr::test::fileTree(root)) record += entry.first + "\n";
  for (const char* entry : {"1.0.0.0/libtelemetry.so", "1.0.0.0/libOrrelis.so", "1.0.0.0", "1.0.0.0/resources",
                            "config.ini", "uninstall.list"})
    record += std::string(entry) + "\n";
  // Written before the user's folders are made, so none of them is in the record.
  put(root + "/uninstall.list", record);
  put(root + "/2023/tax-return.pdf", "tax return");
  put(root + "/1.0/photos/beach.jpg", "photo");
  // The name begins with the very version the update adds to the record, so removing by prefix
  // instead of by whole name would take this folder too.
  put(root + "/" + kNewVersion + "-notes/todo.txt", "mine");
  // Reads the files anew at each call. The keys are paths relative to root, as in fileTree, so the
  // same map can be compared with the whole tree at the end.
  const auto users = [&] {
    return std::map<std::string, std::string>{{"1.0/photos/beach.jpg", fileText("1.0/photos/beach.jpg")},
                                              {"2023/tax-return.pdf", fileText("2023/tax-return.pdf")},
                                              {std::string(kNewVersion) + "-notes/todo.txt",
                                               fileText(std::string(kNewVersion) + "-notes/todo.txt")}};
  };
  const auto before = users();

  const std::string md5 = makeStandardPackage();
  ASSERT_EQ(run({"--data=" + updateData(md5).dump(), "--silent"}).code, 0);
  ASSERT_EQ(fileText("launcher.exe"), newLauncher);
  EXPECT_EQ(users(), before);
  const std::string listed = fileText("uninstall.list");
  for (const std::string entry : {std::string(kNewVersion), std::string(kNewVersion) + "/QLT.exe", std::string("package.files")})
    EXPECT_NE(listed.find("\n" + entry + "\n"), std::string::npos) << entry << " is recorded";
  // An update cut off later leaves the updater's own folders.
  put(root + "/.update-staging/9.0.0.0/QLT.exe", "half unpacked");
  put(root + "/.update-rollback/launcher.exe", "saved");

  QProcess uninstall;
  uninstall.start(QString::fromStdString(root + "/uninstall.exe"), QStringList());
  ASSERT_TRUE(uninstall.waitForFinished(kWaitMs));
  EXPECT_EQ(uninstall.exitCode(), 0) << uninstall.readAllStandardError().toStdString();
  // Stronger than a look at the user's files: the whole installation has to be down to those
  // three, so anything left behind fails as well, uninstall.list and uninstall.exe included.
  EXPECT_EQ(nr::test::fileTree(root), before) << uninstall.readAllStandardOutput().toStdString();
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion));
  EXPECT_FALSE(fs::exists(root + "/.update-staging"));
}

// The user's links where the update and the uninstaller work: the
// package's folder in the cache, the updater's own folders, an installed
// file. None is followed; what they lead to stays byte for byte, and the
// links themselves stay where a link in the installation is not known to be
// the installation's.
TEST_F(UpdaterTest, LinksInTheCacheAndTheInstallationAreNeverFollowedByTheUpdateOrTheUninstaller) {
  put(env.path("user/Documents/thesis.txt"), "my thesis");
  put(env.path("user/photo.png"), "a photo");
  const auto users = [&] { return nr::test::fileTree(env.path("user")); };
  const std::string md5 = makeStandardPackage();
  // A plain update first: it creates the cache folder that the link is put into, and the version
  // folder changed further down.
  ASSERT_EQ(run({"--data=" + updateData(md5).dump(), "--silent"}).code, 0);
  ASSERT_EQ(fileText("launcher.exe"), newLauncher);
  const std::string cache = cacheFolder();
  ASSERT_FALSE(cache.empty());

  // The package's folder is a link to the user's documents: the package may
  // be fetched through it, but what the update removes after it never is.
  fs::create_directory_symlink(env.path("user/Documents"), cache + "/updatePkg");
  // The exit code is left open on purpose, since the update may or may not accept a linked folder.
  // What counts is that the document and the link survive.
  run({"--data=" + updateData(md5).dump(), "--silent"});
  EXPECT_EQ(nr::test::readFile(env.path("user/Documents/thesis.txt")), "my thesis");
  EXPECT_TRUE(fs::is_symlink(cache + "/updatePkg"));
  fs::remove(cache + "/updatePkg");
  // The package may have been downloaded through the link, under the name from its address without
  // the query. It is cleared away before the snapshot; remove does not mind if it is absent.
  fs::remove(env.path("user/Documents/pkg.7z"));
  const auto before = users();

  // An update cut off left its folders, one of them now a link, one holding
  // a link; an installed file was made a link.
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", root + "/uninstall.exe");
  std::string record = "uninstall.exe\nuninstall.list\n";
  for (const std::string entry : {std::string(kNewVersion), std::string(kNewVersion) + "/QLT.exe",
                                  std::string(kNewVersion) + "/launcher.exe", std::string("launcher.exe")})
    record += entry + "\n";
  // Replaces any record the update left. The new version's QLT.exe is listed, so the uninstaller
  // meets a link at a path it was told to remove.
  put(root + "/uninstall.list", record);
  fs::create_directory_symlink(env.path("user/Documents"), root + "/.update-staging");
  fs::create_directories(root + "/.update-rollback");
  fs::create_symlink(env.path("user/photo.png"), root + "/.update-rollback/launcher.exe");
  // create_symlink fails on a path that exists, so the installed file makes room first.
  fs::remove(root + "/" + kNewVersion + "/QLT.exe");
  fs::create_symlink(env.path("user/photo.png"), root + "/" + kNewVersion + "/QLT.exe");

  QProcess uninstall;
  uninstall.start(QString::fromStdString(root + "/uninstall.exe"), QStringList());
  ASSERT_TRUE(uninstall.waitForFinished(kWaitMs));
  EXPECT_EQ(uninstall.exitCode(), 0) << uninstall.readAllStandardError().toStdString();
  EXPECT_EQ(users(), before);
  // is_symlink looks at the link itself, where exists would follow it and judge the target.
  for (const std::string link : {std::string(".update-staging"), std::string(".update-rollback/launcher.exe"),
                                 std::string(kNewVersion) + "/QLT.exe"})
    EXPECT_TRUE(fs::is_symlink(root + "/" + link)) << link;
  // The recorded ordinary files are gone, so the uninstaller did its work around the links and did
  // not simply stop at the first one.
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion + "/launcher.exe"));
  EXPECT_FALSE(fs::exists(root + "/launcher.exe"));
  EXPECT_NE(uninstall.readAllStandardOutput().toStdString().find(
                "with what the installation did not put there: .update-rollback/launcher.exe, .update-staging"),
            std::string::npos);
}

}  // namespace
}  // namespace updatertest
