#pragma once
// Shared set-up of the package-mode tests: configured process, key-value
// store, a game data center with an install folder, a loopback server that
// serves the folder "cdn", and the telemetry events sent.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QStringList>

#include <map>
#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Model/DownloadFileModel.h"
#include "ReportFixture.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/RunProgram.h"

namespace pkgtest {

using nlohmann::json;

inline std::string Md5(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex().toStdString();
}

// Writes a content tree below env/<rel> with its pkg_manifest.
inline void WriteTree(const nr::test::TempEnv& env, const std::string& rel,
                      const std::map<std::string, std::string>& files) {
  std::string manifest;
  for (const auto& [name, content] : files) {
    env.writeFile(rel + "/" + name, content);
    manifest += json{{"remoteName", name}, {"md5", Md5(content)}, {"fileSize", content.size()}}.dump() + "\n";
  }
  env.writeFile(rel + "/pkg_manifest", manifest);
}

// Packs the folder env/<rel> into `archive` with 7z (more of its switches
// in `options`, as "-mx0" to store only); the package entry of the archive
// served at `url`.
inline json PackFolder(const nr::test::TempEnv& env, const std::string& rel, const std::string& archive,
                       const std::string& url, const QStringList& options = {}) {
  EXPECT_EQ(nr::test::runProgram("7z", QStringList{"a", "-t7z"} + options + QStringList{QString::fromStdString(archive), "."},
                                 env.path(rel)),
            0);
  const std::string data = nr::test::readFile(archive);
  qint64 unpacked = 0;
  for (const auto& [path, content] : nr::test::fileTree(env.path(rel))) unpacked += content.size();
  return {{"url", url}, {"md5", Md5(data)}, {"size", data.size()}, {"decompressed_size", unpacked}};
}

class PackageTest : public report::ReportTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv")));
    configure();
    ASSERT_TRUE(server.start());
    cdn = env.makeDir("cdn");
    game = env.makeDir("game");
    dc = DataCenter::GetDataCenterByGame(slug);
    dc->UpdateInstallPath(QString::fromStdString(game));
  }
  void TearDown() override {
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }
  // Serves cdn/ (at the given rate, 0 for none).
  void serve(long long rate = 0) {
    nr::test::HttpTestServer::FolderOptions o;
    o.bytesPerSecond = rate;
    server.serveFolder("/cdn/", cdn, o);
  }
  std::string url(const std::string& name) const { return server.baseUrl() + "/cdn/" + name; }
  // A downloaded package file: in the game folder's own downloads folder.
  std::string downloaded(const std::string& name) const { return game + "/.nr-package/downloads/" + name; }
  // A package file on the server.
  DownloadFileModel Package(const std::string& name, const std::string& content, const char* id = "game",
                            int kind = 1) {
    env.writeFile("cdn/" + name, content);
    DownloadFileModel m;
    m.valid = true;
    m.url = QString::fromStdString(url(name));
    m.fileName = QString::fromStdString(name);
    m.md5 = QString::fromStdString(Md5(content));
    m.size = static_cast<qint64>(content.size());
    m.decompressedSize = m.size;
    m.type = id;
    m.kind = kind;
    m.gameSlug = slug;
    return m;
  }
  // Events sent since the last clearRecords.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    const std::vector<std::string> texts = recordTexts("Telemetry_ReportToLogUpload");
    for (size_t i = mark; i < texts.size(); ++i) {
      const json log = json::parse(texts[i])["uploadContent"]["logInfo"];
      if (log["action_name"] == name) out.push_back(log["c_body"]);
    }
    return out;
  }
  size_t eventCount() const { return recordTexts("Telemetry_ReportToLogUpload").size() - mark; }
  void clearRecords() { mark = recordTexts("Telemetry_ReportToLogUpload").size(); }

  const QString slug = QStringLiteral("g1");
  nr::test::HttpTestServer server;
  std::string cdn;
  std::string game;
  DataCenter* dc = nullptr;
  size_t mark = 0;
};

}  // namespace pkgtest
