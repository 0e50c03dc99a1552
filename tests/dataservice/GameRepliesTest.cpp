// The six reply slots: what each stores in the data centers of the games
// it names, which games count as answered, and the reports that follow.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <algorithm>

#include "DataCenter/GlobalDataCenter.h"
#include "DataServiceFixture.h"
#include "LogLines.h"
#include "nrtest/HttpTestServer.h"

namespace ds_test {
namespace {

using nr::test::HttpRoute;
using nr::test::HttpTestServer;

// Gives the index of the first line holding the text, or lines.size() when none does. In an
// EXPECT_LT a missing left text therefore fails, but a missing right text would pass, so count the
// right one separately.
size_t firstLine(const std::vector<std::string>& lines, const std::string& text) {
  return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
         lines.begin();
}

// Tests call the reply slots directly on a cycle that is in flight. runPostedTasks handles posted
// calls but no network events, so no real reply can mix with the hand-made ones while the cycle is
// being started.
class GameReplies : public ServiceTest {
 protected:
  // A cycle with sequence number 0 for `games`, in flight.
  void inFlight(const QStringList& games) {
    // The ids have to be set before the cycle is asked for, because a game without an id has
    // nothing requested for it.
    knownGames();
    service->CheckOnlineAndNotify(games);
    // CheckOnlineAndNotify only posts the start of the cycle; without this step the assertion
    // below would see no request yet.
    runPostedTasks();
    // A failed ASSERT leaves this helper only, and the calling test carries on.
    ASSERT_TRUE(service->IsRequesting());
  }
};

TEST_F(GameReplies, BranchesStoreTheChunkValuesOfEachGame) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  inFlight({"a", "b", "c"});
  DataCenter* c = DataCenter::GetDataCenterByGame("c");
  // The same tag as in c's entry below, so c is answered without a version change and the log must
  // name a's new version alone.
  c->GetChunkGameVersion().latestVersion = "3.0";
  // Filled in beforehand so that the checks below can tell emptied pre-download values from ones
  // that were never set.
  c->GetPreDownloadChunkGameVersion() = {"3.0", "3.1", 0, true, {}, {}};
  DataCenterGameInfo old = c->GetGameInfo();
  old.preDownloadChunkBranch = "pre-old";
  old.preDownloadChunkPassword = "pw-old";
  c->SetGameInfo(old);

