// Downloads driven through the host end to end: QLT runs a script of export
// calls, the chunk engine fetches a game packed by nr-lattix-pack from the
// loopback content server, and the files that land are the packed ones.
#include <QCryptographicHash>

#include <atomic>
#include <map>

#include "../launcher-iface/QltHostFixture.h"

namespace {

using nlohmann::json;
using nr::test::HttpRoute;
using qlt_host::QltHost;

class ChunkHost : public QltHost {
 protected:
  void SetUp() override {
    QltHost::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The game's files, packed into the content tree the server serves.
    env.writeFile("source/game.exe", "the game\n");
    env.writeFile("source/data/level1.pak", std::string(300000, 'a') + "end");
    env.writeFile("source/data/deep/voice.bank", std::string(70000, 'v'));
    QProcess pack;
    pack.start(QString::fromUtf8(NR_LATTIX_PACK),
               {"--source", QString::fromStdString(env.path("source")), "--out", QString::fromStdString(content),
                "--package", "p1", "--branch", "main", "--version", "1.2.0", "--password", "pw", "--chunk-size",
                "65536"});
    ASSERT_TRUE(pack.waitForFinished(60000));
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAll().toStdString();

    // The engine's content server, a setting of the installation: found in
    // the modules folder the host made at its first start.
    ASSERT_EQ(run("sleep 1\n"), 0) << output;
    QDirIterator it(QString::fromStdString(env.path("home")), {"modules"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    ASSERT_TRUE(it.hasNext());
    const QString modules = QDir(QString::fromStdString(env.dir())).relativeFilePath(it.next());
    env.writeFile(modules.toStdString() + "/lattix.json",
                  json({{"server", server.baseUrl() + "/cdn"}, {"retries", 0}}).dump());
    nr::test::trustPlainHttp(server);
  }

  void addRoutes() override {
    content = env.makeDir("content");
    server.route("GET", "/api/getGameConfigs", HttpRoute::json(R"({"retcode":0,"message":"","data":{"launch_configs":[
        {"game":{"slug":"g1"},"exe_file_name":"game.exe","default_download_mode":"DOWNLOAD_MODE_CHUNK"}]}})"));
    server.serveFolder("/cdn/", content);
  }

  // Path -> MD5 of every file below `dir`, the engine's own folders left out.
  static std::map<std::string, std::string> digests(const std::string& dir) {
    std::map<std::string, std::string> out;
    const QString root = QString::fromStdString(dir);
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const QString relative = QDir(root).relativeFilePath(path);
      if (relative.startsWith("chunk/") || relative.startsWith("staging/") || relative == "config.ini") continue;
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      out[relative.toStdString()] = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex().toStdString();
    }
    return out;
  }

  // The script's steps, the events and the warnings of the host's log, to
  // show with a failure.
  std::string story() const {
    std::string out;
    for (const std::string& line : logLines())
      if (line.find("hunk") != std::string::npos || line.find("attix") != std::string::npos || line.find("Script") != std::string::npos || line.find("Launcher event") != std::string::npos ||
          line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos)
        out += line + "\n";
    return out;
  }

  std::string startRequest() const {
    return json({{"gameSlug", "g1"}, {"path", env.path("games/g1")}}).dump();
  }
  // The game's online information first: nothing is installed yet, so the
  // engine has no folder to check a version in and only the information
  // arrives.
  static std::string prologue() {
    return R"(SetGameIdMap {"games":[{"gameSlug":"g1","gameId":"1","gameExeName":"game.exe"}]})"
           "\nCheckGameUpdate g1\n"
           "wait updateGameInfo \"gameSlug\":\"g1\"\n";
  }

  std::string content;
};

TEST_F(ChunkHost, AChunkInstallRunsFromStartDownloadToSuccess) {
  if (IsSkipped()) return;
  const std::string script = prologue() + "StartDownload " + startRequest() +
                             "\n"
                             "wait updateDownloadStatus \"status\":\"success\"\n";
  ASSERT_EQ(run(script), 0) << output << story();
  EXPECT_EQ(digests(env.path("games/g1")), digests(env.path("source")));
  const auto lines = logLines();
  const int start = find(lines, "[LauncherController::StartDownload] " + startRequest());
  ASSERT_GE(start, 0);
  const int success = find(lines, R"(Launcher event: updateDownloadStatus {)", start);
  ASSERT_GT(success, start);
  EXPECT_NE(find(lines, R"("downloadMode":"chunk")", start), -1);
  EXPECT_NE(find(lines, R"("status":"success")", start), -1);
}

class BetaChunkHost : public ChunkHost {
 protected:
  json moreApp() const override { return {{"EnableBetaLogin", true}}; }
  void addRoutes() override {
    ChunkHost::addRoutes();
    // The download's manifest is refused once, as for an expired credential.
    // Version checks running beside it are answered: which task asks first
    // is up to the scheduler.
    server.route("GET", "/cdn/manifest/p1/main/" + md5Hex("pw") + ".json", [this] {
      HttpRoute r;
      r.handler = [this](const nr::test::HttpRequestRecord& request) {
        if (request.header("X-Lattix-Action") == "download" && downloadAsks++ == 0)
          return HttpRoute::text("forbidden", 403);
        return HttpRoute::text(nr::test::readFile(content + "/manifest/p1/main/" + md5Hex("pw") + ".json"));
      };
      return r;
    }());
  }
  static std::string md5Hex(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString();
  }
  std::atomic<int> downloadAsks{0};
};

TEST_F(BetaChunkHost, ATokenRefusalWaitsForTheSameCredentialAndThenStartsTheSavedRequest) {
  if (IsSkipped()) return;
  const std::string script = prologue() +
                             R"(SendBetaLoginCredential {"cookie":"cookie-A-77","aid":"1"})"
                             "\nStartDownload " +
                             startRequest() +
                             "\n"
                             "wait updateDownloadStatus \"errorCode\":\"10002-0-0\"\n"
                             R"(SendBetaLoginCredential {"cookie":"cookie-A-77","aid":"1"})"
                             "\n"
                             "wait updateDownloadStatus \"status\":\"success\"\n";
  ASSERT_EQ(run(script), 0) << output << story();
  EXPECT_EQ(digests(env.path("games/g1")), digests(env.path("source")));
  const auto lines = logLines();
  const int failed = find(lines, R"("errorCode":"10002-0-0")");
  ASSERT_GE(failed, 0);
  EXPECT_GE(find(lines, " [g1] download failed, try to fetch online resource again. error code: 10002-0-0"), 0);
  // The second start is the saved request, replayed after the credential.
  const int credential = find(lines, "Script call: SendBetaLoginCredential", failed);
  ASSERT_GT(credential, failed);
  EXPECT_GT(find(lines, "[LauncherController::StartDownload] " + startRequest(), credential), credential);
  for (const std::string& line : lines) EXPECT_EQ(line.find("cookie-A-77"), std::string::npos) << line;
}

}  // namespace
