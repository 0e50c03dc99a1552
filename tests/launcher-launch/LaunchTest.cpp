// Starting a game, stopping it and the play-status events, with copies of
// the helper game installed below the test's platform root.
#include "nrtest/QtText.h"
#include "ControllerFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "LogLines.h"
#include "NRQComm/LattixChunk.h"
#include "NRQComm/ProcessOperator.h"
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

namespace {

namespace fs = std::filesystem;
using launch_test::ControllerTest;
using nlohmann::json;

using nrtest::q;


// The lines the started games wrote: working folder, then the arguments.
std::vector<std::vector<std::string>> gameStarts(const std::string& trace) {
  std::vector<std::vector<std::string>> out;
  std::string text = nr::test::readFile(trace);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::vector<std::string> fields;
    const std::string line = text.substr(at, nl - at);
    size_t f = 0;
    for (size_t tab; (tab = line.find('\t', f)) != std::string::npos; f = tab + 1) fields.push_back(line.substr(f, tab - f));
    fields.push_back(line.substr(f));
    out.push_back(fields);
  }
  return out;
}

TEST_F(ControllerTest, LaunchStartsTheGameInItsFolderAndTheTimerFollowsIt) {
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("LaunchedGame");
  const std::string folder = gameFolder("tz7m");
  launch_test::installGame(folder, exe);
  const std::string idle = imageName("IdleGame");  // never runs
  knownGames({{"tz7m", exe}, {"idle", idle}, {"noexe", ""}});
  game("tz7m")->SetInstallPath(q(folder));
  recordEvents();

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"tz7m"})"),
            R"({"errorCode":"20000-0-0","gameSlug":"tz7m","result":"success"})");
  // The status before the start, indented.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "updateGamePlayStatus");
  EXPECT_EQ(got[0].payload, indentedPlayStatus("tz7m", "stopped"));
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }, 10000));
  EXPECT_EQ(gameStarts(trace)[0], std::vector<std::string>{fs::canonical(folder).string()}) << "no arguments";
  EXPECT_FALSE(game("tz7m")->GetGameInstallRecord().playStatus.lastPlayTime.empty());
  const auto starts = events("qlt_start_game_start");
  const auto ends = events("qlt_start_game_end");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["result"], "success");
  EXPECT_EQ(ends[0]["fail_code"], "");

  // Every tick tells each listed game with an executable name, in the
  // list's (key) order, changed or not.
  got.clear();
  controller().GetPlayStatusTimer()->setInterval(20);
  controller().GetPlayStatusTimer()->start();
  ASSERT_TRUE(nr::test::waitUntil([&] { return playStatuses().size() >= 6; }, 10000));
  controller().GetPlayStatusTimer()->stop();
  const std::vector<std::string> ticks = playStatuses();
  for (size_t i = 0; i + 1 < ticks.size(); i += 2) {
    EXPECT_EQ(ticks[i], "idle:stopped");
    EXPECT_EQ(ticks[i + 1], "tz7m:running");
  }
  EXPECT_EQ(controller().getProviderData()["running_game"], json::array({"tz7m"}));

  // Stopping ends the game that runs from its folder, not a program of the
  // same name elsewhere; the answer comes once the game has ended.
  auto beside = launch_test::startGame(launch_test::installGame(gameFolder("other"), exe));
  got.clear();
  controller().StopGame(R"({"gameSlug":"tz7m"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, indentedPlayStatus("tz7m", "stopped"));
  EXPECT_EQ(ProcessOperator::GetProcessId(q(exe)), QList<int>{int(beside->processId())});
  EXPECT_EQ(beside->state(), QProcess::Running);
  // That program is not the game: neither a check nor a tick counts it.
  controller().NotifyGamePlayStatus("tz7m");
  EXPECT_EQ(got.back().payload, indentedPlayStatus("tz7m", "stopped"));
  got.clear();
  controller().CheckGamesPlayStatus();
  EXPECT_EQ(playStatuses(), (std::vector<std::string>{"idle:stopped", "tz7m:stopped"}));
  EXPECT_EQ(controller().getProviderData()["running_game"], json::array());

  // Nothing for a game without an executable name or without an id.
  got.clear();
  controller().StopGame(R"({"gameSlug":"noexe"})");
  controller().StopGame(R"({"gameSlug":""})");
  controller().NotifyGamePlayStatus("noexe");
  EXPECT_TRUE(got.empty());
  unsetenv("NR_GAME_TRACE");
}

