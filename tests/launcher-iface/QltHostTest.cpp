// The main program QLT as the launcher core's host, end to end: installed in
// the test's folder against a loopback web API, it runs a script of export
// calls, logs every event and stops the core before its services.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../appconfig/AppConfFixture.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace {

using nlohmann::json;
using nr::test::HttpRoute;
using nr::test::HttpTestServer;

class QltHost : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    APPCONF_REQUIRE_PRIVATE_KEY();
    const std::string empty = R"({"retcode":0,"message":"","data":{}})";
    server.setFallback(HttpRoute::json(R"({"retcode":0,"message":""})"));
    for (const char* path : {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                             "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages"})
      server.route("GET", path, HttpRoute::json(empty));
    server.route("GET", "/api/getGameBranches", HttpRoute::json(R"({"retcode":0,"message":"","data":{"game_branches":[
        {"game":{"slug":"g1"},"main":{"branch":"main","package_id":"p1","password":"pw","tag":"1.2.0"}}]}})"));
    ASSERT_TRUE(server.start());
    install();
  }

  // The program in a version folder of an application root, beside the
  // build's libraries and a signed configuration naming the server.
  void install() {
    const QString bin = QString::fromUtf8(NR_BIN_DIR);
    folder = env.makeDir("install/Nerith/1.0.0.0");
    program = folder + "/QLT.exe";
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(NR_QLT_PROGRAM), QString::fromStdString(program)));
    for (const QString& lib : QDir(bin).entryList({"lib*.so*"}, QDir::Files))
      ASSERT_TRUE(QFile::link(bin + "/" + lib, QString::fromStdString(folder) + "/" + lib));
    env.writeFile("install/Nerith/1.0.0.0/resources/feapp.dat", "front end\n");
    const std::string base = server.baseUrl();
    const json config = {
        {"_meta_ver", "1"},
        {"App",
         {{"Region", "global"},
          {"Language", "en-us"},
          {"Company", "Nerith"},
          {"Standalone", false},
          {"Channel", "1"},
          {"SubChannel", "1"},
          {"LauncherId", "host-test"},
          {"CPS", "t"},
          {"ClientEnv", "production"},
          {"EnableBetaLogin", false},
          {"WebApiBaseUrl", base + "/"}}},
        {"FE", {{"BridgeName", "nrbridge"}, {"PackageKey", "t"}}},
        {"Launcher", {{"LogDebugMode", false}, {"PlatApp", "t"}, {"Win7PatchEnable", false}}},
        {"ABTest", {{"Url", base + "/abtest/result"}}},
        {"Box", {{"Url", base + "/box/vals"}}},
        {"H5Log", {{"Url", base + "/h5log/upload"}}},
        {"DataUpload", {{"Url", base + "/dataupload/report"}}},
        {"APM", {{"AppId", "t-apm"}, {"AppKey", "apm-key"}}},
        {"Updater", {{"AppId", "t-up"}, {"AppKey", "up-key"}, {"ReportUrl", base + "/updater/report"}}}};
    appconf::write(env, "install/Nerith/1.0.0.0/app.conf.dat", appconf::pack(config.dump()));
  }

  // Runs QLT with the script; its exit status (-1 when it did not end).
  int run(const std::string& script, const QStringList& more = {}) {
    const std::string file = env.writeFile("script.txt", script);
    QProcess qlt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("NR_MESSAGEBOX_LOG", QString::fromStdString(env.path("messagebox.log")));
    qlt.setProcessEnvironment(environment);
    qlt.setWorkingDirectory(QString::fromStdString(env.path("install/Nerith")));
    qlt.setProcessChannelMode(QProcess::MergedChannels);
    qlt.start(QString::fromStdString(program), QStringList{QString::fromStdString("--script=" + file)} + more);
    if (!qlt.waitForFinished(90000)) {
      qlt.kill();
      qlt.waitForFinished();
      return -1;
    }
    output = qlt.readAll().toStdString();
    return qlt.exitStatus() == QProcess::NormalExit ? qlt.exitCode() : -1;
  }

  // The lines of QLT's log, wherever its folder layout put it.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    QDirIterator it(QString::fromStdString(env.dir()), {"QLT.log"}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      std::istringstream in(nr::test::readFile(it.next().toStdString()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Index of the first line at or after `from` holding `text`, -1 if none.
  static int find(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }

  HttpTestServer server;
  std::string folder;
  std::string program;
  std::string output;
};

TEST_F(QltHost, ScriptRefreshesAGameAndTheEventsArriveInTheLog) {
  const std::string script =
      "# two games, one refreshed\n"
      R"(SetGameIdMap {"games":[{"gameSlug":"g1","gameId":"1"},{"gameSlug":"g2","gameId":"2"}]})"
      "\n"
      "CheckGameUpdate g1\n"
      "wait checkGameUpdate \"gameSlug\":\"g1\"\n"
      "wait updateGameInfo \"gameSlug\":\"g1\"\n"
      R"(SendBetaLoginCredential {"cookie":"cookie-d41d8cd98f","aid":"aid-1"})"
      "\n"
      "GetStorageInfo {}\n";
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
  const int finished = find(lines, "Script finished", check);
  const int stopping = find(lines, "QLT stopping", finished);
  const int uninit = find(lines, "[LauncherController::uninitialize]", stopping);
  EXPECT_GT(finished, 0);
  EXPECT_GT(uninit, stopping);
  EXPECT_GT(find(lines, "Log End", uninit), uninit) << "the core stops before the services";
  // The six game-information requests went to the loopback server.
  size_t gameRequests = 0;
  for (const auto& r : server.requests()) gameRequests += r.path.rfind("/api/getGame", 0) == 0;
  EXPECT_EQ(gameRequests, 6u);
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
