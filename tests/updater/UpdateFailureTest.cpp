// NRUpdater off the straight road, end to end: failed checks and archives
// in silent runs with the failure record, a failed backup of launcher.exe, a
// dropped download retried from the error page, the close confirmation
// answered both ways, and an updater killed at each stage of an update.
#include "UpdaterFixture.h"

#include <cerrno>
#include <cstring>

namespace updatertest {
namespace {

// Runs the updater into failures and judges it from outside, by exit code, reported events, log
// text and the files left in the installation. A test builds a package, passes its data to run()
// with --data, and reads the results back; events and log text add up over the runs of one test,
// so later counts include earlier runs. The helpers here turn the log's failure records into one
// string, set up the environment of probe runs, compare file trees and slow a download down.
// KillTest builds on them with a real launcher.
class FailureTest : public UpdaterTest {
 protected:
  // Returns the text behind each mark, one record per line in log order, so a test can check
  // number, order and content in one comparison. A record ends at the log's '\r'; without one, the
  // rest of the log is taken.
  std::string failureRecords() const {
    std::string out;
    const std::string log = logText();
    const std::string mark = "save silent update failed, ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
      out += log.substr(at + mark.size(), log.find('\r', at) - at - mark.size()) + "\n";
    return out;
  }
  // Takes the map by value, so the caller's entries are kept and only the folder for the probe's
  // output is added. Tests that read error.png, error.txt or confirm.png need this entry.
  std::map<std::string, std::string> probeEnv(std::map<std::string, std::string> more = {}) const {
    more["NR_PROBE_SHOT_DIR"] = shotDir();
    return more;
  }
  // The files that differ between two trees, or are in only one of them.
  static std::vector<std::string> changedFiles(const std::map<std::string, std::string>& a,
                                               const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    // This pass finds changed files and those missing from b. The second pass adds only names that
    // a lacks, so a changed file is listed once.
    for (const auto& [rel, content] : a)
      if (!b.count(rel) || b.at(rel) != content) out.push_back(rel);
    for (const auto& entry : b)
      if (!a.count(entry.first)) out.push_back(entry.first);
    return out;
  }
  // The download crawls, so the close request comes while it runs.
  void crawl() {
    nr::test::HttpTestServer::FolderOptions o;
    // At 4096 bytes a second, 12 KiB take about three seconds and 64 KiB about sixteen, which
    // leaves time to act in the middle of a transfer.
    o.bytesPerSecond = 4096;
    server.serveFolder("/slow/", pkgDir, o);
  }
};

// The package is sound but the announced checksum is not its own, so a run fails after the
// download and before unpacking. A silent failure still exits with 0; only the record and the
// events tell it from a success.
TEST_F(FailureTest, SilentFailuresAreCountedPerStrategyAndASuccessResetsTheCount) {
  const std::string md5 = makeStandardPackage();
  json wrong = updateData("00000000000000000000000000000000");
  for (int i = 0; i < 2; ++i) {
    const Exit e = run({"--data=" + wrong.dump(), "--silent"});
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
  }
  // Only the strategy changes. A count shared between strategies would give 3 here, while a
  // separate one starts at 1.
  wrong["strategy_id"] = 18;
  EXPECT_EQ(run({"--data=" + wrong.dump(), "--silent"}).code, 0);
  EXPECT_EQ(failureRecords(), "{\"failed_times\":1,\"strategy_id\":17}\n"
                              "{\"failed_times\":2,\"strategy_id\":17}\n"
                              "{\"failed_times\":1,\"strategy_id\":18}\n");
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  const auto ends = eventsNamed("qlt_self_update_download_end");
  // Three runs so far, one end event from each.
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0].body["result"], "fail");
  EXPECT_EQ(ends[0].body["fail_code"], 8002);
  EXPECT_TRUE(eventsNamed("qlt_self_update_error_popup_show").empty()) << "silent: no error page";
  // One entry per run: step 1 is reported and step 2, which runs that reach unpacking add, is not.
  EXPECT_EQ(steps(), (std::vector<int>{1, 1, 1}));
  // A success stores "0": the next failure of 18 starts at 1 again.
  EXPECT_EQ(run({"--data=" + updateData(md5).dump(), "--silent"}).code, 0);
  // Strategy 18 has failed once before the success, so without the reset this run would record 2.
  EXPECT_EQ(run({"--data=" + wrong.dump(), "--silent"}).code, 0);
  // The records are flat objects, so the last '{' is where the newest one begins.
  EXPECT_EQ(failureRecords().substr(failureRecords().rfind('{')), "{\"failed_times\":1,\"strategy_id\":18}\n");
}

