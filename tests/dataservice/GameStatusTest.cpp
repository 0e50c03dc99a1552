// The local game status the host receives: its words and JSON, holding it
// back while a pre-download stops, the status queries, the install
// information with the chunk query answers, and the install job parameters.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include <regex>

#include "../datacenter/StatusFixture.h"
#include "DataCenter/GlobalDataCenter.h"
#include "DataServiceFixture.h"
#include "LogLines.h"

namespace ds_test {
namespace {

using dc_test::GameMaker;
using dc_test::GameSpec;



// Each test calls start() and then makes games with real folders, stored records and package data.
// Statuses are asked for through the service, and both the parsed and the raw texts it emits are
// kept for comparison.
class GameStatus : public ServiceTest {
 protected:
  // Has to be the first use of the slug in a test, because the stored record is loaded when the
  // data center is created. With online set to false the game reports "waiting" whatever its files
  // say.
  DataCenter* Game(const std::string& slug, const GameSpec& spec, bool online = true) {
    DataCenter* dc = GameMaker(env).Make(slug, spec);
    dc->SetOnlineInfoReady(online);
    return dc;
  }
  // The free space of the disk varies: it reads as "N".
  static std::string Fixed(const std::string& text) {
    // Both separators are matched because the host gets compact as well as indented JSON; $1 puts
    // back the one that was found.
    return std::regex_replace(text, std::regex(R"re("availableSpace"(: |:)"\d+")re"), R"re("availableSpace"$1"N")re");
  }
  // The folder Make() stores as the persistent install path, and so the path expected in payloads.
  std::string Dir(const std::string& slug) const { return GameMaker(env).GameDir(slug); }

  // Texts of updateLocalGameStatus, in order.
  std::vector<std::string> sent;
  // Raw texts of updateCheckGameUpdateInfo; the base fixture notes just the game of these in the
  // trace.
  std::vector<std::string> checks;
  // Call it after start(), which sets service; until then the pointer is null. It adds to the
  // fixture's own connections, so statuses and trace are filled as well.
  void listen() {
    QObject::connect(service, &DataService::updateLocalGameStatus, [this](const std::string& s) { sent.push_back(s); });
    QObject::connect(service, &DataService::updateCheckGameUpdateInfo, [this](const std::string& s) { checks.push_back(s); });
  }
};

// The other GameSpec defaults stay: Game.exe exists and the package data offers 1.2.0. So "1.1.0"
// needs an update, "1.2.0" is ready, and "" leaves the version out of config.ini.
GameSpec Installed(const std::string& version) {
  GameSpec s;
  s.localVersion = version;
  return s;
}

TEST_F(GameStatus, EveryStatusWordInTheSentPayload) {
  start();
  // Differs from notObtained below in the downloading flag alone: without Game.exe, a recorded
  // download gives "need_install" and no download gives "need_get_game".
  GameSpec installing;
  installing.downloading = true;
  installing.exe = false;
  GameSpec notObtained;
  notObtained.exe = false;
  // A chunk-mode game without package data, so its newest version comes from the chunk record. It
  // also needs the link flag in the record and a "chunk" folder in the game's directory.
  GameSpec v2 = Installed("1.1.0");
  v2.lattixMode = "chunk";
  v2.latest.clear();
  v2.chunkLatest = "1.2.0";
  v2.extra = {{"isV2Linked", true}};
  env.makeDir("games/v2/chunk");
  struct Case {
    const char* game;
    GameSpec spec;
    bool online;
    const char* status;
  };
  // "update" and "wait" share one spec and differ only in the online flag, which shows that
  // missing online information outranks a known update.
  const Case cases[] = {
      {"install", installing, true, "need_install"}, {"update", Installed("1.1.0"), true, "need_update"},
      {"ready", Installed("1.2.0"), true, "ready"},  {"get", notObtained, true, "need_get_game"},
      {"v2", v2, true, "need_v2_continue"},          {"wait", Installed("1.1.0"), false, "waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    Game(c.game, c.spec, c.online);
    // Statuses pile up over the loop, so each case checks that its call added exactly one.
    const size_t before = statuses.size();
    service->notifyLocalGameStatus(c.game, "");
    ASSERT_EQ(statuses.size(), before + 1);
    EXPECT_EQ(statuses.back()["status"], c.status);
    EXPECT_EQ(statuses.back()["gameSlug"], c.game);
  }
}

TEST_F(GameStatus, GoldenPayloadsOfTheThreeHostEvents) {
  start();
  listen();
  DataCenter* a = Game("a", Installed("1.1.0"));  // needs the 1.1.0 -> 1.2.0 patch
  service->notifyLocalGameStatus("a", "8002-0-0");
  ASSERT_EQ(sent.size(), 1u);
  const std::string dir = Dir("a");
  // The sizes are those of the patch from 1.1.0: 100 for the game plus 1 for the en-us voice pack
  // is 101, and unpacked 200 plus 2 is 202. The voice file lists English only, so the ja-jp pack
  // adds nothing.
  EXPECT_EQ(Fixed(sent[0]),
            R"({"availableSpace":"N","errorCode":"8002-0-0","gameSlug":"a","hasCrashDirectory":false,)"
            R"("hasLogDirectory":false,"hasScreenshotDirectory":false,"installPath":")" + dir +
                R"(","installTime":"","lastPlayTime":"","needDownloadPlugin":false,"packageSize":"101",)"
                R"("preDownloadInfo":{"needPreDownload":false,"packageSize":"","preDownloadReady":false,"unzipSpace":"",)"
                R"("url":"","version":""},"status":"need_update","unzipSpace":"202","usedSpace":"","version":""})");

