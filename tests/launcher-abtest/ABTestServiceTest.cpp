// Download modes taken from the AB-test results and handed to the games'
// data centers.
#include "AbTestFixture.h"
#include "DataCenter/DataCenter.h"
#include "LogLines.h"
#include "Manager/LauncherManager.h"

namespace abtest {
namespace {

QString modeOf(const char* game) { return DataCenter::GetDataCenterByGame(game)->GetLattixMode(); }

TEST_F(AbTestEnv, ChunkModeFromTheServiceReachesTheDataCenterAndStays) {
  start("lab");
  listGames(R"(,{"gameSlug":"gameD","gameId":""})");
  answer("1", {{"downloadMode", "chunk"}});
  answer("2", {{"color", "red"}});
  ASSERT_TRUE(LauncherManager::instance()->initialize());
  ABTestAdaptor::instance().initialize();
  ABTestService& abService = ABTestService::instance();

  // Preparing a game's local information takes its mode: none stored yet.
  service->GetLocalGameInfo(R"({"gameSlug":"gameA"})");
  service->GetLocalGameInfo(R"({"gameSlug":"gameD"})");
  using Modes = std::unordered_map<std::string, std::string>;
  EXPECT_EQ(abService.downloadModeTable(), (Modes{{"gameA", ""}})) << "gameD has no game id";

  // The round's change reaches the game through the service.
  round();
  EXPECT_EQ(modeOf("gameA"), "chunk");
  EXPECT_EQ(abService.downloadModeTable(), (Modes{{"gameA", "chunk"}}));
  // Taken once: a later load changes nothing, and finding the same mode
  // again keeps it.
  DataCenter::GetDataCenterByGame("gameA")->SetLattixMode("file");
  abService.LoadAbTestInfo("gameA");
  EXPECT_EQ(modeOf("gameA"), "file");
  DataCenter::GetDataCenterByGame("gameA")->SetLattixMode("chunk");
  answer("2", {{"color", "blue"}});
  round();
  EXPECT_EQ(modeOf("gameA"), "chunk");
  abService.onABResultChanged("gameA");
  EXPECT_EQ(modeOf("gameA"), "chunk");

  answer("1", {{"downloadMode", "file"}});
  round();
  EXPECT_EQ(modeOf("gameA"), "file");
  // A result without a mode empties it, and a later load may take one again.
  answer("1", {{"other", 1}});
  round();
  EXPECT_EQ(modeOf("gameA"), "");
  EXPECT_EQ(abService.downloadModeTable(), (Modes{{"gameA", ""}}));

  // After the launcher stops, changes reach nobody.
  ASSERT_TRUE(LauncherManager::instance()->uninitialize());
  EXPECT_FALSE(ABTestAdaptor::instance().hasResultChangedCallback());
  answer("1", {{"downloadMode", "chunk"}});
  round();
  EXPECT_EQ(modeOf("gameA"), "");
  abService.LoadAbTestInfo("gameA");
  EXPECT_EQ(modeOf("gameA"), "chunk");
}

TEST_F(AbTestEnv, ParseTakesTheFirstObjectHoldingDownloadMode) {
  nr::test::LogLines log(env.makeDir("logs"));
  start("lab");
  ABTestAdaptor::instance().initialize();
  ABTestService& abService = ABTestService::instance();
  struct Case {
    json first, second;  // null: no stored result
    const char* mode;
  };
  const Case cases[] = {
      {{{"a", 1}}, {{"downloadMode", "file"}}, "file"},
      {{{"downloadMode", 5}}, {{"downloadMode", "chunk"}}, ""},
      {"plain text", {{"downloadMode", "chunk"}}, "chunk"},
      {nullptr, {{"downloadMode", "chunk"}}, "chunk"},
      {{{"a", 1}}, nullptr, ""},
  };
  for (const Case& c : cases) {
    json stored = json::object();
    if (!c.first.is_null()) stored["gameA_1_"] = c.first;
    if (!c.second.is_null()) stored["gameA_2_e"] = c.second;
    storeResults(stored);
    std::string mode = "file";
    abService.ParseAbTestInfo("gameA", mode);
    EXPECT_EQ(mode, c.mode) << stored.dump();
    EXPECT_EQ(modeOf("gameA"), c.mode) << stored.dump();
  }
  // A game without tests: no array, no mode.
  DataCenter::GetDataCenterByGame("gameZ")->SetLattixMode("chunk");
  std::string mode = "chunk";
  abService.ParseAbTestInfo("gameZ", mode);
  EXPECT_EQ(mode, "");
  EXPECT_EQ(modeOf("gameZ"), "");
  abService.LoadAbTestInfo("");
  EXPECT_TRUE(abService.downloadModeTable().empty());

  const auto lines = log.close();
  EXPECT_EQ(ds_test::count(lines, " [gameZ] abtest not valid json"), 1u);
  EXPECT_EQ(ds_test::count(lines, " [gameA] abtest element not valid json object"), 3u);
  EXPECT_EQ(ds_test::count(lines, " [gameA] hit downloadMode abtest: chunk"), 2u);
}

TEST_F(AbTestEnv, BranchesReplyTakesTheGamesMode) {
  start("lab");
  listGames(R"(,{"gameSlug":"gameB","gameId":"22"})");
  ABTestAdaptor::instance().initialize();
  storeResults({{"gameB_9_", {{"downloadMode", "chunk"}}}});
  service->CheckOnlineAndNotify({"gameB"});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  ASSERT_TRUE(service->IsRequesting());
  service->onGetGameBranches(
      true, R"({"game_branches":[{"game":{"slug":"gameB"},"main":{"branch":"m","package_id":"p","tag":"1.0"}}]})",
      {"gameB"}, 0);
  EXPECT_EQ(modeOf("gameB"), "chunk");
  EXPECT_EQ(ABTestService::instance().downloadModeTable().at("gameB"), "chunk");
}

}  // namespace
}  // namespace abtest