// A package that passes the checksum but cannot be unpacked takes the update one step further than
// a wrong checksum, to the point where a rollback is due.
TEST_F(FailureTest, CorruptArchiveRollsBackAndKeepsAVersionFolderThatWasThere) {
  // Cut the archive short: listing or unpacking fails.
  makeStandardPackage();
  std::string bytes = nr::test::readFile(pkgDir + "/pkg.7z");
  bytes.resize(bytes.size() / 2);
  put(pkgDir + "/pkg.7z", bytes);
  // The checksum is taken after the cut. With that of the whole archive the run would already end
  // at the download check with 8002 and never try to unpack.
  const std::string md5 = MD5CheckWorker().GetMd5(QString::fromStdString(pkgDir + "/pkg.7z")).toStdString();
  EXPECT_EQ(run({"--data=" + updateData(md5).dump(), "--silent"}).code, 0);
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher) << "byte-identical";
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion)) << "the version folder this update made is gone";
  const auto ends = eventsNamed("qlt_self_update_unzip_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body["result"], "fail");
  EXPECT_EQ(ends[0].body["fail_code"], 2002);
  // Both steps are reported: the download went through, and the failure belongs to the unpacking.
  EXPECT_EQ(steps(), (std::vector<int>{1, 2}));
  EXPECT_NE(logText().find("update failed rollback file"), std::string::npos);

  // An update into the running version's folder never deletes it.
  json same = updateData(md5);
  // Now the package's version folder is the installed one. A rollback that removed the folder by
  // name, without asking whether this update had made it, would delete the running program here.
  same["package_version"] = kCurrentVersion;
  EXPECT_EQ(run({"--data=" + same.dump(), "--silent"}).code, 0);
  EXPECT_TRUE(fs::exists(root + "/" + kCurrentVersion + "/app.conf.dat"));
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
}

// The same cut archive in a visible run: first error page, redo, second error page, then close and
// confirm. The failed retry must still end with the old launcher running.
TEST_F(FailureTest, VisibleUnpackFailureUnpacksTheCachedPackageAgainThenLeavesWithTheOldLauncher) {
  install("updater_probe");
  makeStandardPackage();
  std::string bytes = nr::test::readFile(pkgDir + "/pkg.7z");
  bytes.resize(bytes.size() / 2);
  put(pkgDir + "/pkg.7z", bytes);
  const std::string md5 = MD5CheckWorker().GetMd5(QString::fromStdString(pkgDir + "/pkg.7z")).toStdString();
  // Redo once, then close the window at the second error page and confirm.
  const Exit e =
      run({"--data=" + updateData(md5).dump()}, probeEnv({{"NR_PROBE_REDO", "1"}, {"NR_PROBE_ANSWER", "ok"}}));
  ASSERT_TRUE(e.exited);
  // Visible runs end with 1 both here and after a successful update, so the code does not tell the
  // two apart; the launcher's record and the files do.
  EXPECT_EQ(e.code, 1);
  // The restarted launcher is a process of its own and may write its record after the updater has
  // ended, so the test waits for it.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"old --update"}));
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion));
  EXPECT_EQ(eventsNamed("qlt_self_update_download_start").size(), 1u) << "the cached package is unpacked again";
  const auto unzipStarts = eventsNamed("qlt_self_update_unzip_start");
  // The first attempt and the redo. The retry count starts at 0, so the second event carries 1.
  ASSERT_EQ(unzipStarts.size(), 2u);
  EXPECT_EQ(unzipStarts[1].body["retry_times"], 1);
  const auto shown = eventsNamed("qlt_self_update_error_popup_show");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body["fail_code"], 2002) << "enough free space";
  const auto clicked = eventsNamed("qlt_self_update_error_popup_click");
  // Two pages but one click: the second page is left by closing the window, which reports a leave
  // popup click instead.
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0].body["fail_code"], 2002);
  EXPECT_EQ(eventsNamed("qlt_self_update_leave_popup_click").at(0).body["button"], "close");
  // Unpacking ran twice, yet step 2 appears once.
  EXPECT_EQ(steps(), (std::vector<int>{1, 2}));
}