  // Five entries for three requested games. The two without a usable slug carry a complete "main",
  // so wrongly storing them would show in the data center of the empty slug, which is checked
  // below.
  service->onGetGameBranches(true, R"({"game_branches":[
      {"game":{"slug":"a"},"main":{"branch":"main","package_id":"p1","password":"secret-a","tag":"2.0"},
       "pre_download":{"branch":"pre","password":"secret-pre"}},
      {"game":{"slug":"b"},"pre_download":{"branch":"pre-b","password":"pw-b"}},
      {"game":{"slug":""},"main":{"branch":"x","package_id":"x","password":"x","tag":"x"}},
      {"game":{},"main":{"branch":"x","package_id":"x","password":"x","tag":"x"}},
      {"game":{"slug":"c"},"main":{"branch":"m","package_id":"p3","password":"pw-c","tag":"3.0"}}]})",
                             {"a", "b", "c"}, 0);

  // The entry of a has both parts, so package id, branch, password and tag come from "main" and
  // the pre-download pair from "pre_download".
  const DataCenterGameInfo a = DataCenter::GetDataCenterByGame("a")->GetGameInfo();
  EXPECT_EQ(a.chunkPackageId, "p1");
  EXPECT_EQ(a.chunkBranch, "main");
  EXPECT_EQ(a.chunkPassword, "secret-a");
  EXPECT_EQ(a.preDownloadChunkBranch, "pre");
  EXPECT_EQ(a.preDownloadChunkPassword, "secret-pre");
  EXPECT_EQ(DataCenter::GetDataCenterByGame("a")->GetChunkGameVersion().latestVersion, "2.0");
  // No "main": not answered, yet its pre-download values are kept.
  const DataCenterGameInfo b = DataCenter::GetDataCenterByGame("b")->GetGameInfo();
  EXPECT_TRUE(b.chunkBranch.isEmpty());
  EXPECT_EQ(b.preDownloadChunkBranch, "pre-b");
  // No "pre_download": the pre-download branch and versions are emptied.
  EXPECT_EQ(c->GetGameInfo().chunkPackageId, "p3");
  EXPECT_TRUE(c->GetGameInfo().preDownloadChunkBranch.isEmpty());
  EXPECT_TRUE(c->GetGameInfo().preDownloadChunkPassword.isEmpty());
  EXPECT_EQ(c->GetPreDownloadChunkGameVersion().localVersion, "");
  EXPECT_EQ(c->GetPreDownloadChunkGameVersion().latestVersion, "");
  // An entry with an empty or absent slug must not fall through to the data center of the empty
  // name.
  EXPECT_TRUE(DataCenter::GetDataCenterByGame("")->GetGameInfo().chunkBranch.isEmpty());
  // c's pre-download was withdrawn: its data goes; a's is offered.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "droppre:c"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "droppre:a"), 0);

  // Answered games are reported first, in the order of the reply, then the requested ones left
  // over. That puts b after c although b's entry came earlier.
  EXPECT_EQ(results(), (std::vector<std::string>{"a:branch:success", "c:branch:success", "b:branch:fail"}));
  // The log is closed before it is read, and the counts below run on the lines this returns.
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [a]  update chunk online version  => 2.0"), 1u);
  EXPECT_EQ(count(lines, "update chunk online version"), 1u) << "c's tag is unchanged";
  EXPECT_EQ(count(lines, " [local game info]  [b] [seq: 0] no valid info from server"), 1u);
  EXPECT_EQ(count(lines, " game branchs: "), 3u);
  // The passwords used above all contain "secret" or "pw-", the seeded "pw-old" included, so these
  // two searches cover each of them.
  EXPECT_EQ(count(lines, "secret"), 0u);
  EXPECT_EQ(count(lines, "pw-"), 0u);
  // The request is logged as finished before the games without an answer are named. The count
  // above already proved that the second text is there.
  EXPECT_LT(firstLine(lines, "RequestType::GetBranches request finished"), firstLine(lines, "no valid info from server"));
}

TEST_F(GameReplies, EntriesGoToTheirGamesInOrder) {
  start();
  inFlight({"a", "b"});
  DataCenter* a = DataCenter::GetDataCenterByGame("a");
  QSignalSpy configs(a, &DataCenter::LaunchConfigChanged);
  QSignalSpy plugins(a, &DataCenter::PluginDataChanged);
  // Named twice (the second wins) and a game nobody asked for.
  service->onGetGameConfigs(true, R"({"launch_configs":[
      {"game":{"slug":"a"},"exe_file_name":"first.exe"},
      {"game":{"slug":"z"},"exe_file_name":"z.exe"},
      {"game":{"slug":"a"},"exe_file_name":"second.exe"}]})",
                            {"a", "b"}, 0);
  // One signal for each of a's two entries: the reply is applied entry by entry and not merged
  // first.
  EXPECT_EQ(configs.count(), 2);
  EXPECT_EQ(a->GetLaunchConfig().exe_file_name, "second.exe");
  // Asked with HasDataCenter, since GetDataCenterByGame would itself hand out a data center for z.
  EXPECT_FALSE(DataCenter::HasDataCenter("z")) << "an unrequested game costs nothing";
  // Success is reported once per matching entry, so a appears twice; z is not reported at all.
  EXPECT_EQ(results(), (std::vector<std::string>{"a:config:success", "a:config:success", "b:config:fail"}));

  // Sent twice below without a change, to show that PluginDataChanged depends on the content and
  // not on a reply having arrived.
  const char* pluginReply = R"({"plugin_releases":[{"game":{"slug":"a"},"plugins":[
      {"plugin_id":"dx","version":"1","release_id":"r1","plugin_pkg":{"url":"https://cdn/dx.zip","md5":"m1","size":"5"}}]}]})";
  service->onGetGamePlugins(true, pluginReply, {"a", "b"}, 0);
  service->onGetGamePlugins(true, pluginReply, {"a", "b"}, 0);
  EXPECT_EQ(plugins.count(), 1) << "the same list again is no change";
  EXPECT_EQ(a->GetPluginData().pluginMap.value("dx").releaseId, "r1");

  service->onGetGameChannelSDKs(true, R"({"game_channel_sdks":[{"game":{"slug":"b"},"version":"4"}]})", {"a", "b"}, 0);
  const auto all = results();
  // Only the last two results are compared because the config and plugin replies have already left
  // theirs in the list.
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"b:sdk:success", "a:sdk:fail"}));

  // A failed or unreadable reply: no entries, everyone failed, still finished.
  service->onGetGamePackages(true, "not json", {"a", "b"}, 0);
  service->onGetGameDeprecatedFileConfigs(false, "{}", {"a", "b"}, 0);
  // Six slot calls have been made, but plugins came twice and branches not yet. The cycle must
  // track which kinds have answered; a plain counter would have ended it here.
  EXPECT_TRUE(service->IsRequesting());
  service->onGetGameBranches(true, "{}", {"a", "b"}, 0);
  // The branches reply is the sixth kind and ends the cycle, although it holds no entry for either
  // game.
  EXPECT_FALSE(service->IsRequesting());
  const auto last = results();
  // Three replies times two games gives six failures, in call order and within a reply in the
  // order of the requested games.
  EXPECT_EQ(std::vector<std::string>(last.end() - 6, last.end()),
            (std::vector<std::string>{"a:package:fail", "b:package:fail", "a:deprecatedfiles:fail",
                                      "b:deprecatedfiles:fail", "a:branch:fail", "b:branch:fail"}));
}

