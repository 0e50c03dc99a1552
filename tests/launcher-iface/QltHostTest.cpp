// The main program QLT as the launcher core's host, end to end: installed in
// the test's folder against a loopback web API, it runs a script of export
// calls, logs every event and stops the core before its services.
#include "QltHostFixture.h"

#include <set>

namespace {

using qlt_host::QltHost;

TEST_F(QltHost, ScriptRefreshesAGameAndTheEventsArriveInTheLog) {
  const std::string script =
      "# two games, one refreshed\n"
      R"(SetGameIdMap {"games":[{"gameSlug":"g1","gameId":"1","gameExeName":"g1.exe"},{"gameSlug":"g2","gameId":"2"}]})"
      "\n"
      "CheckGameUpdate g1\n"
      "wait checkGameUpdate \"gameSlug\":\"g1\"\n"
      "wait updateGameInfo \"gameSlug\":\"g1\"\n"
      R"(SendBetaLoginCredential {"cookie":"cookie-d41d8cd98f","aid":"aid-1"})"
      "\n"
      "GetStorageInfo {}\n"
      R"(StopGame {"gameSlug":"g1"})"
      "\n"
      "wait updateGamePlayStatus \"gameSlug\":\"g1\"\n";
  ASSERT_EQ(run(script), 0) << output;
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty()) << output;
  const int started = find(lines, "QLT started");
  const int init = find(lines, "[LauncherController::initlize]");
  ASSERT_GE(init, 0);
  EXPECT_LT(init, started) << "the core starts with the host";
  EXPECT_LT(find(lines, "[LauncherController::SetLauncherCallback] set"), init);
  const int check = find(lines, "[LauncherController::CheckGameUpdate] g1", started);
  ASSERT_GT(check, started);
  const int updateEvent = find(lines, R"(Launcher event: updateGameInfo {)", check);
  const int checkEvent = find(lines, R"(Launcher event: checkGameUpdate {)", check);
  ASSERT_GT(updateEvent, check);
  ASSERT_GT(checkEvent, check);
  EXPECT_NE(lines[updateEvent].find(R"("gameSlug":"g1")"), std::string::npos) << lines[updateEvent];
  EXPECT_NE(lines[checkEvent].find(R"("status":"need_get_game")"), std::string::npos) << lines[checkEvent];
  EXPECT_GT(find(lines, R"(Script result: GetStorageInfo {"available":"0","total":"0"})", check), checkEvent);
  // Every event is one line of JSON, an indented payload too: the scripts
  // that read the log parse it.
  std::set<std::string> events;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("Launcher event: ");
    if (at == std::string::npos) continue;
    events.insert(line.substr(at + 16, line.find(' ', at + 16) - at - 16));
    const std::size_t payload = line.find(' ', at + 16);
    EXPECT_TRUE(payload != std::string::npos && nlohmann::json::accept(line.substr(payload + 1))) << line.substr(0, 300);
  }
  EXPECT_EQ(events, (std::set<std::string>{"checkGameUpdate", "updateGameInfo", "updateGamePlayStatus"}));
  const int finished = find(lines, "Script finished", check);
  const int stopping = find(lines, "QLT stopping", finished);
  const int uninit = find(lines, "[LauncherController::uninitialize]", stopping);
  EXPECT_GT(finished, 0);
  EXPECT_GT(uninit, stopping);
  EXPECT_GT(find(lines, "Log End", uninit), uninit) << "the core stops before the services";
  // The six game-information requests went to the loopback server (the
  // credential may start a second round for every game).
  std::set<std::string> gamePaths;
  for (const auto& r : server.requests())
    if (r.path.rfind("/api/getGame", 0) == 0) gamePaths.insert(r.path);
  EXPECT_EQ(gamePaths, (std::set<std::string>{"/api/getGameBranches", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                                              "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages",
                                              "/api/getGamePlugins"}));
  // The credential reaches no log and no output.
  for (const std::string& line : lines) EXPECT_EQ(line.find("cookie-d41d8cd98f"), std::string::npos) << line;
  EXPECT_EQ(output.find("cookie-d41d8cd98f"), std::string::npos);
  EXPECT_GE(find(lines, "Script call: SendBetaLoginCredential (credential not logged)"), 0);
}

TEST_F(QltHost, AScriptThatCannotRunEndsWithItsStatus) {
  struct Case {
    const char* script;
    int status;
    const char* logged;
  } cases[] = {
      {"CheckGameUpdate g1\nwait showPopup\n", 2, "Script failed: line 2: no event showPopup within 300 ms"},
      {"initlize\n", 1, "Script not run: line 1: unknown call initlize"},
      {"# fine\nsleep soon\n", 1, "Script not run: line 2: sleep needs milliseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run(c.script, {"--script-wait-ms=300"}), c.status) << output;
    EXPECT_GE(find(logLines(), c.logged), 0);
  }
}

}  // namespace