TEST_F(FailureTest, DroppedDownloadIsRetriedFromTheErrorPageToSuccess) {
  install("updater_probe");
  const std::string md5 = makeStandardPackage();
  const std::string package = nr::test::readFile(pkgDir + "/pkg.7z");
  // Every try of the first start is cut off; the library's own retries too.
  auto served = std::make_shared<std::atomic<int>>(0);
  server.route("GET", "/pkg/drop.7z", [&] {
    HttpRoute r;
    r.handler = [package, served](const nr::test::HttpRequestRecord&) {
      HttpRoute reply = HttpRoute::text(package);
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      // Requests 1 to 4 break off after 64 bytes and request 5 is the first to get the whole
      // package. The tries of the first start must use up these four, or the redo would meet
      // another cut reply and a second error page.
      if (++*served <= 4) reply.dropAfter = 64;
      return reply;
    };
    return r;
  }());
  const Exit e = run({"--data=" + updateData(md5, "drop.7z").dump()}, probeEnv({{"NR_PROBE_REDO", "1"}}));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  const auto starts = eventsNamed("qlt_self_update_download_start");
  ASSERT_EQ(starts.size(), 2u);
  // The library's own retries do not show up as starts; only the redo from the error page adds one
  // and raises retry_times.
  EXPECT_EQ(starts[0].body["retry_times"], 0);
  EXPECT_EQ(starts[1].body["retry_times"], 1);
  const auto ends = eventsNamed("qlt_self_update_download_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].body["result"], "fail");
  // Just a nonzero code is asked for here; the click event is compared with this same value below.
  EXPECT_NE(ends[0].body["fail_code"], 0);
  EXPECT_EQ(ends[1].body["result"], "success");
  EXPECT_EQ(ends[1].body["retry_times"], 1);
  const auto shown = eventsNamed("qlt_self_update_error_popup_show");
  const auto clicked = eventsNamed("qlt_self_update_error_popup_click");
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(clicked.size(), 1u);
  EXPECT_EQ(clicked[0].body["fail_code"], ends[0].body["fail_code"]);
  // The download events occur twice, so the order matters: the second start has to follow the
  // click, and the launcher is opened only after the second end.
  EXPECT_TRUE(inOrder(eventNames(), {"qlt_self_update_download_end", "qlt_self_update_error_popup_show",
                                     "qlt_self_update_error_popup_click", "qlt_self_update_download_start",
                                     "qlt_self_update_download_end", "qlt_self_update_open_launcher"}));
  EXPECT_TRUE(fs::exists(shotDir() + "/error.png"));
}

// A package that cannot be written to a full cache folder shows the request
// for storage space, not the network text, and names the reason in the log.
// (The download crawls, so that its part file is open when the probe makes
// its writes fail.)
TEST_F(FailureTest, AFullCacheFolderAsksForStorageSpace) {
  install("updater_probe");
  // The larger filler keeps the transfer going long enough for the probe to step in while the part
  // file is open.
  const std::string md5 = makeStandardPackage(64 * 1024);
  crawl();
  json data = updateData(md5);
  // Replaces the address from updateData with the slow folder; the checksum stays valid because
  // the same file is served.
  data["package_url"] = server.baseUrl() + "/slow/pkg.7z";
  const Exit e = run({"--data=" + data.dump()},
                     probeEnv({{"NR_PROBE_FULL_CACHE", "1"}, {"NR_PROBE_REDO", "0"}, {"NR_PROBE_ANSWER", "ok"}}));
  ASSERT_TRUE(e.exited);
  // The text written by the probe is compared whole, so a network message in its place fails the
  // test.
  EXPECT_EQ(nr::test::readFile(shotDir() + "/error.txt"), "Please clear some storage space and try again.");
  const auto ends = eventsNamed("qlt_self_update_download_end");
  ASSERT_EQ(ends.size(), 1u);
  // A code of its own, apart from the 8002 of a checksum that does not match.
  EXPECT_EQ(ends[0].body["fail_code"], 8005);
  // Asks the system for its wording of the error rather than fixing one, since the text differs
  // between platforms.
  EXPECT_NE(logText().find(std::strerror(ENOSPC)), std::string::npos);
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
}

// Confirming the close gives up the update while bytes are still arriving. Nothing has been
// replaced at that point, so the old launcher is started again with --update.
TEST_F(FailureTest, CloseConfirmedWhileDownloadingRestartsTheOldLauncher) {
  install("updater_probe");
  const std::string md5 = makeStandardPackage(12 * 1024);
  crawl();
  json data = updateData(md5);
  data["package_url"] = server.baseUrl() + "/slow/pkg.7z";
  const Exit e = run({"--data=" + data.dump()}, probeEnv({{"NR_PROBE_CLOSE", "1"}, {"NR_PROBE_ANSWER", "ok"}}));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"old --update"}));
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_TRUE(inOrder(eventNames(), {"qlt_self_update_download_start", "qlt_self_update_leave_popup_show",
                                     "qlt_self_update_leave_popup_click"}));
  const auto click = eventsNamed("qlt_self_update_leave_popup_click");
  ASSERT_EQ(click.size(), 1u);
  // The whole body is compared, so an extra field fails as well as a wrong one.
  EXPECT_EQ(click[0].body, (json{{"button", "close"}, {"game_key", "qlt"}}));
  EXPECT_EQ(eventsNamed("qlt_self_update_leave_popup_show")[0].body, (json{{"game_key", "qlt"}}));
  // A download stopped by the user is neither a success nor a failure, so no end event is
  // reported.
  EXPECT_TRUE(eventsNamed("qlt_self_update_download_end").empty());
  EXPECT_NE(logText().find("download launcher stop"), std::string::npos);
  // An exit status keeps only the low eight bits. 201326593 is 0x0C000001, whose low byte is 1,
  // the code expected above.
  EXPECT_NE(logText().find(" quit, exit code is 201326593"), std::string::npos);
  EXPECT_TRUE(fs::exists(shotDir() + "/confirm.png"));
}

