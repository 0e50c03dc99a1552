// The refresh cycle: calls merged into cycles with their sequence numbers,
// completion over the six reply kinds, what follows for every game, the
// time-out of a cycle whose replies do not all come, the game id map,
// linked games and the resumption after a token error.
#include <gtest/gtest.h>

#include <algorithm>

#include "DataCenter/GlobalDataCenter.h"
#include "DataServiceFixture.h"
#include "LogLines.h"
#include "nrtest/HttpTestServer.h"

namespace ds_test {
namespace {

using nr::test::HttpRoute;
using nr::test::HttpTestServer;



class RefreshCycle : public ServiceTest {};

TEST_F(RefreshCycle, CallsMergeIntoCyclesWithOneSequenceNumberEach) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  knownGames(R"(,{"gameSlug":"noid","gameId":""})");
  service->CheckOnlineAndNotify({"a"});
  service->CheckOnlineAndNotify({"b", "a", "b"});
  EXPECT_FALSE(service->IsRequesting()) << "nothing goes out before the main loop runs";
  runPostedTasks();
  ASSERT_TRUE(service->IsRequesting());

  // One request of each kind for both games: the telemetry of each request
  // names every game, in sending order.
  std::vector<std::string> sent;
  for (const auto& e : events())
    if (e.first == "qlt_initinforequest") sent.push_back(e.second["game_key"].get<std::string>() + ":" +
                                                         e.second["type"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{"a:plugin", "b:plugin", "a:sdk", "b:sdk", "a:config", "b:config",
                                            "a:deprecatedfiles", "b:deprecatedfiles", "a:package", "b:package",
                                            "a:branch", "b:branch"}));

  service->CheckOnlineAndNotify({"a"});          // in flight already
  service->CheckOnlineAndNotify({"c", "noid"});  // waits for the next cycle
  runPostedTasks();
  EXPECT_TRUE(service->IsRequesting());
  finishAll({"a", "b"}, 0);
  EXPECT_FALSE(service->IsRequesting());
  runPostedTasks();  // the next cycle starts by itself
  ASSERT_TRUE(service->IsRequesting());
  finishAll({"c"}, 1);

  // Only games without a game id: dropped, yet the number is used up.
  service->CheckOnlineAndNotify({"noid", "ghost"});
  runPostedTasks();
  EXPECT_FALSE(service->IsRequesting());
  service->CheckOnlineAndNotify({"a"});
  runPostedTasks();
  EXPECT_TRUE(service->IsRequesting());

  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [local game info]  [a,b] [seq: 0] will request online infos with valid gameids"), 1u);
  EXPECT_EQ(count(lines, " [local game info]  no new slug request is needed, just return"), 1u);
  EXPECT_EQ(count(lines, " [c,noid] [seq: 1] will request online infos with valid gameids"), 1u);
  EXPECT_EQ(count(lines, " [c] [seq: 1] RequestType::FileAndChunkRequest, all request finished, then notify"), 1u);
  EXPECT_EQ(count(lines, " [noid,ghost] [seq: 2] will request online infos"), 1u);
  EXPECT_EQ(count(lines, "No valid slug needs to deal with"), 1u);
  EXPECT_EQ(count(lines, " [a] [seq: 3] will request online infos with valid gameids"), 1u);
  for (const auto& e : events()) EXPECT_NE(e.second["game_key"], "noid");
}

TEST_F(RefreshCycle, CompletesOnceAllSixKindsAnswered) {
  start();
  knownGames(R"(,{"gameSlug":"d","gameId":"44"},{"gameSlug":"e","gameId":"55"})");
  const int P = DataService::GetPlugins, S = DataService::GetChannelSDKs, C = DataService::GetGameConfigs,
            D = DataService::GetDeprecatedFiles, K = DataService::GetPackages, B = DataService::GetBranches;
  struct Case {
    const char* game;
    std::vector<int> order;
    int failed;      // bits answered with result false
    bool complete;   // after the whole order
    bool ready;      // onlineInfoReady afterwards
  };
  const Case cases[] = {
      {"a", {P, S, C, D, K, B}, 0, true, true},
      {"b", {B, K, D, C, S, P}, 0, true, true},
      {"c", {P, S, C, D, K, P}, 0, false, false},
      {"d", {K, S, C, B, P, D}, C, true, false},  // five of six succeeded
      {"e", {B, B, B, S, C, D, K}, 0, false, false},
  };
  quint64 seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    service->CheckOnlineAndNotify({c.game});
    runPostedTasks();
    ASSERT_TRUE(service->IsRequesting());
    const size_t before = statuses.size();
    for (size_t i = 0; i < c.order.size(); ++i) {
      EXPECT_TRUE(service->IsRequesting()) << "completed early at reply " << i;
      // A reply of another cycle changes nothing.
      service->onRequestFinished({c.game}, c.order[i], "RequestType::x", seq + 7, true);
      service->onRequestFinished({c.game}, c.order[i], "RequestType::x", seq, !(c.order[i] & c.failed));
    }
    EXPECT_EQ(!service->IsRequesting(), c.complete);
    EXPECT_EQ(statuses.size(), before + (c.complete ? 1u : 0u));
    EXPECT_EQ(DataCenter::GetDataCenterByGame(c.game)->IsOnlineInfoReady(), c.ready);
    if (c.complete) {
      EXPECT_EQ(statuses.back()["status"], c.ready ? "need_get_game" : "waiting");
    }
    if (!c.complete) finishAll({c.game}, seq);  // ends it for the next case
    ++seq;
  }
}