  service->notifyCheckGameUpdateStatus("a");
  ASSERT_EQ(checks.size(), 1u);
  const json check = json::parse(checks[0]);
  EXPECT_EQ(check["errorCode"], "") << "no error code in the update check";
  EXPECT_EQ(check["status"], "need_update");
  // The update check is sent as compact JSON, unlike the indented install information below.
  EXPECT_EQ(checks[0].find(' '), std::string::npos);

  // Package mode: before GetGameInstallInfo returns.
  service->GetGameInstallInfo("a");
  ASSERT_EQ(installInfos.size(), 1u);
  EXPECT_EQ(Fixed(installInfos[0]), "{\n    \"availableSpace\": \"N\",\n    \"gameSlug\": \"a\",\n    \"unzipSpace\": \"202\"\n}\n");
  // The install information was asked for an update and not a pre-download, and the data center
  // now holds that install type.
  EXPECT_EQ(a->GetInstallType(), DataCenter::kInstall);
}

TEST_F(GameStatus, StatusHeldBackWhilePreDownloadStops) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  listen();
  Game("a", Installed("1.1.0"));
  GameSpec pre = Installed("1.2.0");
  pre.preDownload = "1.3.0";
  Game("p", pre);

  link.stopPreDownloadResult = false;  // a pre-download runs and is told to stop
  // Two statuses are held back in a row, and the second replaces the first; there is room for one
  // per game.
  service->notifyLocalGameStatus("a", "1-0-0");
  service->notifyLocalGameStatus("a", "2-0-0");
  EXPECT_TRUE(sent.empty());
  // A ready game offering a pre-download goes out at once, no stop asked.
  trace.clear();
  service->notifyLocalGameStatus("p", "");
  // The link still answers false here, so p gets through because it offers a pre-download and not
  // because a stop succeeded.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0])["preDownloadInfo"]["needPreDownload"], true);
  // Without its status entries the trace is empty, so StopPreDownload was not called for p.
  EXPECT_EQ(without(trace, "status:"), std::vector<std::string>{});