// "bin/Game.exe": the game runs from a sub-folder of its install folder,
// and every check finds it there.
TEST_F(ControllerTest, AGameInASubFolderIsSeenStoppedAndBlocksItsUninstall) {
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("SubFolderGame");
  const std::string folder = gameFolder("sub");
  launch_test::installGame(folder + "/bin", exe);
  knownGames({{"sub", "bin/" + exe}});
  game("sub")->SetInstallPath(q(folder));
  recordEvents();

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"sub"})"),
            R"({"errorCode":"20000-0-0","gameSlug":"sub","result":"success"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }));
  ASSERT_TRUE(nr::test::waitUntil([&] { return ProcessOperator::CheckProcessStatus(q(exe)) == 1; }));
  got.clear();
  controller().CheckGamesPlayStatus();
  EXPECT_EQ(playStatuses(), std::vector<std::string>{"sub:running"});
  EXPECT_EQ(controller().UninstallGame(R"({"gameSlug":"sub"})"),
            R"({"errorCode":"20101-0-0","gameSlug":"sub","result":"running"})");
  EXPECT_TRUE(fs::exists(folder + "/bin/" + exe));

  got.clear();
  controller().StopGame(R"({"gameSlug":"sub"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !got.empty(); }));
  EXPECT_EQ(playStatuses(), std::vector<std::string>{"sub:stopped"});
  EXPECT_EQ(ProcessOperator::CheckProcessStatus(q(exe)), 0);
  unsetenv("NR_GAME_TRACE");
}

// A game that cannot be ended (taskkill ends nothing outside the platform
// root): neither StopGame nor UninstallGame holds the host's thread for the
// seconds a kill may wait; the answer says it still runs.
TEST_F(ControllerTest, AKillThatIsRefusedNeverHoldsTheHostsThread) {
  configure();
  const std::string exe = imageName("UnkillableGame");
  const std::string folder = env.makeDir("elsewhere/Unkillable");
  auto running = launch_test::startGame(launch_test::installGame(folder, exe));
  knownGames({{"hard", exe}});
  game("hard")->SetInstallPath(q(folder));
  recordEvents();

  QElapsedTimer clock;
  clock.start();
  controller().StopGame(R"({"gameSlug":"hard"})");
  // A hang guard, far below the five seconds a kill waits for the exit.
  EXPECT_LT(clock.elapsed(), 3000);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !got.empty(); }));
  EXPECT_EQ(playStatuses(), std::vector<std::string>{"hard:running"});

  clock.restart();
  EXPECT_EQ(controller().UninstallGame(R"({"gameSlug":"hard","killProcess":true})"),
            R"({"errorCode":"20101-0-0","gameSlug":"hard","result":"running"})");
  EXPECT_LT(clock.elapsed(), 5000) << "three kills of five seconds each before";
  EXPECT_EQ(running->state(), QProcess::Running);
  EXPECT_TRUE(fs::exists(folder + "/" + exe));
  running->kill();
  running->waitForFinished(10000);
}

// A game whose program came without an execute bit (as the download
// engines write files) still starts.
TEST_F(ControllerTest, LaunchStartsAProgramThatLacksItsExecuteBit) {
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("PlainFileGame");
  const std::string folder = gameFolder("plain");
  const std::string path = launch_test::installGame(folder, exe);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  knownGames({{"plain", exe}});
  game("plain")->SetInstallPath(q(folder));

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"plain"})"),
            R"({"errorCode":"20000-0-0","gameSlug":"plain","result":"success"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }, 10000));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(launch_test::endGames(q(exe)));
  unsetenv("NR_GAME_TRACE");
}