TEST_F(GameReplies, PackagesAndDeprecatedFilesReachTheDataCenter) {
  start();
  inFlight({"a"});
  DataCenter* a = DataCenter::GetDataCenterByGame("a");
  const std::string folder = env.makeDir("games/a");
  // The deprecated file is named relative to the install folder, so the path has to be set before
  // that reply arrives.
  a->SetInstallPath(QString::fromStdString(folder));
  const std::string old = env.writeFile("games/a/old.dll", "x");
  // This reply keeps its "retcode" and "data" envelope, while the other slots in these tests are
  // given the bare data object.
  service->onGetGamePackages(true, R"({"retcode":0,"data":{"game_packages":[{"game":{"slug":"a"},
      "main":{"major":{"version":"1.2.0","res_list_url":"https://cdn/res","game_pkgs":[]}}}]}})", {"a"}, 0);
  EXPECT_EQ(a->GetResListUrl(), "https://cdn/res");
  // The md5 is empty, and old.dll is still expected to be removed.
  service->onGetGameDeprecatedFileConfigs(true, R"({"deprecated_file_configs":[{"game":{"slug":"a"},
      "deprecated_files":[{"name":"old.dll","md5":""}]}]})", {"a"}, 0);
  EXPECT_EQ(a->GetDeprecatedFile().GetFileNames(), QStringList{"old.dll"});
  EXPECT_TRUE(QFile::exists(QString::fromStdString(old))) << "deleted after the reply is handled";
  // waitUntil lets the event loop run, which the deferred deletion needs.
  ASSERT_TRUE(nr::test::waitUntil([&] { return !QFile::exists(QString::fromStdString(old)); }));
  EXPECT_EQ(results(), (std::vector<std::string>{"a:package:success", "a:deprecatedfiles:success"}));
}

TEST_F(GameReplies, UnusablePackagesEntriesKeepTheStoredModelAndTheHostHearsTheError) {
  start();
  inFlight({"a"});
  DataCenter* a = DataCenter::GetDataCenterByGame("a");
  const auto reply = [](const std::string& entry) {
    return QString::fromStdString(R"({"retcode":0,"data":{"game_packages":[)" + entry + "]}}");
  };
  // A usable entry first, giving the loop a stored version that a bad entry could overwrite.
  service->onGetGamePackages(true, reply(R"({"game":{"slug":"a"},"main":{"major":{"version":"2.0.0"}}})"), {"a"}, 0);
  ASSERT_EQ(a->GetLatestGameVersion(), "2.0.0");
  // Each value breaks the path to the version at another point: no object, a wrong type, no
  // "major", a null "major", an empty version and a version that is a number.
  for (const char* main : {R"(null)", R"("x")", R"({})", R"({"major":null})", R"({"major":{"version":""}})",
                           R"({"major":{"version":7}})"}) {
    service->onGetGamePackages(true, reply(std::string(R"({"game":{"slug":"a"},"main":)") + main + "}"), {"a"}, 0);
    EXPECT_EQ(a->GetLatestGameVersion(), "2.0.0") << main;
    EXPECT_EQ(results().back(), "a:package:fail") << main;
  }
  // Marks all six kinds of cycle 0 as successful, which ends the cycle and sends the status. The
  // error of the unusable packages entries must still be in it.
  finishAll({"a"}, 0);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["errorCode"], "-1-0-0");
}