  service->NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded("a");
  // The second call finds nothing held back and sends nothing: the count of two is p's status and
  // one of a's.
  service->NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded("a");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1])["errorCode"], "2-0-0") << "only the later hold-back";

  // Held back, then a newer status goes out directly: the old one is dropped.
  service->notifyLocalGameStatus("a", "3-0-0");
  // Nothing is left to wait for from here on, so 4-0-0 goes out directly and must also clear the
  // held 3-0-0. Otherwise the next call would send the older error after the newer one.
  link.stopPreDownloadResult = true;
  service->notifyLocalGameStatus("a", "4-0-0");
  service->NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded("a");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[2])["errorCode"], "4-0-0");

  const auto lines = log.close();
  // Three for 1-0-0, 2-0-0 and 3-0-0; the status that went out directly does not log a hold-back.
  EXPECT_EQ(count(lines, " [local game info]  [a]  if not ready, try to stop pre download, curr status: need_update"), 3u);
  EXPECT_EQ(count(lines, " [a]  notify cached game status because of pre download not stop, local info: {"), 1u);
}

TEST_F(GameStatus, ReadyGameHeldBackLogsAtInfo) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  listen();
  // Ready and without a pre-download on offer, so a pre-download that still runs has lost its
  // purpose. The status waits for it to stop, as with a game that is not ready, but the log text
  // differs.
  Game("r", Installed("1.2.0"));
  link.stopPreDownloadResult = false;
  service->notifyLocalGameStatus("r", "");
  EXPECT_TRUE(sent.empty());
  const auto lines = log.close();
  const std::string text =
      " [local game info]  [r]  if pre download resource not exist and have pre download task, try to stop pre download, "
      "curr status: ready";
  EXPECT_EQ(count(lines, text), 1u);
  // The level stands elsewhere in the same line, so the line is looked up again; the count above
  // makes sure there is one to check.
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) {
      EXPECT_NE(l.find("[info]"), std::string::npos);
    }
  }
}

TEST_F(GameStatus, PluginStateChangeResendsTheLastStatus) {
  start();
  listen();
  DataCenter* r = Game("r", Installed("1.2.0"));
  service->notifyLocalGameStatus("r", "");
  ASSERT_EQ(sent.size(), 1u);
  // No status is asked for here; the change of the plugin state alone makes the service send
  // again.
  r->NotifyPluginUpdateIfNeeded(true);
  ASSERT_EQ(sent.size(), 2u);
  json resent = json::parse(sent[1]);
  EXPECT_EQ(resent["needDownloadPlugin"], true);
  // Putting the one changed field back lets the whole payload be compared, so a difference
  // anywhere else would show.
  resent["needDownloadPlugin"] = false;
  EXPECT_EQ(resent, json::parse(sent[0])) << "the last built status, not a new one";
  // The state is already true, so repeating it sends nothing.
  r->NotifyPluginUpdateIfNeeded(true);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(GameStatus, StatusQueries) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  // With no games known and no slug given, both a request without the key and unreadable text give
  // an empty string, not an empty array.
  EXPECT_EQ(service->GetLocalGameInfo("{}"), "");
  EXPECT_EQ(service->GetLocalGameInfo("not json"), "");
  EXPECT_EQ(service->GetNativeInstalledGameSlug(), "[]");

  // The downloading flag is what separates a and c from b below; all three have the same version
  // and files.
  GameSpec mine = Installed("1.2.0");
  mine.downloading = true;
  Game("a", mine);
  Game("b", Installed("1.2.0"));
  Game("c", mine);
  knownGames();
  // b is left out although its Game.exe and version are there, so a complete folder alone does not
  // put a game on this list.
  EXPECT_EQ(service->GetNativeInstalledGameSlug(), "[\n    \"a\",\n    \"c\"\n]\n");

  // All known games, in key order; the refresh starts from the main loop.
  const json all = json::parse(service->GetLocalGameInfo(R"({"other":1})").toStdString());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["gameSlug"], "a");
  EXPECT_EQ(all[2]["gameSlug"], "c");
  EXPECT_EQ(all[1]["status"], "ready");
  // The answer above came from local data; the online refresh is merely posted and starts here.
  runPostedTasks();
  EXPECT_TRUE(service->IsRequesting());
  // Ends that cycle, so that IsRequesting() below tells whether the query for "new" started
  // another one.
  finishAll({"a", "b", "c"}, 0);

  // An unknown game becomes known (without a game id: nothing is requested).
  const json one = json::parse(service->GetLocalGameInfo(R"({"gameSlug":"new"})").toStdString());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["gameSlug"], "new");
  EXPECT_EQ(service->GetGameSlugList(), (QStringList{"a", "b", "c", "new"}));
  runPostedTasks();
  EXPECT_FALSE(service->IsRequesting());

  // b was "ready" a moment ago. This query reports "waiting" regardless, yet fills in the local
  // fields such as the install path.
  const json waiting = json::parse(service->GetWaitingLocalGameInfo(R"({"gameSlug":"b"})").toStdString());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["status"], "waiting");
  EXPECT_EQ(waiting[0]["installPath"], Dir("b"));
  EXPECT_EQ(json::parse(service->GetWaitingLocalGameInfo("{}").toStdString()).size(), 4u);

  // The map replaces the known games and does not add to them: c, which is still downloading,
  // disappears from the list.
  service->SetGameIdsMap(R"({"games":[{"gameSlug":"a","gameId":"11"},{"gameSlug":"b","gameId":"22"}]})");
  EXPECT_EQ(service->GetNativeInstalledGameSlug(), "[\n    \"a\"\n]\n");
  service->SetGameIdsMap(R"({"games":[{"gameSlug":"b","gameId":"22"}]})");
  // An empty list has two forms: "[]" while no game is known, and this indented one when games are
  // known but none qualifies.
  EXPECT_EQ(service->GetNativeInstalledGameSlug(), "[\n]\n");
  const auto lines = log.close();
  // From the two queries at the start, "{}" and the unreadable text.
  EXPECT_EQ(count(lines, " [local game info]  no valid gameslug"), 2u);
  EXPECT_EQ(count(lines, " [local game info] fetch all [a,b,c] game info"), 1u);
  EXPECT_EQ(count(lines, " [local game info] fetch  [new] game info, req param: {\"gameSlug\":\"new\"}"), 1u);
}