TEST_F(RefreshCycle, EveryGameIsFollowedUpInOrderAtTheEnd) {
  start("http://127.0.0.1:9", {{"EnableBetaLogin", true}});
  knownGames();
  DataCenter::GetDataCenterByGame("a")->SetLattixMode("chunk");
  service->AddResumeBecauseOf403GameSlug("b");
  service->ResumeDownloadGameSlugBecauseOf403();
  EXPECT_TRUE(DataCenter::GetDataCenterByGame("b")->IsResumeAfter403());
  service->CheckOnlineAndNotify({"a", "b"});
  runPostedTasks();
  finishAll({"b", "a"}, 0);
  // Chunk version check, status, update check (package mode), resumption.
  EXPECT_EQ(without(trace, "stoppre:"),
            (std::vector<std::string>{"status:b", "check:b", "resume:b", "version:a", "status:a"}));
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("b")->IsResumeAfter403());

  // The recorded game stays recorded: an unchanged credential resumes it again.
  trace.clear();
  service->ResumeDownloadGameSlugBecauseOf403();
  runPostedTasks();
  finishAll({"b"}, 1);
  EXPECT_EQ(without(trace, "stoppre:"), (std::vector<std::string>{"status:b", "check:b", "resume:b"}));
  service->ClearResumeGameSlugs();
  service->ResumeDownloadGameSlugBecauseOf403();
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("b")->IsResumeAfter403());
}

TEST_F(RefreshCycle, TokenResumptionNeedsBetaLogin) {
  start();
  knownGames();
  service->AddResumeBecauseOf403GameSlug("a");
  EXPECT_TRUE(service->GetResumeGameSlugs().isEmpty());
  DataCenter::GetDataCenterByGame("a")->SetResumeAfter403(true);
  service->CheckOnlineAndNotify({"a"});
  runPostedTasks();
  finishAll({"a"}, 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "resume:a"), 0);
}

TEST_F(RefreshCycle, ChunkStatusSignalsReachTheServiceOnceAndQueued) {
  start();
  knownGames();
  DataCenter::GetDataCenterByGame("a")->SetLattixMode("chunk");
  for (quint64 seq = 0; seq < 2; ++seq) {
    service->CheckOnlineAndNotify({"a"});
    runPostedTasks();
    finishAll({"a"}, seq);
  }
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "version:a"), 2);
  trace.clear();
  FakeController* controller = link.controllers.at("a").get();
  emit controller->onUpdateChunkVersionStatus("a", "9003-0-0");
  EXPECT_TRUE(trace.empty()) << "answers come after the sender's handler";
  ASSERT_TRUE(nr::test::waitUntil([&] { return !trace.empty(); }));
  nr::test::spinFor(50);
  // The version is not ready: one local status carrying the error.
  EXPECT_EQ(without(trace, "stoppre:"), (std::vector<std::string>{"status:a"}));
  EXPECT_EQ(statuses.back()["errorCode"], "9003-0-0");

  trace.clear();
  emit controller->onUpdateChunkSizeStatus("a", "", true);
  ASSERT_TRUE(nr::test::waitUntil([&] { return trace.size() >= 3; }));
  nr::test::spinFor(50);
  EXPECT_EQ(without(trace, "stoppre:"), (std::vector<std::string>{"installinfo:a", "status:a", "check:a"}));
}