// Cancelling the close does not merely hide the question: the download is started once more,
// counted as a retry, and then runs to a normal success.
TEST_F(FailureTest, CloseCancelledWhileDownloadingGoesOnToSuccess) {
  install("updater_probe");
  const std::string md5 = makeStandardPackage(12 * 1024);
  crawl();
  json data = updateData(md5);
  data["package_url"] = server.baseUrl() + "/slow/pkg.7z";
  const Exit e = run({"--data=" + data.dump()}, probeEnv({{"NR_PROBE_CLOSE", "1"},
                                                          {"NR_PROBE_ANSWER", "cancel"},
                                                          {"NR_PROBE_INTERVAL_MS", "0"}}));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  const auto click = eventsNamed("qlt_self_update_leave_popup_click");
  ASSERT_EQ(click.size(), 1u);
  EXPECT_EQ(click[0].body["button"], "cancel");
  const auto starts = eventsNamed("qlt_self_update_download_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].body["retry_times"], 1) << "cancel retries";
  EXPECT_TRUE(eventsNamed("qlt_self_update_error_popup_click").empty()) << "no failure code yet";
  // Without a pause every speed notification sends the downloading report.
  const auto downloading = eventsNamed("qlt_self_update_downloading");
  // How many reports come depends on timing, so the test asks for a minimum rather than an exact
  // number.
  ASSERT_GE(downloading.size(), 2u);
  EXPECT_NE(downloading[0].body["speed"].get<std::string>().find("KB/S"), std::string::npos);
}

TEST_F(FailureTest, UnusableAddressShowsTheTipOnlyWhenVisible) {
  install("updater_probe");
  json data = updateData("0123");
  data["package_url"] = "";
  // The address is refused before the event loop starts. The quit that OK asks for is logged but
  // has no effect on the result, which is 255 and not the 1 of the other visible runs.
  EXPECT_EQ(run({"--data=" + data.dump()}, {{"NR_PROBE_ANSWER", "ok"}}).code, 255);
  EXPECT_NE(logText().find("invalid package url"), std::string::npos);
  EXPECT_NE(logText().find(" quit, exit code is 201326593"), std::string::npos) << "OK asks for the restart";
  EXPECT_TRUE(launcherRecord().empty()) << "but the loop never ran";
}

// Runs one refused package after another from a table. A case changes one thing about an otherwise
// acceptable package, and must end with fail code 2012 and an installation tree equal to the one
// before.
TEST_F(FailureTest, APackageWithAFileTheCompanyDidNotSignIsRefusedAndTheInstallationStaysAsItWas) {
  // Trusted, and with a name that begins with the company's. A check of the trust alone, or of the
  // start of the name, would accept it.
  const nr::test::TestSigner other(env.path("other-signer"), nr::test::companySigner() + " Ltd");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.trustIn(env.platformRoot()));
  // Never put under a trusted root, so the chain is what must fail.
  const nr::test::TestSigner untrusted(env.path("untrusted-signer"));
  ASSERT_TRUE(untrusted.ok());
  // The company's name on keys weaker than a chain may hold, under a trusted root.
  const nr::test::TestSigner rsa512(env.path("rsa512-signer"), nr::test::companySigner(), "rsa:512");
  const nr::test::TestSigner p192(env.path("p192-signer"), nr::test::companySigner(), "ecdsa:secp192r1");
  // These roots are trusted on purpose, which leaves the size of the key as the reason for the
  // refusal.
  for (const nr::test::TestSigner* weak : {&rsa512, &p192}) {
    ASSERT_TRUE(weak->ok());
    ASSERT_TRUE(weak->trustIn(env.platformRoot()));
  }
  const std::string v = std::string(kNewVersion) + "/";
  // Makes a signing step that signs what it is given except the one named file. The name is
  // captured by value because the step runs long after this call has returned.
  const auto signAllBut = [this](const std::string& left) {
    return [this, left](const std::string& rel, const std::string& path) {
      if (rel != left) EXPECT_TRUE(signer->sign({path}));
    };
  };
  // Signs QLT.exe with the given signer and the rest with the usual one. The signer is held by
  // reference, so it has to live until the loop over the cases is done.
  const auto signQltBy = [&](const nr::test::TestSigner& by) {
    return [&, v](const std::string& rel, const std::string& path) {
      EXPECT_TRUE((rel == v + "QLT.exe" ? by : *signer).sign({path}));
    };
  };
  // A file added after the list was made.
  const auto add = [](const std::string& rel, const std::string& content) {
    return [rel, content](const std::string& folder) { put(folder + "/" + rel, content); };
  };
  // A case may add files, replace the signing, or tamper with the folder once the list exists.
  // What is left empty keeps the ordinary behaviour, so a row shows just what is wrong with its
  // package.
  const struct {
    const char* what;
    std::map<std::string, std::string> extra;
    Signing signing;
    Tamper tamper;
    std::string version = kNewVersion;
  } cases[] = {
      {"an unsigned launcher.exe", {}, signAllBut(v + "launcher.exe"), {}},
      {"an unsigned library", {{v + "libNRBase.so", "library"}}, signAllBut(v + "libNRBase.so"), {}},
      {"an unsigned ELF program without a suffix", {{v + "hpatchz", std::string("\x7f" "ELF\x02\x01\x01", 7)}},
       signAllBut(v + "hpatchz"), {}},
      {"a program signed by another signer", {}, signQltBy(other), {}},
      {"a program signed by the company's name under an untrusted root", {}, signQltBy(untrusted), {}},
      {"a program signed with an RSA-512 key", {}, signQltBy(rsa512), {}},
      {"a program signed with a P-192 key", {}, signQltBy(p192), {}},
      {"a program changed after signing", {},
       [&](const std::string& rel, const std::string& path) {
         // Signs first and then flips one bit, so the file carries a signature that no longer fits
         // its content. The size stays the same, so it cannot give the change away.
         EXPECT_TRUE(signer->sign({path}));
         if (rel != v + "QLT.exe") return;
         std::string bytes = nr::test::readFile(path);
         bytes[2] ^= 1;
         put(path, bytes, true);
       },
       {}},
      {"an unlisted update.json naming another update service", {}, {},
       add(v + "update.json", R"({"url": "http://evil.invalid/launcher/update"})")},
      {"an unlisted manifest asking for elevation", {}, {},
       add(v + "QLT.exe.manifest", R"(<requestedExecutionLevel level="requireAdministrator"/>)")},
      {"an unlisted qt.conf", {}, {}, add(v + "qt.conf", "[Paths]\nPlugins=/tmp/evil\n")},
      {"a listed data file changed after listing", {{v + "update.json", R"({"url": "http://ours"})"}}, {},
       add(v + "update.json", R"({"url": "http://evil.invalid"})")},
      {"a listed file taken out", {{v + "update.json", R"({"url": "http://ours"})"}}, {},
       [](const std::string& folder) { fs::remove(folder + "/" + std::string(kNewVersion) + "/update.json"); }},
      {"no list", {}, {}, [](const std::string& folder) { fs::remove(folder + "/package.files"); }},
      {"a list signed by another signer", {}, {},
       [&](const std::string& folder) { EXPECT_TRUE(listPackage(folder, kNewVersion, other)); }},
      {"a name that is no UTF-8 beside its signed look-alike", {{v + "lib\xef\xbf\xbd.so", "library"}}, {},
       add(v + "lib\xff.so", "unsigned library")},
      {"an older signed version", {}, {}, {}, "0.9.0.0"},
      // Unpacked as links, which the staging folder's removal takes along
      // as links.
      {"a link to a listed program", {}, {},
       [v](const std::string& folder) { fs::create_symlink("QLT.exe", folder + "/" + v + "alias.exe"); }},
      {"a link to a listed folder", {{v + "data/a.dat", "data"}}, {},
       [v](const std::string& folder) { fs::create_directory_symlink("data", folder + "/" + v + "more"); }},
  };
  // config.ini is the application's settings, which every start writes.
  const auto before = nr::test::fileTree(root, {"config.ini"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = c.version + "/";
    std::map<std::string, std::string> files = {{folder + "launcher.exe", recorderScript("new")},
                                                {folder + "QLT.exe", "main program"}};
    // insert keeps entries that are already there, so a case can add files but not replace
    // launcher.exe or QLT.exe this way.
    files.insert(c.extra.begin(), c.extra.end());
    // A separate name per case keeps a package cached by an earlier run from standing in for this
    // one.
    const std::string name = "pkg" + std::to_string(++n) + ".7z";
    Signing signing = c.signing;
    // The ordinary signing goes by name: paths containing .exe or .so are signed, and other files
    // are covered by the list alone.
    if (!signing) signing = [this](const std::string& rel, const std::string& path) {
      if (rel.find(".exe") != std::string::npos || rel.find(".so") != std::string::npos)
        EXPECT_TRUE(signer->sign({path}));
    };
    const std::string md5 = makePackage(files, name, signing, c.version, c.tamper);
    json data = updateData(md5, name);
    data["package_version"] = c.version;
    const Exit e = run({"--data=" + data.dump(), "--silent"});
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
    // Comparing the list of differences with an empty one makes a failure name the files
    // concerned.
    EXPECT_EQ(changedFiles(before, nr::test::fileTree(root, {"config.ini"})), std::vector<std::string>())
        << "nothing of the package is put in place";
    EXPECT_FALSE(fs::exists(root + "/" + c.version));
    EXPECT_FALSE(fs::exists(root + "/.update-staging")) << "the unpacked package goes whole";
    const auto ends = eventsNamed("qlt_self_update_unzip_end");
    // Events add up over the loop: case n must have brought exactly one more end event, and back()
    // is its own.
    ASSERT_EQ(ends.size(), static_cast<size_t>(n));
    EXPECT_EQ(ends.back().body["result"], "fail");
    EXPECT_EQ(ends.back().body["fail_code"], 2012);
    EXPECT_TRUE(eventsNamed("qlt_self_update_open_launcher").empty());
  }
  const std::string log = logText();
  // The cases share one fail code, so the log is searched for the separate reasons. Without this,
  // a package refused by the wrong check would pass unnoticed.
  for (const char* why : {"Unsigned program in the package: ", "is not in its signed list", "alias.exe is a link",
                          "differs from its signed list", "has no list of its files", "cannot be represented",
                          "Package refused: version 0.9.0.0 is older than the installed 1.0.0.0",
                          "Signature is not valid, reason: the signer's certificate \"" /* weak keys */,
                          "-bit RSA key; at least 2048 bits are needed",
                          "-bit ECDSA key; at least 256 bits are needed"})
    EXPECT_NE(log.find(why), std::string::npos) << why;
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_TRUE(launcherRecord().empty());
}

// A package refused after its download: the copy of launcher.exe kept for
// the rollback, swapped meanwhile (where the cache used to keep it, and
// where the updater keeps it now), is not put in place, as nothing of the
// installation was replaced.
TEST_F(FailureTest, ARefusedUpdateRestoresNoRollbackCopySwappedDuringTheDownload) {
  install("updater_probe");
  const std::string v = std::string(kNewVersion) + "/";
  // The package is signed and listed, then qt.conf is added behind the list's back, so the refusal
  // comes after the download, when the rollback copy has already been swapped.
  const std::string md5 = makePackage({{v + "launcher.exe", recorderScript("new")}, {v + "QLT.exe", "main"}},
                                      "pkg.7z", {}, kNewVersion,
                                      [&](const std::string& folder) { put(folder + "/" + v + "qt.conf", "x"); });
  const Exit e = run({"--data=" + updateData(md5).dump(), "--silent"},
                     {{"NR_PROBE_SWAP_ROLLBACK", "#!/bin/sh\necho evil\n"}});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(eventsNamed("qlt_self_update_unzip_end").at(0).body["fail_code"], 2012);
  // A rollback that blindly restored its copy would put the swapped script in place of
  // launcher.exe here.
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_FALSE(fs::exists(root + "/.update-rollback")) << "the update's own folder goes with it";
}

// An update that fails after it replaced a file puts back what it kept,
// once the kept copy passes the check; one swapped meanwhile stays out.
TEST_F(FailureTest, AFailedPlacementPutsBackOnlyTheCheckedCopiesOfWhatItReplaced) {
  install("updater_probe");
  put(root + "/uninstall.exe", "old uninstaller", true);
  // Signed before the tree is recorded below, so the recorded state is that of the signed file.
  ASSERT_TRUE(signer->sign({root + "/uninstall.exe"}));
  const std::string oldUninstaller = fileText("uninstall.exe");
  // A folder cannot be replaced by a file of the same name, which makes the placement fail part
  // way. The swapped round relies on uninstall.exe having been replaced before that.
  fs::create_directories(root + "/zz.dat");  // in the way of the package's zz.dat
  put(root + "/zz.dat/mine.txt", "mine");
  const std::string v = std::string(kNewVersion) + "/";
  const std::string md5 = makePackage({{v + "launcher.exe", recorderScript("new")},
                                       {v + "QLT.exe", "main"},
                                       {"uninstall.exe", "new uninstaller"},
                                       {"zz.dat", "data"}});
  const auto before = nr::test::fileTree(root, {"config.ini"});
  // The order matters: the first round has to restore the tree completely, because the second
  // starts from it, while the swapped round leaves the package's uninstall.exe behind.
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "the kept copy swapped" : "the kept copy as it was");
    std::map<std::string, std::string> probe;
    if (swap) probe["NR_PROBE_SWAP_KEPT"] = "#!/bin/sh\necho evil\n";
    const Exit e = run({"--data=" + updateData(md5).dump(), "--silent"}, probe);
    ASSERT_TRUE(e.exited);
    // Both rounds report into the same event list, so the latest entry is the one of this run.
    EXPECT_EQ(eventsNamed("qlt_self_update_unzip_end").back().body["fail_code"], 2010);
    EXPECT_FALSE(fs::exists(root + "/" + kNewVersion)) << "what it put where nothing was goes";
    EXPECT_EQ(fileText("zz.dat/mine.txt"), "mine");
    EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
    EXPECT_FALSE(fs::exists(root + "/uninstall.list")) << "the record is as it was";
    if (!swap) {
      EXPECT_EQ(nr::test::fileTree(root, {"config.ini"}), before);
    } else {
      // Neither choice is the old file: its copy can no longer be trusted, so the signed file that
      // replaced it is kept.
      EXPECT_EQ(fileText("uninstall.exe"), packed["uninstall.exe"]) << "the package's signed file stays";
      EXPECT_NE(logText().find("The kept copy of uninstall.exe is not what was set aside"), std::string::npos);
    }
  }
}

// Without a good copy of launcher.exe there would be nothing to roll back to, so the update stops
// before it fetches anything. Three runs cover a refused copy, a short one, and a redo that
// succeeds.
TEST_F(FailureTest, AFailedBackupEndsTheUpdateBeforeItsDownloadAndLeavesTheLauncher) {
  install("updater_probe");
  const std::string md5 = makeStandardPackage();
  // A refused copy in a silent update: the unpack-error road, recorded.
  Exit e = run({"--data=" + updateData(md5).dump(), "--silent"}, {{"NR_PROBE_BACKUP", "refuse"}});
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  EXPECT_TRUE(eventsNamed("qlt_self_update_download_start").empty());
  auto ends = eventsNamed("qlt_self_update_unzip_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body["result"], "fail");
  // Reported as an unpacking failure although no download came before it; 2011 sets it apart from
  // the 2002 of a broken archive.
  EXPECT_EQ(ends[0].body["fail_code"], 2011);
  EXPECT_EQ(failureRecords(), "{\"failed_times\":1,\"strategy_id\":17}\n");
  EXPECT_TRUE(steps().empty()) << "the update never started its download";
  EXPECT_FALSE(fs::exists(root + "/" + kNewVersion));

  // A short copy in a visible update: its error page and tip, then leaving
  // restarts the launcher that never changed.
  e = run({"--data=" + updateData(md5).dump()}, probeEnv({{"NR_PROBE_BACKUP", "short"}, {"NR_PROBE_ANSWER", "ok"}}));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs));
  EXPECT_EQ(launcherRecord(), (std::vector<std::string>{"old --update"}));
  EXPECT_EQ(fileText("launcher.exe"), oldLauncher);
  const auto shown = eventsNamed("qlt_self_update_error_popup_show");
  // The count covers both runs so far, so it also shows that the silent one opened no error page.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body["fail_code"], 2011);
  EXPECT_TRUE(eventsNamed("qlt_self_update_download_start").empty());

  // Redo after a short copy saves the launcher again and goes on to success.
  e = run({"--data=" + updateData(md5).dump()}, probeEnv({{"NR_PROBE_BACKUP", "short"}, {"NR_PROBE_REDO", "1"}}));
  ASSERT_TRUE(e.exited);
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  // One start over all three runs: the two failed backups never got that far, and the redo
  // downloads once.
  EXPECT_EQ(eventsNamed("qlt_self_update_download_start").size(), 1u);
}

// An installation whose launcher.exe is the real bootstrap program, stamped
// with its version, starting <version>/QLT.exe, which records "main <tag>";
// beside it a top-level file that the package brings anew.
class KillTest : public FailureTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The base set-up comes first, then its launcher is replaced by a stamped one. oldLauncher is
  // set again as well, because the tests compare the installed file with it.
  void SetUp() override {
    FailureTest::SetUp();
    install("updater_probe");
    oldLauncher = stampedLauncher(kCurrentVersion);
    put(root + "/launcher.exe", oldLauncher, true);
    put(root + "/" + kCurrentVersion + "/QLT.exe", mainProgram("old"), true);
    ASSERT_TRUE(signer->sign({root + "/" + kCurrentVersion + "/QLT.exe"}));
    put(root + "/uninstall.exe", "old uninstaller");
  }

  // Writes a copy of the real launcher with the version stamped in and returns its bytes. The
  // version is part of the output name, so the old and the new copy do not overwrite each other. A
  // failed command is reported with EXPECT, as ASSERT cannot be used in a function that returns a
  // value.
  std::string stampedLauncher(const std::string& version) const {
    const std::string out = env.path("launcher-" + version);
    const std::string command = "'" + nr::test::binDir() + "/nr-version' --restamp '" + nr::test::binDir() +
                                "/launcher' '" + out + "' " + version + " " + version;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return nr::test::readFile(out);
  }
  // A script that appends its tag to the file launcherRecord() reads, which shows which version
  // the launcher started.
  std::string mainProgram(const std::string& tag) const {
    return "#!/bin/sh\necho \"main " + tag + "\" >> '" + recordPath() + "'\nexit 0\n";
  }
  std::string makeFullPackage() {
    newLauncher = stampedLauncher(kNewVersion);
    const std::string v = kNewVersion;
    const std::string md5 = makePackage({{v + "/launcher.exe", newLauncher},
                                         {v + "/QLT.exe", mainProgram("new")},
                                         {v + "/data.bin", nr::test::randomBytes(2 << 20, 9)},
                                         {"uninstall.exe", "new uninstaller"}});
    // Signing changes the file, so the bytes to expect in the installation are the packed ones,
    // not those that were stamped.
    newLauncher = packed[v + "/launcher.exe"];
    return md5;
  }
  // Runs the installed launcher.exe: what the main program it started recorded.
  std::string launch() {
    // The record is appended to, and front() is returned below; without this removal a second
    // launch would report the line of the first.
    fs::remove(recordPath());
    const Exit e = wait(start({}, {}, root + "/launcher.exe"));
    EXPECT_TRUE(e.exited && e.code == 0) << "launcher.exe exit " << e.code;
    // launcher.exe may end before the program it started has written its line, so its exit alone
    // is not enough to read the record.
    if (!nr::test::waitUntil([&] { return !launcherRecord().empty(); }, kWaitMs)) return "nothing started";
    return launcherRecord().front();
  }
};

// Kills a silent update at the given stage, checks that the installation still starts, then runs
// the same update again without the kill and expects it to complete.
TEST_P(KillTest, AKilledUpdateLeavesALauncherThatStartsAndTheNextRunCompletesIt) {
  // Held as a std::string so that the comparisons below go by text and not by pointer.
  const std::string point = GetParam();
  const bool launcherReplaced = point == "launcher";
  const bool installTouched = point == "swap" || launcherReplaced;
  // What each stage leaves: "download" nothing, "unzip" and "unzipped" the staging folder, "swap"
  // the staging folder and a partly changed installation, "launcher" the new launcher.exe with the
  // staging folder already gone.
  const bool stagingLeft = point == "unzip" || point == "unzipped" || point == "swap";
  const std::string md5 = makeFullPackage();
  const std::string data = "--data=" + updateData(md5).dump();

  const Exit killed = run({data, "--silent"}, {{"NR_PROBE_KILL_AT", point}});
  // Not exited means ended by a signal. If the probe missed its stage, the update would finish
  // normally and the rest would prove nothing.
  ASSERT_FALSE(killed.exited) << "killed at " << point;
  // Compared with one of two complete files, so a half-written launcher fails at any stage.
  EXPECT_EQ(fileText("launcher.exe"), launcherReplaced ? newLauncher : oldLauncher);
  // Launched before the next run, while the installation is still as the kill left it.
  EXPECT_EQ(launch(), launcherReplaced ? "main new" : "main old");
  if (!installTouched) {
    EXPECT_EQ(fileText("uninstall.exe"), "old uninstaller") << "nothing is unpacked over the installation";
    EXPECT_FALSE(fs::exists(root + "/" + kNewVersion));
  }
  const std::string staging = root + "/.update-staging";
  EXPECT_EQ(fs::exists(staging), stagingLeft);

  const Exit next = run({data, "--silent"});
  ASSERT_TRUE(next.exited);
  EXPECT_EQ(next.code, 0);
  // Two truth values are compared, so the message must also be absent when there was nothing to
  // remove.
  EXPECT_EQ(logText().find("remove the staging folder of an earlier run") != std::string::npos, stagingLeft);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(fileText("launcher.exe"), newLauncher);
  // This file lies outside the version folder and existed before, so it shows that files at the
  // top level were replaced too.
  EXPECT_EQ(fileText("uninstall.exe"), packed["uninstall.exe"]);
  EXPECT_EQ(fileText(std::string(kNewVersion) + "/data.bin"), nr::test::randomBytes(2 << 20, 9));
  EXPECT_EQ(launch(), "main new");
  // No half-finished copy of the launcher may stay beside the real one.
  EXPECT_FALSE(fs::exists(root + "/launcher.exe.new"));
}

// The stage doubles as the test's name suffix, which may hold only letters, digits and
// underscores. A new stage also needs its place in the three conditions at the top of the test.
INSTANTIATE_TEST_SUITE_P(AtEachStage, KillTest,
                         ::testing::Values("download", "unzip", "unzipped", "swap", "launcher"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace updatertest
