// Deprecated-file removal with its events, the game id map and the global
// data center's account id in event records.
#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>

#include "Common/KVStore.h"
#include "Manager/DataCenter.h"
#include "Manager/GlobalDataCenter.h"
#include "ReportFixture.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Attrib : public report::ReportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
  }
  void TearDown() override {
    DataCenter::SetFileRemoverForTest(nullptr);
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  DataCenter* Installed(const std::string& slug) {
    DataCenter* dc = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    dc->SetInstallPath(QString::fromStdString(env.makeDir("games/" + slug)));
    return dc;
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::vector<std::pair<std::string, json>> out;
    for (const std::string& text : recordTexts("Telemetry_ReportToLogUpload")) {
      const json record = json::parse(text);
      out.emplace_back(record["uploadContent"]["logInfo"]["action_name"].get<std::string>(),
                       record["uploadContent"]["logInfo"]["c_body"]);
    }
    return out;
  }
};

TEST_F(Attrib, DeprecatedFilesOnARealFolder) {
  DataCenter* dc = Installed("dep");
  const std::string dir = env.path("games/dep");
  env.writeFile("games/dep/a.dll", "a");
  env.writeFile("games/dep/Data/b.pak", "b");
  fs::permissions(dir + "/Data/b.pak", fs::perms::owner_read);  // read-only
  env.writeFile("games/dep/locked.dll", "l");
  env.makeDir("games/dep/folder.dll");
  env.writeFile("games/outside.txt", "o");
  env.writeFile("games/dep/Sub/c.dat", "c");
  DataCenter::SetFileRemoverForTest([](const QString& path) {
    if (path.endsWith("locked.dll")) return false;  // in use elsewhere
    return QFile::remove(path);
  });
  dc->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"a.dll","md5":"x"},{"name":"missing.dll"},
      {"name":"Data/b.pak"},{"name":"folder.dll"},{"name":"../outside.txt"},{"name":"/etc/hostname"},
      {"name":"Sub\\..\\..\\outside.txt"},{"name":"locked.dll"}]})");
  dc->DeleteDeprecatedFiles();

  EXPECT_FALSE(fs::exists(dir + "/a.dll"));
  EXPECT_FALSE(fs::exists(dir + "/Data/b.pak"));
  EXPECT_TRUE(fs::exists(dir + "/locked.dll"));
  EXPECT_TRUE(fs::is_directory(dir + "/folder.dll"));
  EXPECT_TRUE(fs::exists(env.path("games/outside.txt"))) << "nothing outside the game folder";
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "qlt_game_delete");
  EXPECT_EQ(sent[0].second["file_content"], "[a.dll,Data/b.pak,locked.dll]");
  EXPECT_EQ(sent[0].second["file_sum_num"], "3");
  EXPECT_EQ(sent[0].second["download_mode"], "");
  EXPECT_EQ(sent[1].first, "qlt_game_delete_finish");
  EXPECT_EQ(sent[1].second["file_content1"], "[a.dll,Data/b.pak]");
  EXPECT_EQ(sent[1].second["file_content2"], "[locked.dll]");
  EXPECT_EQ(sent[1].second["result"], "fail");
  EXPECT_EQ(sent[1].second["fail_code"], "4008-3-2");
  EXPECT_EQ(sent[1].second["game_key"], "dep");

  // Nothing found: no event.
  dc->DeleteDeprecatedFiles();
  EXPECT_EQ(events().size(), 4u) << "locked.dll is still there";
  DataCenter* none = Installed("none");
  none->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"gone.dll"}]})");
  none->DeleteDeprecatedFiles();
  EXPECT_EQ(events().size(), 4u);
}

TEST_F(Attrib, AllDeprecatedFilesRemoved) {
  DataCenter* dc = Installed("clean");
  env.writeFile("games/clean/x.dll", "x");
  dc->UpdateDeprecatedFile(R"({"deprecated_files":[{"name":"x.dll"}]})");
  dc->DeleteDeprecatedFiles();
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].second["result"], "success");
  EXPECT_EQ(sent[1].second["fail_code"], "");
  EXPECT_EQ(sent[1].second["file_content2"], "[]");
}

TEST_F(Attrib, GameIdMap) {
  EXPECT_TRUE(DataCenter::GetGameIdBySlug("g1").isEmpty());
  EXPECT_TRUE(DataCenter::GameIdMap().isEmpty()) << "an empty map stays empty";
  DataCenter::SetGameIdsMap(R"({"games":[{"gameSlug":"g1","gameId":"101","gameExeName":"G1.exe"},
                                          {"gameSlug":"g2","gameId":"102"}]})");
  EXPECT_EQ(DataCenter::GetGameIdBySlug("g1"), QString("101"));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameExeName(), QString("G1.exe"));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g2")->GetGameId(), QString("102"));
  EXPECT_TRUE(DataCenter::GetGameIdBySlug("g3").isEmpty());
  EXPECT_EQ(DataCenter::GameIdMap().keys(), QStringList({"g1", "g2", "g3"}));

  DataCenter::SetGameIdsMap("not json");
  DataCenter::SetGameIdsMap(R"({"other":[]})");
  EXPECT_EQ(DataCenter::GameIdMap().size(), 3);
  DataCenter::SetGameIdsMap(R"({"games":[{"gameSlug":"g2","gameId":"202"}]})");
  EXPECT_EQ(DataCenter::GameIdMap().keys(), QStringList({"g2"}));
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameId(), QString("101")) << "kept by the data center";
  EXPECT_EQ(DataCenter::GetDataCenterByGame("g1")->GetGameExeName(), QString("G1.exe"));
}

TEST_F(Attrib, AccountIdInEveryEventRecord) {
  GlobalDataCenter* global = GlobalDataCenter::instance();
  EXPECT_EQ(GlobalDataCenter::instance(), global);
  auto& reporter = Nerith::Common::StackSingleton<Nerith::Base::DataUploadReport>::getInstance();
  reporter.report("before", json::object());
  global->setAid("aid-7");
  global->previousCookie = global->cookie;
  global->cookie = "c1";
  reporter.report("after", json::object());
  const auto texts = recordTexts("Telemetry_ReportToLogUpload");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[0])["uploadContent"]["userInfo"], (json{{"aid", ""}}));
  EXPECT_EQ(json::parse(texts[1])["uploadContent"]["userInfo"], (json{{"aid", "aid-7"}}));
  EXPECT_EQ(global->getProviderData().dump(), R"({"userInfo":{"aid":"aid-7"}})");
}

}  // namespace