TEST_F(ControllerTest, LaunchRefusesWhatIsNotTheGamesOwnExecutable) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string folder = gameFolder("g");
  // A real program beside the install folder, reachable only by leaving it.
  const std::string outside = launch_test::installGame(gameFolder("outside"), imageName("Outside"));
  // A link inside the folder to that program (without its execute bit),
  // and a folder inside that is a link out.
  const std::string linkName = imageName("LinkOut");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(outside, gameFolder("linked") + "/" + linkName);
  fs::create_directory_symlink(gameFolder("outside"), gameFolder("linkdir") + "/bin");
  knownGames({{"missing", "Missing.exe"},
              {"climbs", "../outside/" + fs::path(outside).filename().string()},
              {"absolute", outside},
              {"linked", linkName},
              {"linkdir", "bin/" + fs::path(outside).filename().string()},
              {"noinstall", imageName("NoInstall")}});
  // Each game in a folder of its own ("missing" in the one above).
  ASSERT_TRUE(game("missing")->SetInstallPath(q(folder)));
  for (const char* slug : {"climbs", "absolute", "linked", "linkdir"})
    ASSERT_TRUE(game(slug)->SetInstallPath(q(gameFolder(slug)))) << slug;
  recordEvents();

  for (const char* arg : {"{}", "not json", R"({"gameSlug":""})", R"({"gameSlug":null})"}) {
    EXPECT_EQ(controller().LaunchGame(arg), R"({"errorCode":"20001-0-0","gameSlug":"","result":"fail"})") << arg;
  }
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(events().empty()) << "no telemetry without a game id";

  for (const char* slug : {"missing", "climbs", "absolute", "linked", "linkdir", "noinstall"}) {
    got.clear();
    EXPECT_EQ(controller().LaunchGame(("{\"gameSlug\":\"" + std::string(slug) + "\"}").c_str()),
              "{\"errorCode\":\"20003-0-0\",\"gameSlug\":\"" + std::string(slug) + "\",\"result\":\"fail\"}");
    EXPECT_EQ(playStatuses(), std::vector<std::string>{std::string(slug) + ":stopped"}) << slug;
  }
  nr::test::spinFor(200);
  EXPECT_TRUE(gameStarts(trace).empty()) << "nothing started";
  EXPECT_EQ(fs::status(outside).permissions() & fs::perms::owner_exec, fs::perms::none) << "nor made executable";
  const auto ends = events("qlt_start_game_end");
  ASSERT_EQ(ends.size(), 6u);
  EXPECT_EQ(ends[0]["result"], "fail");
  EXPECT_EQ(ends[0]["fail_code"], "20003-0-0");
  EXPECT_EQ(events("qlt_start_game_start").size(), 6u);
  EXPECT_EQ(log.closeAndFind({"[error]", "start game failed, exe is not exist, path:" + folder + "/Missing.exe"}).size(),
            1u);
  unsetenv("NR_GAME_TRACE");
}

TEST_F(ControllerTest, StoreEditionHandsOverTheLauncherArgumentsAndQuits) {
  configure("http://127.0.0.1:9/upload", "http://127.0.0.1:9/h5log", {{"Channel", "1"}, {"SubChannel", "3"}},
            {{"Epic", {{"EnablePay", true}}}});
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("StoreGame");
  const std::string folder = gameFolder("store");
  launch_test::installGame(folder, exe);
  knownGames({{"store", exe}});
  game("store")->SetInstallPath(q(folder));

  std::string result;
  QTimer::singleShot(0, [&] { result = controller().LaunchGame(R"({"gameSlug":"store"})"); });
  QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QCoreApplication::exec(), 0) << "the host quits";
  EXPECT_EQ(result, R"({"errorCode":"20000-0-0","gameSlug":"store","result":"success"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }, 10000));
  std::vector<std::string> expected{fs::canonical(folder).string()};
  for (const QString& a : QCoreApplication::arguments()) expected.push_back(a.toStdString());
  EXPECT_EQ(gameStarts(trace)[0], expected);
  unsetenv("NR_GAME_TRACE");
}

}  // namespace

namespace {

// The game's chunk update holds at its first chunk: a start of the game then
// is refused with a code of its own and starts nothing; once the update has
// ended the game starts.
TEST_F(ControllerTest, NoStartOfAGameWhileAJobWritesItsFiles) {
  nr::test::HttpTestServer server;
  ASSERT_TRUE(server.start());
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("UpdatedGame");
  const std::string folder = gameFolder("up");
  launch_test::installGame(folder, exe);
  launch_test::installGame(env.makeDir("v2"), exe);
  env.writeFile("v2/data.pak", nr::test::randomBytes(600 << 10, 2));
  std::string err;
  ASSERT_TRUE(lattix::buildContentTree(nr::test::chunkContent(env.path("v2"), env.makeDir("cdn"), "main", "pw", "2.0.0"), &err))
      << err;
  server.serveFolder("/cdn/", env.path("cdn"));
  knownGames({{"up", exe}});
  ASSERT_TRUE(game("up")->SetInstallPath(nrtest::q(folder), true));
  controller();  // its start sets the engine up; the test's server goes over that
  nr::test::trustPlainHttp(server);
  ASSERT_TRUE(LattixExporter::Instance()->Init(
      "", QString::fromStdString(R"({"server": ")" + server.baseUrl() + R"(/cdn", "retries": 0, "parallel": 1})"), 0,
      0));
  DataCenterGameInfo info;
  info.chunkPackageId = "pkg1";
  info.chunkBranch = "main";
  info.chunkPassword = "pw";
  game("up")->SetGameInfo(info);
  game("up")->SetLattixMode("chunk");

  nr::test::FirstChunkHold hold;
  std::vector<std::string> statuses;
  controller().SetLauncherCallback([&](const char* event, const char* payload) {
    if (std::string(event) == "updateDownloadStatus") statuses.push_back(json::parse(payload)["status"]);
  });
  controller().StartDownload(json({{"gameSlug", "up"}, {"path", folder}}).dump().c_str());
  ASSERT_TRUE(nr::test::waitUntil([&] { return hold.held(); }, 30000));

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"up"})"),
            R"({"errorCode":"20004-0-0","gameSlug":"up","result":"fail"})");
  hold.release();
  const auto has = [&](const char* status) { return std::find(statuses.begin(), statuses.end(), status) != statuses.end(); };
  ASSERT_TRUE(nr::test::waitUntil([&] { return has("success") || has("failed"); }, 60000));
  EXPECT_TRUE(has("success"));
  EXPECT_TRUE(gameStarts(trace).empty()) << "nothing started under the update";
  const auto ends = events("qlt_start_game_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["fail_code"], "20004-0-0");

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"up"})"),
            R"({"errorCode":"20000-0-0","gameSlug":"up","result":"success"})");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }, 10000));
  EXPECT_TRUE(launch_test::endGames(nrtest::q(exe)));
  unsetenv("NR_GAME_TRACE");
}