TEST_F(GameReplies, TokenErrorOfThePackagesReplyReachesTheRequestedGames) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  inFlight({"b", "c"});
  // Drops whatever the start of the cycle recorded, so that the trace below can be compared as a
  // whole.
  trace.clear();
  // For a failed request the second argument is the error text and not a reply body.
  service->onGetGamePackages(false, "10001-403-0", {"b", "c"}, 0);
  EXPECT_EQ(GlobalDataCenter::instance()->tokenErrorCode, "10001-403-0");
  // The games of the request are told (not "a", which sorts first);
  // every known game's download stops.
  EXPECT_EQ(trace, (std::vector<std::string>{"stoppre:b", "status:b", "stoppre:c", "status:c", "stop:a", "stop:b",
                                             "stop:c"}));
  EXPECT_EQ(statuses.at(0)["errorCode"], "10001-403-0");
  EXPECT_EQ(statuses.at(1)["errorCode"], "10001-403-0");
  EXPECT_EQ(results(), (std::vector<std::string>{"b:package:fail", "c:package:fail"}));

  // Another error text is only logged.
  trace.clear();
  service->onGetGamePackages(false, "-1-0-0", {"b", "c"}, 0);
  EXPECT_TRUE(trace.empty());
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [b,c] [seq: 0]  error data: 10001-403-0"), 1u);
  EXPECT_EQ(count(lines, " [b,c] [seq: 0]  error data: -1-0-0"), 1u);
  EXPECT_EQ(count(lines, "RequestType::GetPackages request finished"), 2u);
}

// Against the web API: one failing kind leaves the cycle's games waiting,
// a cycle without failures makes their information ready.
TEST_F(GameReplies, CycleAgainstTheWebApi) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  // Kinds without a route of their own succeed with empty data, so the config request below is the
  // only one that fails in the first cycle.
  server.setFallback(HttpRoute::json(R"({"retcode":0,"data":{}})"));
  server.route("GET", "/api/getGameBranches", HttpRoute::json(R"({"retcode":0,"data":{"game_branches":[
      {"game":{"slug":"a"},"main":{"branch":"main","package_id":"p1","password":"pw","tag":"2.0"}}]}})"));
  // The HTTP exchange works here; it is the nonzero retcode that makes the request count as
  // failed.
  server.route("GET", "/api/getGameConfigs", HttpRoute::json(R"({"retcode":-5,"message":"busy"})"));
  start(server.baseUrl());
  knownGames();
  service->CheckOnlineAndNotify({"a"});
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty(); }, 20000));
  EXPECT_EQ(replies.size(), 6u);
  EXPECT_EQ(statuses.back()["status"], "waiting");
  DataCenter* a = DataCenter::GetDataCenterByGame("a");
  EXPECT_FALSE(a->IsOnlineInfoReady());
  // The branch values are kept although the cycle as a whole failed.
  EXPECT_EQ(a->GetGameInfo().chunkPackageId, "p1");
  const auto r = results();
  EXPECT_EQ(std::count(r.begin(), r.end(), "a:branch:success"), 1);
  EXPECT_EQ(std::count(r.begin(), r.end(), "a:config:fail"), 1);
  // One request per kind: the failed one is not repeated within the cycle.
  EXPECT_EQ(server.requestCount(), 6u);

  // The config reply now succeeds but still has no entry for a. The game becomes ready all the
  // same, so readiness follows the outcome of the requests and not the presence of entries.
  server.route("GET", "/api/getGameConfigs", HttpRoute::json(R"({"retcode":0,"data":{}})"));
  service->CheckOnlineAndNotify({"a"});
  // Waits for the second status, as the "waiting" one of the first cycle is still in the list.
  ASSERT_TRUE(nr::test::waitUntil([&] { return statuses.size() == 2; }, 20000));
  EXPECT_TRUE(a->IsOnlineInfoReady());
  EXPECT_EQ(statuses.back()["status"], "need_get_game");
}

}  // namespace
}  // namespace ds_test