TEST_F(GameStatus, TokenErrorTexts) {
  // The code before the first dash has to match as a whole: "10001" alone is enough, while
  // "100010-0-0" is refused although it begins with the same digits.
  for (const char* yes : {"10001-403-0", "10002-100-0", "10001"}) EXPECT_TRUE(DataService::IsTokenError(yes)) << yes;
  for (const char* no : {"-1-0-0", "9001-0-0", "", "x-1-2", "100010-0-0"}) EXPECT_FALSE(DataService::IsTokenError(no)) << no;
}

TEST_F(GameStatus, ChunkSizeAnswersCarryTheInstallInformation) {
  start();
  GameSpec chunk = Installed("");
  chunk.lattixMode = "chunk";
  chunk.latest.clear();
  chunk.chunkLatest = "1.2.0";
  DataCenter* a = Game("a", chunk);
  // Written straight into the data center in place of a size query. The second number is the
  // unpacked size that unzipSpace must show below.
  a->GetChunkSize() = {524289000, 524291000, 0, true};
  trace.clear();
  service->GetGameInstallInfo("a");
  EXPECT_EQ(trace, std::vector<std::string>{"size:a"}) << "chunk mode: nothing until the size query ends";
  // The fake link records the query but does not answer it, so the test plays the chunk engine's
  // part.
  service->onUpdateChunkSizeStatus("a", "", true);
  // A status for a game that is not ready may first ask for a pre-download stop; those entries are
  // filtered out to leave the order of the notifications.
  EXPECT_EQ(without(trace, "stoppre:"), (std::vector<std::string>{"size:a", "installinfo:a", "status:a", "check:a"}));
  EXPECT_EQ(json::parse(installInfos.back())["unzipSpace"], "524291000");

  struct Case {
    const char* name;
    std::function<void()> answer;
    std::vector<std::string> then;
  };
  // Package mode: chunk answers naming p must have no effect, which two rows below check.
  DataCenter* p = Game("p", Installed("1.1.0"));  // package mode
  // The rows run in this order on the same game. "version ready" changes a's state and therefore
  // comes last, after the failure has been tested.
  const Case cases[] = {
      {"size, no notify", [&] { service->onUpdateChunkSizeStatus("a", "", false); }, {}},
      {"size, package mode", [&] { service->onUpdateChunkSizeStatus("p", "", true); }, {}},
      {"pre-download size", [&] { service->onUpdateChunkPreDownloadSizeStatus("a", "5-0-0", true); }, {"status:a"}},
      {"pre-download size, package mode", [&] { service->onUpdateChunkPreDownloadSizeStatus("p", "", true); }, {}},
      {"version failed", [&] { service->onUpdateChunkVersionStatus("a", "9003-0-0"); }, {"status:a"}},
      // One "checkGameUpdate" per check: the size answer sends it.
      {"version ready", [&] { a->SetChunkVersionReady(true); service->onUpdateChunkVersionStatus("a", ""); },
       {"size:a"}},
  };
  (void)p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    c.answer();
    EXPECT_EQ(without(trace, "stoppre:"), c.then);
  }
  // The last status is that of the "version failed" row, since the row after it starts a size
  // query and sends no status.
  EXPECT_EQ(statuses.back()["errorCode"], "9003-0-0");
}

