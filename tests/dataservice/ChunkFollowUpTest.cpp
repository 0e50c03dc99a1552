// A chunk-mode game through the real install controller: the branches reply
// of a cycle names its chunk data, the end of the cycle starts the version
// query of the game's controller, and the answers of the chunk engine come
// back as the update check and the install information.
#include <gtest/gtest.h>

#include "Control/InstallPkgController.h"
#include "Control/LauncherController.h"
#include "DataServiceFixture.h"
#include "NRQComm/LattixChunk.h"
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/HttpTestServer.h"

namespace ds_test {
namespace {

class ChunkFollowUp : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    env.writeFile("src/bin/game.exe", nr::test::randomBytes(200 << 10, 3));
    env.writeFile("src/data/a.txt", "alpha\n");
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(
        nr::test::chunkContent(env.path("src"), env.path("cdn"), "main", "pw", "1.0.0", 64 << 10), &err))
        << err;
  }
  nr::test::HttpTestServer server;
};

TEST_F(ChunkFollowUp, VersionCheckReachesTheGameControllerAndItsAnswersComeBack) {
  fakeControllers = false;
  start();
  ASSERT_TRUE(LattixExporter::Instance()->Init(
      "", QString::fromStdString(R"({"server": ")" + server.baseUrl() + R"(/cdn", "progress_interval_ms": 20, "retries": 0})"),
      0, 0));
  const std::string game = env.makeDir("game");
  Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true)
      .setString("g1", json{{"gameSlug", "g1"}, {"persistentInstallPath", game}, {"installPath", game}}.dump());
  DataCenter* dc = DataCenter::GetDataCenterByGame("g1");
  service->SetGameIdsMap(R"({"games":[{"gameSlug":"g1","gameId":"1"}]})");

  service->CheckOnlineAndNotify({"g1"});
  runPostedTasks();
  service->onGetGameBranches(true, R"({"game_branches":[{"game":{"slug":"g1"},
      "main":{"branch":"main","package_id":"pkg1","password":"pw","tag":"1.0.0"}}]})", {"g1"}, 0);
  // The branches reply took the game's AB-test mode (none here); chunk mode
  // stands in for a test that chose it.
  dc->SetLattixMode("chunk");
  finishAll({"g1"}, 0, 0);
  EXPECT_FALSE(service->IsRequesting());
  ASSERT_TRUE(nr::test::waitUntil([&] { return !installInfos.empty(); }, 60000));
  nr::test::spinFor(50);

  EXPECT_EQ(trace, (std::vector<std::string>{"status:g1", "installinfo:g1", "status:g1", "check:g1"}));
  EXPECT_TRUE(dc->IsChunkVersionReady());
  EXPECT_EQ(dc->GetChunkGameVersion().latestVersion, "1.0.0");
  const json info = json::parse(installInfos[0]);
  EXPECT_GT(std::stoll(info["unzipSpace"].get<std::string>()), InstallPkgController::kChunkSizeMargin);
  EXPECT_EQ(info["unzipSpace"], std::to_string(dc->GetChunkSize().downloadUncompressedSize));
  EXPECT_EQ(statuses.back()["status"], "need_get_game");

  // Another cycle asks the same controller again; its answers still come once.
  const auto controller = LauncherController::instance().GetInstallPkgController("g1");
  EXPECT_EQ(controller, LauncherController::instance().GetInstallPkgController("g1"));
  EXPECT_NE(controller, LauncherController::instance().GetPluginInstallPkgController("g1"));
  trace.clear();
  service->CheckOnlineAndNotify({"g1"});
  runPostedTasks();
  finishAll({"g1"}, 1);
  ASSERT_TRUE(nr::test::waitUntil([&] { return installInfos.size() == 2; }, 60000));
  nr::test::spinFor(100);
  EXPECT_EQ(trace, (std::vector<std::string>{"status:g1", "installinfo:g1", "status:g1", "check:g1"}));
}

}  // namespace
}  // namespace ds_test
