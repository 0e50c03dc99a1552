// A write-back that fails under a job, as a disk that loses a write does:
// the system tells it once, to the first flush or sync of the folder's
// descriptor, here the flush ahead of the job's writes. The job fails with
// the reason, records no version and leaves the version before as it was,
// in both modes, installs and updates alike.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/RunProgram.h"
#include "nrtest/TempEnv.h"

namespace {

using nlohmann::json;
using nr::test::fileTree;
using nr::test::randomBytes;

std::string Md5(const std::string& data) {
  return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toHex().toStdString();
}

class WriteBack : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
  }
  static std::map<std::string, std::string> Version(unsigned seed) {
    std::map<std::string, std::string> files = {{"bin/game.exe", randomBytes(600 << 10, seed)},
                                                {"data/a.txt", "alpha " + std::to_string(seed) + "\n"}};
    for (int i = 0; i < 30; ++i) files["data/f" + std::to_string(i)] = randomBytes(4096 + i, seed * 100 + i);
    return files;
  }
  void Write(const std::string& dir, const std::map<std::string, std::string>& files, bool withList) {
    std::string list;
    for (const auto& [name, content] : files) {
      env.writeFile(dir + "/" + name, content);
      list += json{{"remoteName", name}, {"md5", Md5(content)}, {"fileSize", content.size()}}.dump() + "\n";
    }
    if (withList) env.writeFile(dir + "/pkg_manifest", list);
  }
  // The game's web data with one archive of `files` as version `version`.
  json PackageModel(const std::map<std::string, std::string>& files, const std::string& version) {
    const std::string dir = "src-" + version;
    Write(dir, files, true);
    const std::string name = "game_" + version + ".7z";
    EXPECT_EQ(nr::test::runProgram("7z", {"a", "-t7z", QString::fromStdString(env.path("cdn/" + name)), "."},
                                   env.path(dir)),
              0);
    const std::string data = nr::test::readFile(env.path("cdn/" + name));
    qint64 unpacked = 0;
    for (const auto& [path, content] : fileTree(env.path(dir))) unpacked += content.size();
    const json pkg = {{"url", server.baseUrl() + "/cdn/" + name}, {"md5", Md5(data)}, {"size", data.size()},
                      {"decompressed_size", unpacked}};
    return {{"main", {{"major", {{"version", version}, {"res_list_url", server.baseUrl() + "/cdn/res"},
                                 {"game_pkgs", {pkg}}}}}}};
  }
  void ChunkContent(const std::map<std::string, std::string>& files, const std::string& version) {
    const std::string dir = "chunk-src-" + version;
    Write(dir, files, false);
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(
        nr::test::chunkContent(env.path(dir), env.path("cdn"), "main", "pw", version), &err))
        << err;
  }
  // Runs a helper to its end; what it printed. `faulty`: the first flush
  // ahead of the game folder's file system fails its write-back.
  std::string Run(const std::string& program, const QStringList& args, bool faulty) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    if (faulty) {
      e.insert("LD_PRELOAD", QString::fromStdString(nr::test::binDir() + "/libnr-wb-fault.so"));
      e.insert("NR_WB_FAULT", "syncfs");
      e.insert("NR_WB_FAULT_THREAD", "nr-flush-ahead");
      e.insert("NR_WB_FAULT_WATCH", QString::fromStdString(game));
      // A sanitizer's runtime then is not the first library: it still works.
      e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + (e.value("ASAN_OPTIONS").isEmpty() ? "" : ":") +
                                   "verify_asan_link_order=0");
    }
    QProcess p;
    p.setProcessEnvironment(e);
    p.start(QString::fromStdString(nr::test::binDir() + "/" + program), args);
    EXPECT_TRUE(p.waitForFinished(120000)) << program;  // a hang guard only
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed().toStdString();
  }
  std::string PackageJob(const json& model, const std::string& type, bool faulty) {
    const json job = {{"kv", env.makeDir("kv")}, {"slug", "g1"}, {"game", game}, {"model", model}, {"type", type}};
    const std::string file = env.writeFile("job-" + std::to_string(jobs++) + ".json", job.dump());
    return Run("package_job_helper", {QString::fromStdString(file)}, faulty);
  }
  std::string ChunkJob(bool faulty) {
    return Run("chunk_engine_helper",
               {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(game), "0", "download"},
               faulty);
  }
  std::map<std::string, std::string> Installed() const {
    return fileTree(game, {"config.ini", ".nr-package", "chunk", "staging", "pkg_manifest"});
  }
  std::string Ini() const { return nr::test::readFile(game + "/config.ini"); }

  nr::test::HttpTestServer server;
  std::string game;
  int jobs = 0;
};

TEST_F(WriteBack, AWriteBackLostUnderAJobFailsItInBothModes) {
  const auto v1 = Version(1), v2 = Version(2);
  struct Case {
    const char* what;
    bool chunk;
    bool update;
    const char* answer;
  };
  const Case cases[] = {
      {"package install", false, false, "failed 8005-0-0"},
      {"package update", false, true, "failed 8005-0-0"},
      {"chunk install", true, false, "Failed 7"},
      {"chunk update", true, true, "Failed 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    game = env.makeDir(std::string("game-") + (c.chunk ? "chunk" : "package") + (c.update ? "-update" : "-install"));
    std::map<std::string, std::string> before;
    json model;
    if (c.update) {
      if (c.chunk) ChunkContent(v1, "1.0.0");
      const std::string done = c.chunk ? ChunkJob(false) : PackageJob(PackageModel(v1, "1.0.0"), "install", false);
      ASSERT_EQ(done, c.chunk ? "Success 0" : "success 0-0-0");
      before = Installed();
      ASSERT_EQ(nr::test::differingFiles(before, v1), std::set<std::string>());
    }
    if (c.chunk) ChunkContent(v2, "2.0.0");
    const std::string answer = c.chunk ? ChunkJob(true) : PackageJob(PackageModel(v2, "2.0.0"), c.update ? "update" : "install", true);
    EXPECT_EQ(answer, c.answer);
    // The version before, whole; no record names the new one.
    EXPECT_EQ(nr::test::differingFiles(Installed(), before), std::set<std::string>());
    EXPECT_EQ(Ini().find("2.0.0"), std::string::npos) << Ini();
    EXPECT_EQ(nr::test::readFile(game + "/chunk/lattix-state.json").find("2.0.0"), std::string::npos);
  }
}

}  // namespace