// Five routes answer, the branches route never ends: it sends a byte every
// 50 ms, so not even the request's own time-out ends it.
TEST_F(RefreshCycle, CycleWithAHangingRouteEndsAfterItsTimeOut) {
  HttpTestServer server;
  ASSERT_TRUE(server.start());
  server.setFallback(HttpRoute::json(R"({"retcode":0,"data":{}})"));
  HttpRoute endless = HttpRoute::json(std::string(1 << 20, ' '));
  endless.trickleMs = 50;
  server.route("GET", "/api/getGameBranches", endless);
  nr::test::LogLines log(env.makeDir("logs"));
  start(server.baseUrl());
  knownGames();
  service->SetCycleTimeoutMs(600000);
  service->CheckOnlineAndNotify({"a"});
  // The cycle times out only once the five replies are in.
  ASSERT_TRUE(nr::test::waitUntil([&] { return replies.size() == 5; }, 30000));
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(service->IsRequesting());
  service->SetCycleTimeoutMs(300);
  ASSERT_TRUE(nr::test::waitUntil([&] { return !statuses.empty(); }, 30000));
  EXPECT_FALSE(service->IsRequesting());
  EXPECT_EQ(replies.size(), 5u);
  EXPECT_FALSE(DataCenter::GetDataCenterByGame("a")->IsOnlineInfoReady());
  const auto firstResults = results();
  EXPECT_EQ(std::count(firstResults.begin(), firstResults.end(), "a:branch:fail"), 1);

  // Later refreshes still run.
  server.route("GET", "/api/getGameBranches", HttpRoute::json(R"({"retcode":0,"data":{}})"));
  service->SetCycleTimeoutMs(60000);
  service->CheckOnlineAndNotify({"b"});
  ASSERT_TRUE(nr::test::waitUntil([&] { return statuses.size() == 2; }, 30000));
  EXPECT_EQ(statuses.back()["gameSlug"], "b");

  // The hanging request fails at last; its cycle is over, so nothing follows.
  const auto resultsBefore = results();
  const auto traceBefore = trace;
  server.stop();
  ASSERT_TRUE(nr::test::waitUntil(
      [&] { return std::any_of(replies.begin(), replies.end(), [](const Reply& r) { return r.seq == 0 && r.bit == DataService::GetBranches; }); },
      30000));
  nr::test::spinFor(50);
  EXPECT_EQ(results(), resultsBefore);
  EXPECT_EQ(trace, traceBefore);
  const auto lines = log.close();
  EXPECT_EQ(count(lines, " [a] [seq: 0] no reply in time from RequestType::GetBranches, counted as failed"), 1u);
  EXPECT_EQ(count(lines, " [a] [seq: 0] RequestType::GetBranches reply of an ended cycle, ignored"), 1u);
}

TEST_F(RefreshCycle, GameIdMapAndLinkedGames) {
  nr::test::LogLines log(env.makeDir("logs"));
  start();
  knownGames();
  EXPECT_EQ(service->GetGameSlugList(), (QStringList{"a", "b", "c"}));
  service->SetGameIdsMap(R"({"games":[{"gameSlug":"z","gameId":"9"},{"gameSlug":"m"},{"gameSlug":"z","gameId":"8"}]})");
  EXPECT_EQ(service->GetGameSlugList(), (QStringList{"m", "z"}));
  EXPECT_EQ(DataCenter::GetGameIdBySlug("z"), "8");
  for (const char* kept : {"{}", "not json", R"({"other":[]})"}) {
    service->SetGameIdsMap(kept);
    EXPECT_EQ(service->GetGameSlugList(), (QStringList{"m", "z"})) << kept;
  }
  service->SetGameIdsMap(R"({"games":[]})");
  EXPECT_TRUE(service->GetGameSlugList().isEmpty());
  knownGames();

  service->UpdateLinkGameInfo(R"({"gameSlug":"a"})");
  service->UpdateLinkGameInfo(R"([{"gameSlug":""}])");
  runPostedTasks();
  EXPECT_FALSE(service->IsRequesting());
  const std::string folder = env.makeDir("linked/a");
  service->UpdateLinkGameInfo(R"([{"gameSlug":"a","installPath":")" + folder + R"(","cps":7,"channel":"ch"}])");
  DataCenter* a = DataCenter::GetDataCenterByGame("a");
  EXPECT_EQ(a->GetPersistentInstallPath().toStdString(), folder);
  runPostedTasks();
  EXPECT_TRUE(service->IsRequesting());
  const auto lines = log.close();
  EXPECT_EQ(count(lines, "JSON exception:"), 1u);
  EXPECT_EQ(count(lines, " [local game info] no game slug "), 1u);
  EXPECT_EQ(count(lines, "Failed to convert value of [cps] from json to type, error:"), 1u);
}

}  // namespace
}  // namespace ds_test