TEST_F(GameStatus, ChunkTokenErrorsInBetaLogin) {
  start("http://127.0.0.1:9", {{"EnableBetaLogin", true}});
  GameSpec chunk = Installed("");
  chunk.lattixMode = "chunk";
  chunk.latest.clear();
  chunk.chunkLatest = "1.2.0";
  DataCenter* a = Game("a", chunk);
  // The version is marked ready, so it is the token error alone that keeps the size query and the
  // update check from following.
  a->SetChunkVersionReady(true);
  service->onUpdateChunkVersionStatus("a", "10002-100-0");
  EXPECT_EQ(without(trace, "stoppre:"), std::vector<std::string>{"status:a"}) << "no update check";
  EXPECT_EQ(GlobalDataCenter::instance()->tokenErrorCode, "10002-100-0");
  EXPECT_EQ(statuses.back()["errorCode"], "10002-100-0");
  // Later statuses carry the stored token error.
  service->notifyLocalGameStatus("a", "");
  // The call passed no error; the code comes from the global data center, where the chunk answer
  // left it.
  EXPECT_EQ(statuses.back()["errorCode"], "10002-100-0");
  trace.clear();
  // The last argument asks for no notification, and without an error that sends nothing. A token
  // error goes to the host anyway.
  service->onUpdateChunkSizeStatus("a", "10001-403-0", false);
  EXPECT_EQ(without(trace, "stoppre:"), std::vector<std::string>{"status:a"});
  // Once the stored code is cleared, an empty error stays empty in later statuses.
  GlobalDataCenter::instance()->tokenErrorCode.clear();
  service->notifyLocalGameStatus("a", "");
  EXPECT_EQ(statuses.back()["errorCode"], "");
}