// A start the system refuses (here an interpreter that is not there) is a
// failure the host hears, with the system's reason in the log.
TEST_F(ControllerTest, AStartTheSystemRefusesAnswersFailure) {
  nr::test::LogLines log(env.makeDir("logs"));
  configure();
  const std::string folder = gameFolder("broken");
  const std::string exe = imageName("Broken");
  env.writeFile("platform/Program Files/Games/broken/" + exe, "#!/nonexistent/interpreter\n");
  fs::permissions(folder + "/" + exe, fs::perms::owner_all);
  knownGames({{"broken", exe}});
  ASSERT_TRUE(game("broken")->SetInstallPath(q(folder)));
  recordEvents();
  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"broken"})"),
            R"({"errorCode":"20005-0-0","gameSlug":"broken","result":"fail"})");
  const auto ends = events("qlt_start_game_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["fail_code"], "20005-0-0");
  EXPECT_EQ(log.closeAndFind({"[error]", "start game failed:", "error 2: The system cannot find the file specified."}).size(),
            1u);
}

// A package switch a kill cut off in the game's folder is ended before the
// game starts, and the version recorded is then the files'; while a job of
// another process still switches there, the start is refused.
TEST_F(ControllerTest, ALaunchEndsACutOffSwitchOfTheGameFirst) {
  configure();
  const std::string trace = env.path("starts.txt");
  setenv("NR_GAME_TRACE", trace.c_str(), 1);
  const std::string exe = imageName("SwitchedGame");
  const std::string folder = gameFolder("sw");
  launch_test::installGame(folder, exe);
  env.writeFile("platform/Program Files/Games/sw/data.pak", "data of 1.0.0");
  knownGames({{"sw", exe}});
  ASSERT_TRUE(game("sw")->SetInstallPath(q(folder)));
  game("sw")->GetConfigIni()->SetDir(q(folder));
  ASSERT_TRUE(game("sw")->GetConfigIni()->SetGameVersion("1.0.0"));

  std::shared_ptr<OwnFolder> other = launch_test::CutOffSwitch(folder, "data.pak", "data of 2.0.0", "move", true);
  ASSERT_TRUE(other);
  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"sw"})"),
            R"({"errorCode":"20006-0-0","gameSlug":"sw","result":"fail"})");
  other->Abandon();  // that job is killed in its switch
  other.reset();

  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"sw"})"),
            R"({"errorCode":"20000-0-0","gameSlug":"sw","result":"success"})");
  EXPECT_EQ(nr::test::readFile(folder + "/data.pak"), "data of 2.0.0");
  EXPECT_EQ(game("sw")->GetConfigIni()->GetGameVersion(), "2.0.0");
  ASSERT_TRUE(nr::test::waitUntil([&] { return !gameStarts(trace).empty(); }, 10000));
  EXPECT_TRUE(launch_test::endGames(nrtest::q(exe)));

  // The chunk engine's switch cut off in the folder: its next task ends it;
  // until then the game does not start.
  env.writeFile("platform/Program Files/Games/sw/chunk/lattix-job.json",
                R"({"format":"lattix-job","version":2,"switch":{"moves":[]}})");
  EXPECT_EQ(controller().LaunchGame(R"({"gameSlug":"sw"})"),
            R"({"errorCode":"20006-0-0","gameSlug":"sw","result":"fail"})");
  unsetenv("NR_GAME_TRACE");
}

}  // namespace