TEST_F(GameStatus, InstallJobParameters) {
  start();
  // Installed 1.1.0, offered 1.2.0 and pre-download 1.3.0: three distinct versions, so a parameter
  // taken from the wrong one shows.
  GameSpec update = Installed("1.1.0");
  update.preDownload = "1.3.0";
  DataCenter* u = Game("u", update);
  const QString latest = "1.2.0";
  struct Case {
    const char* name;
    bool chunk, preDownload, repair, plugin;
    int packageType, type;
  };
  // A pre-download has type 4, with package type 4 for chunks and 3 for files; a normal download
  // has type 1 with 2 or 1. A plugin keeps package type 1 even with the chunk flag set.
  const Case cases[] = {
      {"download chunk", true, false, false, false, 2, 1},   {"download file", false, false, false, false, 1, 1},
      {"pre chunk", true, true, false, false, 4, 4},         {"pre file", false, true, false, false, 3, 4},
      {"repair chunk", true, false, true, false, 2, 1},  // the chunk engine's repair pass      {"repair file", false, false, true, false, 1, 1},
      {"plugin chunk", true, false, false, true, 1, 1},      {"plugin file", false, false, false, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadConfigModel r;
    r.gameSlug = "u";
    r.isChunkMode = c.chunk;
    r.isPreDownload = c.preDownload;
    r.isRepair = c.repair;
    r.isPlugin = c.plugin;
    r.createShortcut = true;
    r.gameShortcutName = "U";
    r.isInterrupted = true;
    const InstallPkgParams p = service->BuildInstallPkgParams(r);
    EXPECT_EQ(p.packageType, c.packageType);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.gameSlug, "u");
    EXPECT_EQ(p.isPreDownload, c.preDownload);
    EXPECT_TRUE(p.createShortcut);
    EXPECT_EQ(p.gameShortcutName, "U");
    EXPECT_TRUE(p.isInterrupted);
    // The download mode comes out as "file" in the chunk rows too, so it must not be used to tell
    // the modes apart.
    EXPECT_EQ(p.downloadMode, "file");
    EXPECT_EQ(p.latestVersion, latest);
    EXPECT_EQ(p.preDownloadVersion, "1.3.0");
    EXPECT_EQ(p.downloader, "lattix");
    // The request names no path, so the one in the game's record is used; the plain request
    // further down names its own.
    EXPECT_EQ(p.installPath.toStdString(), Dir("u"));
    if (c.preDownload) {
      // Building the parameters also sets the install type in the data center, so the call is not
      // a pure query.
      EXPECT_EQ(u->GetInstallType(), DataCenter::kPreDownload);
      // Fatal on purpose, because first() must not be called on an empty list.
      ASSERT_FALSE(p.packages.pkgList.isEmpty());
      // Both package data entries hold a patch from 1.1.0, the installed version, so the patch is
      // chosen over the full game_1.3.0.zip.
      EXPECT_EQ(p.packages.pkgList.first().url, "https://cdn/u/game_patch_1.3.0.zip");
    } else if (!c.repair && !c.plugin) {
      ASSERT_FALSE(p.packages.pkgList.isEmpty());
      EXPECT_EQ(p.packages.pkgList.first().url, "https://cdn/u/game_patch_1.2.0.zip");
    }
  }

  // A game that only offers a pre-download: a plain request stays a download.
  GameSpec ready = Installed("1.2.0");
  ready.preDownload = "1.3.0";
  Game("r", ready);
  DownloadConfigModel plain;
  plain.gameSlug = "r";
  // A path in the request wins over the install path of the record.
  plain.path = "/elsewhere";
  const InstallPkgParams p = service->BuildInstallPkgParams(plain);
  EXPECT_EQ(p.type, InstallPkgParams::kInstall);
  EXPECT_EQ(p.packageType, InstallPkgParams::kPackageManager);
  EXPECT_EQ(p.installPath, "/elsewhere");
  EXPECT_FALSE(p.isPreDownload);
}

TEST_F(GameStatus, PreDownloadVersionOnlyWhenNewer) {
  start();
  GameSpec none = Installed("1.2.0");
  // The installed version equals the offered one, and equal does not count as newer.
  GameSpec older = Installed("1.3.0");
  older.preDownload = "1.3.0";
  GameSpec chunk = Installed("1.2.0");
  chunk.lattixMode = "chunk";
  // Merged into the stored record: in chunk mode the offered version comes from there, and 1.2.0
  // against an installed 1.2.0 is again not newer.
  chunk.extra = {{"predownloadChunkGameVersionModel", {{"latestVersion", "1.2.0"}}}};
  // A copy, so the chunk mode and the installed version stay; only the offered version is
  // replaced, by one that is newer.
  GameSpec chunkNewer = chunk;
  chunkNewer.extra = {{"predownloadChunkGameVersionModel", {{"latestVersion", "1.4.0"}}}};
  EXPECT_EQ(Game("none", none)->GetPreDownloadVersion(), "");
  EXPECT_EQ(Game("older", older)->GetPreDownloadVersion(), "");
  EXPECT_EQ(Game("chunk", chunk)->GetPreDownloadVersion(), "");
  EXPECT_EQ(Game("chunk-newer", chunkNewer)->GetPreDownloadVersion(), "1.4.0");
}

}  // namespace
}  // namespace ds_test
