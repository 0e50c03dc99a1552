// The chunk engine through its client classes, against content trees that
// the packing code builds and the loopback server's folder mode serves.
#include "NRQComm/LattixChunk.h"
#include "lattix/Engine.h"
#include "nrtest/ChunkContent.h"
#include "nrtest/Cores.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using nr::test::HttpRoute;
using nr::test::randomBytes;
using nr::test::readFile;
using nr::test::fileTree;

struct Outcome {
  LattixChunkNormalDownloadResp result;  // version and download results
  LattixChunkSizeResp size;
  std::vector<LattixChunkNormalDownloadResp> progress;
  bool done = false;
};

class ChunkEngineTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    server.serveFolder("/cdn/", env.makeDir("cdn"));
    nr::test::trustPlainHttp(server);
    configure(R"("retries": 1, "low_speed_time_s": 30)");
    source = env.makeDir("src");
    env.writeFile("src/bin/game.exe", randomBytes(700 << 10, 1));
    env.writeFile("src/data/a.txt", "alpha\n");
    env.writeFile("src/data/empty.dat", "");
    env.writeFile("src/Audio/English/v.pck", randomBytes(300 << 10, 2));
    pack("src", "main", "pw", "1.0.0");
    install = env.path("game");
  }
  void configure(const std::string& extra) {
    ASSERT_TRUE(LattixExporter::Instance()->Init(
        "", QString::fromStdString("{\"server\": \"" + server.baseUrl() + "/cdn\", \"progress_interval_ms\": 20, \"parallel\": 4, " + extra + "}"),
        0, 0));
  }
  void pack(const std::string& src, const std::string& branch, const std::string& password, const std::string& version,
            const std::string& buildId = "") {
    lattix::BuildOptions o;
    o.source = env.path(src);
    o.out = env.path("cdn");
    o.package_id = "pkg1";
    o.branch = branch;
    o.password = password;
    o.version = version;
    o.build_id = buildId.empty() ? "b" + version : buildId;
    o.depots = {{"game", ""}, {"en-us", "Audio/English"}};
    o.chunk_size = 256 << 10;
    std::string err;
    ASSERT_TRUE(lattix::buildContentTree(o, &err)) << err;
  }
  QString request(const char* action, const std::string& branch = "main", const std::string& password = "pw",
                  bool pre = false, const std::string& token = "") {
    QJsonObject o{{"package_id", "pkg1"},
                  {"branch", QString::fromStdString(branch)},
                  {"password", QString::fromStdString(password)},
                  {"action", action},
                  {"install_dir", QString::fromStdString(install)},
                  {"staging_dir", QString::fromStdString(install + "/staging")},
                  {"chunk_dir", QString::fromStdString(install + "/chunk")},
                  {"pre_download", pre},
                  {"current_version", ""},
                  {"matching_field_list", QJsonArray{"game", "en-us"}}};
    if (!token.empty()) o["token"] = QString::fromStdString(token);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented));
  }
  // The engine called straight, with reports every 10 ms, for this
  // fixture's package and game.
  lattix::Config engineConfig() const {
    lattix::Config cfg;
    cfg.server = server.baseUrl() + "/cdn";
    cfg.progressIntervalMs = 10;
    return cfg;
  }
  lattix::Request engineRequest(lattix::Action action) const { return nr::test::chunkTaskRequest(action, install); }
  // Runs one request on a task and waits for its result.
  Outcome runTask(const QString& json, const std::function<void(LattixChunkTask&, Outcome&)>& during = nullptr) {
    Outcome out;
    auto task = LattixChunkTask::MakeChunkTask();
    auto fin = [&out](auto r) {
      static_cast<LattixChunkResp&>(out.result) = r;
      out.done = true;
    };
    QObject::connect(task.data(), &LattixChunkTask::ChunkVersionTaskFinished, [&](const LattixChunkVersionResp& r) {
      static_cast<LattixChunkVersionResp&>(out.result) = r;
      out.done = true;
    });
    QObject::connect(task.data(), &LattixChunkTask::ChunkSizeTaskFinished, [&](const LattixChunkSizeResp& r) {
      out.size = r;
      fin(r);
    });
    QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskFinished, [&](const LattixChunkNormalDownloadResp& r) {
      out.result = r;
      out.done = true;
    });
    QObject::connect(task.data(), &LattixChunkTask::ChunkRepairDownloadTaskFinished, [&](const LattixChunkRepairDownloadResp& r) {
      out.result = r;
      out.done = true;
    });
    QObject::connect(task.data(), &LattixChunkTask::ChunkDeleteDatabaseTaskFinished, [&](const LattixChunkDeleteDatabaseResp& r) { fin(r); });
    auto onProgress = [&out](const LattixChunkNormalDownloadResp& r) { out.progress.push_back(r); };
    QObject::connect(task.data(), &LattixChunkTask::ChunkNormalDownloadTaskProgressChanged, onProgress);
    QObject::connect(task.data(), &LattixChunkTask::ChunkRepairDownloadTaskProgressChanged, onProgress);
    auto* req = new LattixChunkReq;
    EXPECT_TRUE(req->FromJsonStr(json));
    EXPECT_TRUE(task->Start(req));
    EXPECT_TRUE(task->IsRunning());
    EXPECT_FALSE(task->GetTaskGuid().isEmpty());
    if (during) during(*task, out);
    EXPECT_TRUE(nr::test::waitUntil([&] { return out.done; }, 30000));
    EXPECT_FALSE(task->IsRunning());
    EXPECT_EQ(out.result.task_guid, task->GetTaskGuid().toStdString());
    return out;
  }
  size_t chunkRequests() const {
    size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path.rfind("/cdn/chunks/", 0) == 0) ++n;
    return n;
  }
  std::map<std::string, std::string> installed() const { return fileTree(install, {"staging", "chunk"}); }

  nr::test::HttpTestServer server;
  std::string source, install;
};

TEST(LattixNames, ActionsAndRequests) {
  for (int a = 1; a <= 5; ++a)
    EXPECT_EQ(lattix::chunk::ActionNameToActionType(lattix::chunk::ActionTypeToActionName(a)), a);
  EXPECT_EQ(lattix::chunk::ActionTypeToActionName(9), "");
  LattixChunkReq req;
  EXPECT_FALSE(req.FromJsonStr("{\"action\": \"explode\"}"));
  EXPECT_FALSE(req.FromJsonStr("not json"));
  EXPECT_TRUE(req.FromJsonStr(R"({"action": "repair", "branch": "main", "pre_download": true, "matching_field_list": ["game", "ja-jp"]})"));
  EXPECT_EQ(req.action, 4);
  EXPECT_EQ(req.matching_field_list, (QStringList{"game", "ja-jp"}));
  EXPECT_TRUE(req.pre_download);
  // Queued connections need the records registered under their names.
  LattixExporter::Instance()->Init("", "", 0, 0);
  for (const char* name : {"LattixChunkVersionResp", "LattixChunkSizeResp", "LattixChunkNormalDownloadResp",
                           "LattixChunkRepairDownloadResp", "LattixChunkDeleteDatabaseResp"})
    EXPECT_NE(QMetaType::type(name), 0) << name;
}

TEST_F(ChunkEngineTest, InstallIsByteIdenticalWithProgressAndState) {
  Outcome size = runTask(request("fetch_size"));
  EXPECT_EQ(size.result.status, "Success");
  EXPECT_EQ(size.size.compressed_size, (700 << 10) + 6 + (300 << 10));
  EXPECT_EQ(size.size.uncompressed_size, size.size.compressed_size);

  Outcome dl = runTask(request("download"));
  ASSERT_EQ(dl.result.status, "Success") << dl.result.error_msg;
  EXPECT_EQ(dl.result.error_code, 0);
  EXPECT_EQ(installed(), fileTree(source));
  EXPECT_EQ(dl.result.server_version, "1.0.0");
  EXPECT_EQ(dl.result.local_version, "1.0.0");
  EXPECT_EQ(dl.result.local_depot_versions.at("en-us"), "1.0.0");
  EXPECT_EQ(dl.result.server_depot_versions.at("game"), "1.0.0");
  ASSERT_EQ(dl.result.depot_list.size(), 2u);
  for (const auto& d : dl.result.depot_list) EXPECT_EQ(d.status, "Success");
  // Progress as the managers read it: PreProcessing first, then Progressing, a monotone count.
  ASSERT_GE(dl.progress.size(), 2u);
  EXPECT_EQ(dl.progress.front().status, "PreProcessing");
  int last = -1;
  for (const auto& p : dl.progress) {
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(p.json)).object();
    EXPECT_TRUE(p.status == "PreProcessing" || p.status == "Progressing") << p.status;
    EXPECT_EQ(o.value("status").toString().toStdString(), p.status);
    if (p.status == "Progressing") {
      EXPECT_EQ(o.value("total_chunk_num").toInt(), 3 + 1 + 2 + 0);
    }
    EXPECT_GE(o.value("current_successful_chunk_num").toInt(), last);
    last = o.value("current_successful_chunk_num").toInt();
    EXPECT_TRUE(o.value("depot_list").isArray());
  }

  Outcome ver = runTask(request("fetch_version"));
  EXPECT_EQ(ver.result.local_version, "1.0.0");
  EXPECT_EQ(ver.result.server_version, "1.0.0");
  EXPECT_EQ(ver.result.server_depot_versions.size(), 2u);
  EXPECT_EQ(runTask(request("fetch_size")).size.compressed_size, 0);

  EXPECT_EQ(runTask(request("delete_database")).result.status, "Success");
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-state.json"));
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "");
}

// What a record names is on disk before it: the staged files before the
// job names the switch, the moved files before the state names the build.
TEST_F(ChunkEngineTest, TheSwitchIsRecordedAfterItsFilesAreDurableAndTheStateAfterItsMoves) {
  const std::string log = env.path("durable.log");
  ::setenv("NR_DURABLE_LOG", log.c_str(), 1);
  const Outcome dl = runTask(request("download"));
  ::unsetenv("NR_DURABLE_LOG");
  ASSERT_EQ(dl.result.status, "Success") << dl.result.error_msg;
  std::vector<std::string> steps;
  std::istringstream in(readFile(log));
  const auto endsWith = [](const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("volume\t", 0) == 0) steps.push_back("volume");
    else if (line.rfind("placed\t", 0) == 0 && endsWith(line, "/lattix-job.json")) steps.push_back("job");
    else if (line.rfind("placed\t", 0) == 0 && endsWith(line, "/lattix-state.json")) steps.push_back("state");
  }
  std::string seen;
  for (const std::string& s : steps) seen += s + " ";
  EXPECT_NE(seen.find("volume job volume state "), std::string::npos) << seen;
  EXPECT_EQ(installed(), fileTree(source));
}

TEST_F(ChunkEngineTest, RepairRefetchesOnlyTheBadChunk) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  std::string exe = readFile(install + "/bin/game.exe");
  exe[300 << 10] ^= 0x01;  // inside the second chunk of four
  env.writeFile("game/bin/game.exe", exe);
  ::unlink((install + "/data/a.txt").c_str());
  server.clearRequests();
  Outcome rep = runTask(request("repair"));
  ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
  EXPECT_EQ(installed(), fileTree(source));
  EXPECT_EQ(chunkRequests(), 2u);  // the damaged chunk and the missing file's one
}

// A good range of the installed file is copied, not hashed again: one
// written over or cut off after it was found good fails the built file's
// whole check, and is fetched.
TEST_F(ChunkEngineTest, AnInstalledRangeChangedBeforeItIsCopiedIsFetched) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const std::string good = readFile(install + "/bin/game.exe");
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "written over");
    std::string exe = good;
    exe[300 << 10] ^= 0x01;  // the second chunk of three
    env.writeFile("game/bin/game.exe", exe);
    std::atomic<int> passes{0};
    lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
      if (std::string(name) != "assemble" || passes++) return;
      std::string now = readFile(install + "/bin/game.exe");
      if (cut) now.resize(520 << 10);  // the third, found good a moment ago
      else now[600 << 10] ^= 0x01;
      env.writeFile("game/bin/game.exe", now);
    });
    server.clearRequests();
    Outcome rep = runTask(request("repair"));
    lattix::setFaultHook(nullptr);
    ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
    EXPECT_EQ(passes.load(), 1);
    EXPECT_EQ(installed(), fileTree(source));
    EXPECT_EQ(chunkRequests(), 2u);  // the damaged chunk, then the one changed since
    const QJsonObject end = QJsonDocument::fromJson(QByteArray::fromStdString(rep.result.json)).object();
    EXPECT_EQ(end.value("current_successful_chunk_num").toInt(), end.value("total_chunk_num").toInt());
    EXPECT_GT(end.value("total_chunk_num").toInt(), 0);
  }
}

TEST_F(ChunkEngineTest, PreDownloadFetchesChunksAndLeavesTheInstallAlone) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  env.writeFile("src2/bin/game.exe", randomBytes(700 << 10, 7));
  env.writeFile("src2/data/a.txt", "alpha 2\n");
  env.writeFile("src2/data/empty.dat", "");
  env.writeFile("src2/Audio/English/v.pck", readFile(source + "/Audio/English/v.pck"));
  pack("src2", "pre", "pre-pw", "2.0.0");

  Outcome pre = runTask(request("download", "pre", "pre-pw", true));
  ASSERT_EQ(pre.result.status, "Success") << pre.result.error_msg;
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(pre.result.local_version, "2.0.0");
  EXPECT_EQ(runTask(request("fetch_version", "pre", "pre-pw", true)).result.local_version, "2.0.0");
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "1.0.0");

  server.clearRequests();
  Outcome upd = runTask(request("download", "pre", "pre-pw"));
  ASSERT_EQ(upd.result.status, "Success") << upd.result.error_msg;
  EXPECT_EQ(chunkRequests(), 0u);  // everything came with the pre-download
  EXPECT_EQ(installed(), fileTree(env.path("src2")));
}

TEST_F(ChunkEngineTest, RefusalsEndFailedWithTheirCodes) {
  HttpRoute denied = HttpRoute::text("no", 401);
  server.route("GET", "/cdn/manifest/pkg1/tokened/*", denied);
  server.route("GET", "/cdn/manifest/pkg1/closed/*", HttpRoute::text("no", 403));
  struct Case {
    std::string branch, password;
    int code;
  };
  for (const Case& c : {Case{"tokened", "pw", 3}, Case{"closed", "pw", 48}, Case{"nosuch", "pw", 1}, Case{"main", "wrong", 1},
                        Case{"../main", "pw", 1}}) {
    Outcome o = runTask(request("download", c.branch, c.password, false, "tok"));
    EXPECT_EQ(o.result.status, "Failed") << c.branch;
    EXPECT_EQ(o.result.error_code, c.code) << c.branch;
  }
  bool sawToken = false;
  for (const auto& r : server.requests()) {
    sawToken |= r.header("Authorization") == "Bearer tok";
    EXPECT_EQ(r.header("X-Lattix-Action"), "download") << r.target;
  }
  EXPECT_TRUE(sawToken);
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{}));
}

TEST_F(ChunkEngineTest, AFolderHoldingANulIsRefusedAndCutsNothingShort) {
  const std::string user = env.writeFile("user/notes.txt", "notes");
  const std::string cut = env.path("user") + std::string("\0/x", 3);
  for (const char* action : {"delete_database", "download"}) {
    QJsonObject o = QJsonDocument::fromJson(request(action).toUtf8()).object();
    o["install_dir"] = QString::fromStdString(cut);
    o["staging_dir"] = QString::fromStdString(cut + "/staging");
    o["chunk_dir"] = QString::fromStdString(cut + "/chunk");
    const Outcome out = runTask(QString::fromUtf8(QJsonDocument(o).toJson()));
    EXPECT_EQ(out.result.status, "Failed") << action;
    EXPECT_EQ(nr::test::readFile(user), "notes") << action;
  }
}

TEST_F(ChunkEngineTest, CancelAndStalledServer) {
  HttpRoute hang;
  hang.hang = true;
  server.route("GET", "/cdn/chunks/*", hang);
  // Cancel while every chunk fetch waits on the server. The stall limit is
  // far beyond the wait, so only the cancel can end the task in time.
  configure(R"("retries": 0, "low_speed_time_s": 600)");
  Outcome c = runTask(request("download"), [&](LattixChunkTask& task, Outcome& out) {
    ASSERT_TRUE(server.waitForRequests(2, 30000));
    ASSERT_TRUE(nr::test::waitUntil([&] { return !out.progress.empty(); }, 30000));
    task.Cancel();
    ASSERT_TRUE(nr::test::waitUntil([&] { return out.done; }, 60000));
  });
  EXPECT_EQ(c.result.status, "Cancelled");
  EXPECT_EQ(installed(), (std::map<std::string, std::string>{}));
  // Without a cancel the stall ends the task as a network failure.
  configure(R"("retries": 0, "low_speed_time_s": 1)");
  Outcome s = runTask(request("download"));
  EXPECT_EQ(s.result.status, "Failed");
  EXPECT_EQ(s.result.error_code, lattix::Network);
}

TEST_F(ChunkEngineTest, DamagedContentNeverReachesTheInstall) {
  // A truncated chunk on the server.
  const std::string manifest = env.path("cdn/" + lattix::manifestPath("pkg1", "main", "pw"));
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(manifest))).object();
  const std::string id = doc["depots"].toArray()[1].toObject()["files"].toArray()[0].toObject()["chunks"].toArray()[0]
                             .toObject()["id"].toString().toStdString();
  const std::string blob = env.path("cdn/chunks/" + id.substr(0, 2) + "/" + id);
  const std::string good = readFile(blob);
  env.writeFile("cdn/chunks/" + id.substr(0, 2) + "/" + id, good.substr(0, good.size() / 2));
  Outcome t = runTask(request("download"));
  EXPECT_EQ(t.result.status, "Failed");
  EXPECT_EQ(t.result.error_code, lattix::BadChunk);
  EXPECT_TRUE(installed().empty());
  env.writeFile("cdn/chunks/" + id.substr(0, 2) + "/" + id, good);

  // Manifests that are damaged or name paths outside the install folder.
  const std::string text = readFile(manifest);
  for (const std::string& bad : {std::string("{not json"), std::string(text).replace(text.find("\"data/a.txt\""), 12, "\"../escape\""),
                                 std::string(text).replace(text.find("\"data/a.txt\""), 12, "\"/tmp/abs.tx\"")}) {
    env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), bad);
    Outcome m = runTask(request("download"));
    EXPECT_EQ(m.result.status, "Failed");
    EXPECT_EQ(m.result.error_code, lattix::BadManifest);
  }
  EXPECT_FALSE(fs::exists(env.path("escape")));
  EXPECT_TRUE(installed().empty());
  env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), text);

  // A folder of the install that is a link to elsewhere is never written through.
  const std::string outside = env.makeDir("outside");
  fs::create_directories(install);
  fs::create_directory_symlink(outside, install + "/data");
  Outcome l = runTask(request("download"));
  EXPECT_EQ(l.result.status, "Failed");
  EXPECT_EQ(l.result.error_code, lattix::WriteError);
  EXPECT_TRUE(fileTree(outside).empty());
}

}  // namespace

namespace {

// A chunk of a file of several chunks is checked with the file: served with
// wrong bytes of the right size, the file fails, the bad range is found by
// its id and fetched again with its own check, and the task fails with the
// chunk's code, nothing installed.
TEST_F(ChunkEngineTest, AWrongChunkOfAFileCheckedWholeIsFoundByItsId) {
  const std::string manifest = env.path("cdn/" + lattix::manifestPath("pkg1", "main", "pw"));
  const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(manifest))).object();
  std::string id;
  for (const auto& d : doc["depots"].toArray())
    for (const auto& f : d.toObject()["files"].toArray())
      if (f.toObject()["path"].toString() == "bin/game.exe") id = f.toObject()["chunks"].toArray()[1].toObject()["id"].toString().toStdString();
  ASSERT_FALSE(id.empty());
  const std::string rel = "cdn/chunks/" + id.substr(0, 2) + "/" + id;
  std::string bytes = readFile(env.path(rel));
  bytes[100] ^= 0x01;
  env.writeFile(rel, bytes);
  server.clearRequests();
  Outcome t = runTask(request("download"));
  EXPECT_EQ(t.result.status, "Failed");
  EXPECT_EQ(t.result.error_code, lattix::BadChunk);
  EXPECT_TRUE(installed().empty());
  size_t asked = 0;
  for (const auto& r : server.requests())
    if (r.path == "/" + rel) ++asked;
  EXPECT_EQ(asked, 3u);  // with the file, then once and one retry with its own check
}

TEST_F(ChunkEngineTest, FullDiskEndsFailedWithTheWriteCode) {
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/chunk_engine_helper"),
               {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(install), QString::number(100 << 10)});
  ASSERT_TRUE(helper.waitForFinished(30000));
  EXPECT_EQ(helper.readAllStandardOutput().trimmed().toStdString(), "Failed 7");
  EXPECT_TRUE(installed().empty());
}

// A manifest whose file of one chunk states another MD5 than that chunk's
// fails the download, and that file never reaches the install.
TEST_F(ChunkEngineTest, FileOfOneChunkMustHaveThatChunksMd5) {
  const std::string manifest = env.path("cdn/" + lattix::manifestPath("pkg1", "main", "pw"));
  auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(manifest))).object();
  QJsonArray depots = doc["depots"].toArray();
  bool changed = false;
  for (int d = 0; d < depots.size() && !changed; ++d) {
    QJsonObject depot = depots[d].toObject();
    QJsonArray files = depot["files"].toArray();
    for (int f = 0; f < files.size() && !changed; ++f) {
      QJsonObject file = files[f].toObject();
      if (file["path"].toString() != "data/a.txt") continue;
      ASSERT_EQ(file["chunks"].toArray().size(), 1);
      file["md5"] = QString(32, '0');
      files[f] = file;
      depot["files"] = files;
      depots[d] = depot;
      changed = true;
    }
  }
  ASSERT_TRUE(changed);
  doc["depots"] = depots;
  env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), QJsonDocument(doc).toJson().toStdString());
  Outcome t = runTask(request("download"));
  EXPECT_EQ(t.result.status, "Failed");
  EXPECT_EQ(t.result.error_code, lattix::BadChunk);
  EXPECT_EQ(installed().count("data/a.txt"), 0u);
}

}  // namespace

namespace {

void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The request of `json` with another list of matching fields.
QString withFields(const QString& json, const QJsonArray& fields) {
  QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
  o["matching_field_list"] = fields;
  return QString::fromUtf8(QJsonDocument(o).toJson());
}

// A run killed at a named moment (one fetch at a time, so the moment is
// exact) is resumed: it fetches only the chunks not yet on disk with their
// bytes, and the install ends exact. 6 chunks: game.exe 3, a.txt 1, v.pck 2.
// Counts the installed files the verify of a repair reads whole.
struct VerifyReads {
  std::atomic<int> n{0};
  VerifyReads() {
    lattix::setFaultHook([this](const char* name, lattix::CancelToken&) {
      if (std::string(name) == "verify-read") ++n;
    });
  }
  ~VerifyReads() { lattix::setFaultHook(nullptr); }
};

// The repair that follows a download reads only the files that download did
// not build (those it kept as they were); a file changed after the download
// is read and mended all the same, and a later repair reads everything.
TEST_F(ChunkEngineTest, TheRepairAfterADownloadReadsOnlyWhatItDidNotBuild) {
  VerifyReads reads;
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(reads.n.load(), 0);
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");
  EXPECT_EQ(reads.n.load(), 0) << "a file just built from checked chunks was read again";
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");
  EXPECT_EQ(reads.n.load(), 4) << "a repair of its own reads every file";

  // 1.1.0 changes game.exe only: the download builds it and keeps the other three.
  env.writeFile("src/bin/game.exe", randomBytes(700 << 10, 5));
  pack("src", "main", "pw", "1.1.0");
  reads.n = 0;
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");
  EXPECT_EQ(reads.n.load(), 3);
  EXPECT_EQ(installed(), fileTree(source));

  // A file written over in place between the download and its repair (same
  // size, same inode, at once) is not taken as the one built.
  env.writeFile("src/bin/game.exe", randomBytes(700 << 10, 6));
  pack("src", "main", "pw", "1.2.0");
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  std::string exe = readFile(install + "/bin/game.exe");
  exe[5] ^= 0x20;
  overwrite(install + "/bin/game.exe", exe);
  reads.n = 0;
  server.clearRequests();
  Outcome rep = runTask(request("repair"));
  ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
  EXPECT_EQ(reads.n.load(), 4);
  EXPECT_EQ(chunkRequests(), 1u);
  EXPECT_EQ(installed(), fileTree(source));
}

// The state is written from the engine's compact records in the form a
// plain JSON dump gives (keys, value forms, layout), and read back whole:
// a state of that form written by another writer (extra keys, an MD5 not in
// lowercase hex, a record that is not an object) is taken as it is.
// A repair's verify hashes on one thread for each core it may run on (up to
// one a file), not the machine's count: pinned to one core, two and all.
TEST_F(ChunkEngineTest, ARepairsVerifyHashesOnEveryCoreItMayUse) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");  // takes the files as built: the next ones read all 4
  const lattix::Config cfg = engineConfig();
  const lattix::Request req = engineRequest(lattix::Repair);
  const size_t all = nr::test::allowedCores().size();
  ASSERT_GE(all, 1u);
  for (const size_t cores : {size_t(1), std::min<size_t>(2, all), all}) {
    const size_t expected = std::min<size_t>(cores, 4);
    nr::test::PinnedCores pin(cores);
    ASSERT_TRUE(pin.pinned());
    nr::test::ThreadsMet met(expected);
    std::atomic<int> reads{0};
    lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
      if (std::string(name) != "verify-read") return;
      ++reads;
      met.arrive();
    });
    lattix::CancelToken cancel;
    const lattix::Result r = lattix::run(cfg, req, cancel, [](const lattix::Result&) {});
    lattix::setFaultHook(nullptr);
    ASSERT_EQ(r.status, "Success") << r.error_msg;
    EXPECT_EQ(reads.load(), 4);
    EXPECT_EQ(met.count(), expected) << "on " << cores << " of " << all << " cores";
  }
}

// A repair's verify splits its work by bytes, not by files: large files
// that lie side by side go one to a thread, largest first, and the small
// ones fill in around them, so that every thread starts with a large one.
TEST_F(ChunkEngineTest, ARepairsVerifyGivesEveryThreadALargeFileFirst) {
  const size_t cores = std::min<size_t>(3, nr::test::allowedCores().size());
  for (size_t i = 0; i < cores; ++i)
    env.writeFile("src/data/paks/p" + std::to_string(i) + ".pak", randomBytes((1 << 20) + i, unsigned(80 + i)));
  for (int i = 0; i < 60; ++i) env.writeFile("src/data/small/s" + std::to_string(i) + ".txt", "small " + std::to_string(i));
  pack("src", "main", "pw", "1.0.0");
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  nr::test::PinnedCores pin(cores);
  ASSERT_TRUE(pin.pinned());
  nr::test::ThreadsMet met(cores);
  std::mutex m;
  std::map<std::thread::id, int64_t> first;  // each thread's first file
  lattix::setVerifyHook([&](const std::string&, int64_t size) {
    {
      std::lock_guard<std::mutex> lock(m);
      first.emplace(std::this_thread::get_id(), size);
    }
    met.arrive();
  });
  lattix::CancelToken cancel;
  const lattix::Result r = lattix::run(engineConfig(), engineRequest(lattix::Repair), cancel, [](const lattix::Result&) {});
  lattix::setVerifyHook(nullptr);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  ASSERT_EQ(first.size(), cores);
  for (const auto& [thread, size] : first) EXPECT_GE(size, int64_t(1) << 20);
}

TEST_F(ChunkEngineTest, TheStateIsWrittenInItsFormAndReadBackWhole) {
  const std::string statePath = install + "/chunk/lattix-state.json";
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const std::string afterDownload = readFile(statePath);
  const auto doc = nlohmann::json::parse(afterDownload);
  EXPECT_EQ(doc.dump(1), afterDownload);
  const auto& files = doc.at("files");
  ASSERT_EQ(files.size(), fileTree(source).size());
  for (const auto& [path, rec] : files.items()) {
    EXPECT_EQ(rec.at("md5").get<std::string>().size(), 32u) << path;
    EXPECT_TRUE(rec.at("size").is_number_integer()) << path;
    EXPECT_TRUE(rec.at("built").is_string()) << path;
  }
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");
  const std::string afterRepair = readFile(statePath);
  auto again = nlohmann::json::parse(afterRepair);
  EXPECT_EQ(again.dump(1), afterRepair);
  auto expected = doc;
  for (auto& [path, rec] : expected["files"].items()) rec.erase("built");
  EXPECT_EQ(again, expected);

  // Another writer's state: its odd records survive a rewrite as they were.
  again["files"]["odd/one"] = {{"md5", "0123456789ABCDEF0123456789ABCDEF"}, {"size", 1.5}};
  again["files"]["odd/three"] = {{"md5", "NOT-HEX"}, {"size", "2"}, {"more", {{"deep", {1, {{"x", nullptr}}}}}}};
  again["files"]["odd/four"] = {1, 2};
  again["files"]["odd/two"] = nlohmann::json::object();
  again["files"]["odd/\"quoted\"\n\u00e9"] = {{"md5", std::string(32, 'a')}, {"size", 7}, {"built", "x"}};
  again["extra"] = {{"kept", true}};
  overwrite(statePath, again.dump(1));
  std::string exe = readFile(install + "/bin/game.exe");
  exe[9] ^= 0x20;
  overwrite(install + "/bin/game.exe", exe);
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");  // mends game.exe, saves the state
  const std::string rewritten = readFile(statePath);
  const auto back = nlohmann::json::parse(rewritten);
  EXPECT_EQ(back.dump(1), rewritten);
  EXPECT_EQ(back.at("files").at("bin/game.exe"), expected["files"]["bin/game.exe"]);
  EXPECT_EQ(back.at("files").at("odd/one"), again["files"]["odd/one"]);
  EXPECT_EQ(back.at("files").at("odd/two"), nlohmann::json::object());
  EXPECT_EQ(back.at("files").at("odd/three"), again["files"]["odd/three"]);
  EXPECT_EQ(back.at("files").at("odd/\"quoted\"\n\u00e9").at("md5"), std::string(32, 'a'));
  EXPECT_EQ(back.at("extra"), again["extra"]);
  EXPECT_FALSE(back.at("files").contains("odd/four"));  // not a record: skipped by every reader
  EXPECT_EQ(installed(), fileTree(source));
}

// The verify of a repair reports as it goes, from its first file on: a
// report with a count strictly between none and all of the chunks comes
// while a file is still being checked (the hook holds its check until then).
TEST_F(ChunkEngineTest, ARepairsVerifyReportsItsProgressAsItGoes) {
  fs::remove(source + "/data/empty.dat");  // every file counts at least one chunk
  for (int i = 0; i < 12; ++i) env.writeFile("src/many/f" + std::to_string(i) + ".bin", randomBytes(3000 + i, 40 + i));
  fs::remove_all(env.path("cdn"));
  pack("src", "main", "pw", "1.0.0");
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");  // the one that trusts what the download built

  std::atomic<bool> between{false};
  std::atomic<int> passes{0};
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    if (std::string(name) != "verify-read" || ++passes < 2) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!between && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const lattix::Config cfg = engineConfig();
  const lattix::Request req = engineRequest(lattix::Repair);
  std::vector<std::pair<int64_t, int64_t>> verifying;  // done, total of the reports before "Progressing"
  std::vector<int64_t> bytes;
  bool progressing = false;
  lattix::CancelToken cancel;
  const lattix::Result r = lattix::run(cfg, req, cancel, [&](const lattix::Result& p) {
    if (p.status == "Progressing") progressing = true;
    if (progressing) return;
    EXPECT_EQ(p.status, "PreProcessing");
    verifying.emplace_back(p.chunks_done, p.chunks_total);
    bytes.push_back(p.bytes_done);
    if (p.chunks_done > 0 && p.chunks_done < p.chunks_total) between = true;
  });
  lattix::setFaultHook(nullptr);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_TRUE(between.load());
  EXPECT_EQ(passes.load(), 15);  // every file read: none was built by this run
  ASSERT_FALSE(verifying.empty());
  EXPECT_EQ(verifying.front().first, 0);
  for (size_t i = 1; i < verifying.size(); ++i) {
    EXPECT_GE(verifying[i].first, verifying[i - 1].first);
    EXPECT_GE(bytes[i], bytes[i - 1]);
    EXPECT_EQ(verifying[i].second, verifying.front().second);
  }
  EXPECT_GT(verifying.front().second, 0);
}

// A chunk update's build reports as it goes: with one builder, every chunk
// it writes from the installed files is held until a report has arrived,
// and each held chunk's report counts one more than the one before.
TEST_F(ChunkEngineTest, AChunkUpdatesBuildReportsItsProgressAsItGoes) {
  env.writeFile("src/data/big.bin", randomBytes(6 * (256 << 10), 60));
  fs::remove_all(env.path("cdn"));
  pack("src", "main", "pw", "1.0.0");
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  for (const char* name : {"src/bin/game.exe", "src/data/big.bin"}) {
    std::string bytes = readFile(env.path(name));
    bytes.back() = char(bytes.back() ^ 0x5a);  // the last chunk changes, the others come from the installed file
    env.writeFile(name, bytes);
  }
  pack("src", "main", "pw", "2.0.0");

  std::mutex rm;
  std::vector<lattix::Result> reports;
  std::atomic<size_t> reported{0};
  std::vector<int64_t> heldAt;  // the count of the first report during each held chunk
  bool gaveUp = false;          // no report came: the others are not waited for
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    if (std::string(name) != "chunk-built") return;
    const size_t seen = reported;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gaveUp && reported == seen && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(rm);
    gaveUp = gaveUp || reported == seen;
    heldAt.push_back(reported == seen ? -1 : reports[seen].chunks_done);
  });
  lattix::Config cfg = engineConfig();
  cfg.parallel = 1;
  const lattix::Request req = engineRequest(lattix::Download);
  lattix::CancelToken cancel;
  const lattix::Result r = lattix::run(cfg, req, cancel, [&](const lattix::Result& p) {
    std::lock_guard<std::mutex> lock(rm);
    reports.push_back(p);
    ++reported;
  });
  lattix::setFaultHook(nullptr);
  ASSERT_EQ(r.status, "Success") << r.error_msg;
  EXPECT_EQ(installed(), fileTree(source));
  ASSERT_EQ(heldAt.size(), 2u + 5u);  // the unchanged chunks of both files
  const auto firstProgressing = std::find_if(reports.begin(), reports.end(), [](const auto& p) { return p.status == "Progressing"; });
  ASSERT_NE(firstProgressing, reports.end());
  EXPECT_GT(heldAt.front(), firstProgressing->chunks_done);
  for (size_t i = 1; i < heldAt.size(); ++i) EXPECT_EQ(heldAt[i], heldAt[i - 1] + 1) << i;
  EXPECT_LE(heldAt.back(), r.chunks_total);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].chunks_done, reports[i - 1].chunks_done) << i;
    EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done) << i;
  }
}

// A write that fails while the files are staged (a full disk, a disk made
// read-only) ends the task with the write code and the system's reason in
// its words; nothing reaches the install, and the next run completes it.
TEST_F(ChunkEngineTest, AFailedStagingWriteNamesItsReason) {
  struct Case {
    const char* moment;
    int err;
    bool pre;
  };
  for (const Case& c : {Case{"stage-size", ENOSPC, false}, Case{"chunk-write", ENOSPC, false},
                        Case{"chunk-write", EROFS, false}, Case{"chunk-write", ENOSPC, true}}) {
    const std::string what = std::string(c.moment) + " " + std::strerror(c.err) + (c.pre ? " pre" : "");
    lattix::setWriteFault(c.moment, c.err);
    const Outcome o = runTask(request("download", "main", "pw", c.pre));
    lattix::setWriteFault(nullptr, 0);
    EXPECT_EQ(o.result.status, "Failed") << what;
    EXPECT_EQ(o.result.error_code, lattix::WriteError) << what;
    EXPECT_NE(o.result.error_msg.find(std::strerror(c.err)), std::string::npos) << what << ": " << o.result.error_msg;
    EXPECT_NE(o.result.error_msg.find(c.pre ? "/chunk/blobs/" : "/staging/"), std::string::npos) << o.result.error_msg;
    EXPECT_TRUE(installed().empty()) << what;
  }
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(installed(), fileTree(source));
}

// Bytes of the disk that the files in staging hold.
uint64_t stagedBlocks(const std::string& staging) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += uint64_t(st.st_blocks) * 512u;
  }
  return n;
}

// A job whose files do not fit on the disk is refused before its first
// fetch, with the sizes in its words: a first install, a pre-download and
// an update beside the installed version, which stays as it was.
TEST_F(ChunkEngineTest, ADiskTooShortIsRefusedBeforeAnyFetch) {
  env.makeDir("game");
  const auto room = [&](int64_t available) {
    env.writeFile("platform/system/volumes", install + "\t" + std::to_string(1 << 30) + "\t" + std::to_string(available) + "\n");
  };
  for (const bool pre : {false, true}) {
    room(100 << 10);
    server.clearRequests();
    const Outcome o = runTask(request("download", "main", "pw", pre));
    EXPECT_EQ(o.result.status, "Failed") << pre;
    EXPECT_EQ(o.result.error_code, lattix::WriteError) << pre;
    EXPECT_NE(o.result.error_msg.find("bytes needed, 102400 free"), std::string::npos) << o.result.error_msg;
    EXPECT_EQ(chunkRequests(), 0u) << pre;
    EXPECT_TRUE(installed().empty());
    EXPECT_EQ(stagedBlocks(install + "/staging"), 0u);
  }
  room(1 << 30);
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  env.writeFile("src/bin/game.exe", randomBytes(700 << 10, 71));
  pack("src", "main", "pw", "2.0.0");
  room(600 << 10);  // less than the new game.exe
  server.clearRequests();
  const Outcome update = runTask(request("download"));
  EXPECT_EQ(update.result.status, "Failed");
  EXPECT_EQ(update.result.error_code, lattix::WriteError);
  EXPECT_NE(update.result.error_msg.find("not enough room in " + install + "/staging"), std::string::npos)
      << update.result.error_msg;
  EXPECT_EQ(chunkRequests(), 0u);
  EXPECT_EQ(installed(), v1);
  EXPECT_EQ(stagedBlocks(install + "/staging"), 0u);
  room(1 << 30);
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(installed(), fileTree(source));
}

// A job that fails while it fetches gives back the blocks it reserved for
// what it never wrote: nothing fetched, nothing held; the chunks written
// stay for the next run, which completes the job from them.
TEST_F(ChunkEngineTest, AFailedJobLeavesNoReservedSpaceBehind) {
  const std::string big = randomBytes(4 << 20, 72);
  env.writeFile("src/data/big.bin", big);
  pack("src", "main", "pw", "1.0.0");
  const QByteArray last = QByteArray::fromStdString(big.substr(big.size() - (256 << 10)));
  const std::string lastId = QCryptographicHash::hash(last, QCryptographicHash::Md5).toHex().toStdString();
  // Only big.bin's last chunk refused: what was written stays, no more.
  server.route("GET", "/cdn/chunks/" + lastId.substr(0, 2) + "/" + lastId, HttpRoute::text("gone", 404));
  const Outcome some = runTask(request("download"));
  EXPECT_EQ(some.result.status, "Failed");
  EXPECT_LE(stagedBlocks(install + "/staging"), uint64_t(big.size() + (700 << 10) + (300 << 10) + 3 * 4096) - (256 << 10));
  EXPECT_TRUE(installed().empty());
  // Every chunk refused: every staged file reserved, then given back.
  install = env.path("game2");
  server.route("GET", "/cdn/chunks/*", HttpRoute::text("gone", 404));
  const Outcome none = runTask(request("download"));
  EXPECT_EQ(none.result.status, "Failed");
  const std::string staged = QCryptographicHash::hash("data/big.bin", QCryptographicHash::Md5).toHex().toStdString();
  EXPECT_EQ(fs::file_size(install + "/staging/" + staged + ".part"), big.size());  // its size, none of its blocks
  EXPECT_EQ(stagedBlocks(install + "/staging"), 0u);
  EXPECT_TRUE(installed().empty());
}

TEST_F(ChunkEngineTest, KillAtANamedMomentResumesWithWhatIsMissing) {
  struct Case {
    const char* action;  // download, repair (of a damaged install) or pre
    const char* fault;
    size_t resumeFetches;
  };
  const Case cases[] = {
      {"download", "chunk-done:2", 4},  {"download", "chunk-write:3", 4}, {"download", "file-move:1", 0},
      {"download", "file-move:3", 0},   {"pre", "chunk-done:2", 4},       {"pre", "chunk-write:3", 4},
      {"repair", "chunk-done:1", 2},    {"repair", "chunk-write:2", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.action) + " " + c.fault;
    install = env.path("game" + std::to_string(n++));
    if (std::string(c.action) == "repair") {
      ASSERT_EQ(runTask(request("download")).result.status, "Success") << what;
      std::string exe = readFile(install + "/bin/game.exe");
      exe[10] ^= 1;          // first chunk
      exe[600 << 10] ^= 1;   // third chunk
      overwrite(install + "/bin/game.exe", exe);
      fs::remove(install + "/data/a.txt");
    }
    server.clearRequests();
    QProcess helper;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert("NR_LATTIX_FAULT_AT", c.fault);
    helper.setProcessEnvironment(pe);
    helper.start(QString::fromStdString(nr::test::binDir() + "/chunk_engine_helper"),
                 {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(install), "0", c.action, "1"});
    ASSERT_TRUE(helper.waitForFinished(30000)) << what;
    ASSERT_EQ(helper.exitCode(), lattix::kFaultExitCode) << what << ": " << helper.readAllStandardOutput().toStdString();
    server.clearRequests();
    const bool pre = std::string(c.action) == "pre";
    Outcome resumed = runTask(request(pre ? "download" : c.action, "main", "pw", pre));
    ASSERT_EQ(resumed.result.status, "Success") << what << ": " << resumed.result.error_msg;
    EXPECT_EQ(chunkRequests(), c.resumeFetches) << what;
    if (pre) {
      EXPECT_TRUE(installed().empty()) << what;
      server.clearRequests();
      ASSERT_EQ(runTask(request("download")).result.status, "Success") << what;
      EXPECT_EQ(chunkRequests(), 0u) << what;
    }
    EXPECT_EQ(installed(), fileTree(source)) << what;
  }
}

// A depot named twice in the request is worked on once: the install ends
// with its state saved, so nothing is missing afterwards.
TEST_F(ChunkEngineTest, DepotNamedTwiceIsWorkedOnOnce) {
  const QJsonArray twice{"game", "en-us", "en-us"};
  Outcome dl = runTask(withFields(request("download"), twice));
  ASSERT_EQ(dl.result.status, "Success") << dl.result.error_msg;
  EXPECT_EQ(dl.result.depot_list.size(), 2u);
  EXPECT_EQ(installed(), fileTree(source));
  EXPECT_EQ(runTask(withFields(request("fetch_size"), twice)).size.compressed_size, 0);
  env.writeFile("game/Audio/English/v.pck", "damaged");
  Outcome rep = runTask(withFields(request("repair"), twice));
  ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
  EXPECT_EQ(installed(), fileTree(source));
}

// A kept chunk whose bytes are wrong (same size) is not taken as at hand:
// it is removed and fetched again.
TEST_F(ChunkEngineTest, BadChunkKeptFromAPreDownloadIsFetchedAgain) {
  ASSERT_EQ(runTask(request("download", "main", "pw", true)).result.status, "Success");
  std::vector<fs::path> blobs;
  for (const auto& e : fs::directory_iterator(install + "/chunk/blobs")) blobs.push_back(e.path());
  ASSERT_EQ(blobs.size(), 6u);
  std::string bytes = readFile(blobs[0].string());
  bytes[0] ^= 1;
  overwrite(blobs[0].string(), bytes);
  server.clearRequests();
  Outcome dl = runTask(request("download"));
  ASSERT_EQ(dl.result.status, "Success") << dl.result.error_msg;
  EXPECT_EQ(chunkRequests(), 1u);
  EXPECT_EQ(installed(), fileTree(source));
}

// Answers larger than the manifest says (a chunk) or than the bound of a
// manifest are refused as they arrive, with the code of their kind.
TEST_F(ChunkEngineTest, AnswersLargerThanAllowedAreRefused) {
  configure(R"("retries": 0, "low_speed_time_s": 20)");
  const std::string manifestRel = lattix::manifestPath("pkg1", "main", "pw");
  const std::string text = readFile(env.path("cdn/" + manifestRel));
  // A chunk answer that claims 1 GiB and sends far more than the chunk's size.
  HttpRoute huge = HttpRoute::text(std::string(2 << 20, 'x'));
  huge.headers.emplace_back("Content-Length", std::to_string(1LL << 30));
  server.route("GET", "/cdn/chunks/*", huge);
  Outcome c = runTask(request("download"));
  EXPECT_EQ(c.result.status, "Failed");
  EXPECT_EQ(c.result.error_code, lattix::BadChunk) << c.result.error_msg;
  EXPECT_TRUE(installed().empty());
  // A manifest past the bound, even one that would parse.
  server.route("GET", "/cdn/" + manifestRel, HttpRoute::json(text + std::string(lattix::kMaxManifestBytes, ' ')));
  Outcome m = runTask(request("fetch_version"));
  EXPECT_EQ(m.result.status, "Failed");
  EXPECT_EQ(m.result.error_code, lattix::BadManifest) << m.result.error_msg;
}

// An error page longer than a small chunk (the 6-byte tail of data/a.txt)
// counts by its status: a token refusal, a refusal, or a 5xx that is
// retried; never a bad chunk.
TEST_F(ChunkEngineTest, ErrorPagesCountByTheirStatusWhateverTheChunksSize) {
  const std::string id = lattix::md5Hex("alpha\n", 6);
  const std::string path = "/cdn/chunks/" + id.substr(0, 2) + "/" + id;
  const std::string page(8 << 10, 'e');
  struct Case {
    int status;
    std::string outcome;
    int code;
  };
  for (const Case& c : {Case{401, "Failed", lattix::TokenRefused}, Case{403, "Failed", lattix::Forbidden},
                        Case{503, "Success", 0}}) {
    fs::remove_all(install);
    std::atomic<int> asked{0};
    HttpRoute route;
    route.handler = [&](const nr::test::HttpRequestRecord&) {
      // A 5xx only at the first try; the refusals every time.
      if (asked++ == 0 || c.status != 503) return HttpRoute::text(page, c.status);
      return HttpRoute::text("alpha\n");
    };
    server.route("GET", path, route);
    Outcome o = runTask(request("download"));
    EXPECT_EQ(o.result.status, c.outcome) << c.status << ": " << o.result.error_msg;
    EXPECT_EQ(o.result.error_code, c.code) << c.status << ": " << o.result.error_msg;
    if (c.status == 503) {
      EXPECT_EQ(asked.load(), 2) << "the 5xx is retried";
      EXPECT_EQ(installed(), fileTree(source));
    }
  }
}

// Sizes that wrap around (or do not fit 64 bits) make the manifest damaged:
// never a "Success" with 0 bytes.
// The manifest is read as it is parsed: keys in any order, unknown keys
// skipped, and every broken rule or shape refused with the manifest's code.
TEST_F(ChunkEngineTest, ManifestShapesAreReadInAnyOrderAndRefusedWhenBroken) {
  const std::string a = lattix::md5Hex("a", 1), ab = lattix::md5Hex("ab", 2), b = lattix::md5Hex("b", 1);
  env.writeFile("cdn/chunks/" + a.substr(0, 2) + "/" + a, "a");
  env.writeFile("cdn/chunks/" + b.substr(0, 2) + "/" + b, "b");
  auto manifest = [&](const std::string& files, const std::string& top = "") {
    return R"({"extra": {"nested": [1, {"x": []}]}, "depots": [{"files": [)" + files +
           R"(], "version": "9", "depot_guid": "g", "more": [[]], "matching_field": "game"}], "build_id": "b",
      "game_version": "9", "format": "lattix-manifest", "version": 1)" + top + "}";
  };
  const std::string twoChunks = R"({"chunks": [{"size": 1, "id": ")" + a + R"(", "offset": 0}, {"id": ")" + b +
                                R"(", "offset": 1, "size": 1}], "md5": ")" + ab + R"(", "size": 2, "path": "d/ab.txt", "note": null})";
  env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), manifest(twoChunks));
  Outcome ok = runTask(request("download"));
  ASSERT_EQ(ok.result.status, "Success") << ok.result.error_msg;
  EXPECT_EQ(readFile(install + "/d/ab.txt"), "ab");

  auto file = [&](const std::string& path, const std::string& extra = "") {
    return R"({"path": ")" + path + R"(", "size": 1, "md5": ")" + a + R"(", "chunks": [{"id": ")" + a +
           R"(", "offset": 0, "size": 1}])" + extra + "}";
  };
  const std::string cases[] = {
      manifest(file("x") + "," + file("x")),                       // a path twice
      manifest(file("x") + "," + file("x/y")),                     // a file and a folder
      manifest(file("x", R"(, "chunks": [])")),                    // a list twice
      manifest(R"({"path": "x", "size": 1, "md5": ")" + a + "\"}"),  // no chunks
      manifest(file("x"), R"(, "format": "other")"),               // not the format (the last value counts)
      manifest(file("x"), R"(, "depots": {})"),                    // depots not a list
      manifest(R"({"path": 5, "size": 1, "md5": ")" + a + R"(", "chunks": []})"),  // a path that is no text
      manifest(file("x") + ", 7"),                                 // a file that is no object
      manifest(file("../x")),                                      // outside the install folder
      std::string("[1, 2]"),
      std::string(R"({"format": "lattix-manifest", "version": 1, "build_id": "b", "game_version": "9"})"),
  };
  for (const std::string& bad : cases) {
    env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), bad);
    Outcome o = runTask(request("fetch_size"));
    EXPECT_EQ(o.result.status, "Failed") << bad;
    EXPECT_EQ(o.result.error_code, lattix::BadManifest) << bad;
  }
}

TEST_F(ChunkEngineTest, ManifestWhoseSizesWrapIsRefused) {
  const std::string id = lattix::md5Hex("x", 1);
  const std::string max = "9223372036854775807";
  auto manifest = [&](const std::string& fileSize, const std::string& chunks) {
    return R"({"format": "lattix-manifest", "version": 1, "package_id": "pkg1", "branch": "main", "build_id": "b",
      "game_version": "9", "depots": [{"matching_field": "game", "depot_guid": "g", "version": "9", "files": [
      {"path": "big.bin", "size": )" + fileSize + R"(, "md5": ")" + id + R"(", "chunks": [)" + chunks + "]}]}]}";
  };
  auto chunk = [&](const std::string& offset, const std::string& size) {
    return R"({"id": ")" + id + R"(", "offset": )" + offset + R"(, "size": )" + size + "}";
  };
  const std::string cases[] = {
      // 2 x (2^63 - 1) + 2 wraps to 0, the stated size.
      manifest("0", chunk("0", max) + "," + chunk(max, max) + "," + chunk("-2", "2")),
      manifest("18446744073709551615", chunk("0", "18446744073709551615")),
      manifest(max, chunk("0", max)),
      manifest("1.5e30", chunk("0", "1.5e30")),
  };
  for (const std::string& bad : cases) {
    env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), bad);
    for (const char* action : {"fetch_size", "download"}) {
      Outcome o = runTask(request(action));
      EXPECT_EQ(o.result.status, "Failed") << action << " " << bad;
      EXPECT_EQ(o.result.error_code, lattix::BadManifest) << action << " " << bad;
    }
  }
}

}  // namespace

namespace {

using nlohmann::json;

// The engine against a server that is broken or hostile, and beside the
// user's own files: what it leaves in the install folder.
class ChunkEngineSafety : public ChunkEngineTest {
 protected:
  std::string manifestFile(const std::string& branch = "main", const std::string& password = "pw") {
    return env.path("cdn/" + lattix::manifestPath("pkg1", branch, password));
  }
  json manifest(const std::string& branch = "main", const std::string& password = "pw") {
    return json::parse(readFile(manifestFile(branch, password)));
  }
  void putManifest(const json& doc, const std::string& branch = "main", const std::string& password = "pw") {
    env.writeFile("cdn/" + lattix::manifestPath("pkg1", branch, password), doc.dump());
  }
  // The file entry of `path` in a manifest.
  static json& fileEntry(json& doc, const std::string& path) {
    for (auto& d : doc["depots"])
      for (auto& f : d["files"])
        if (f["path"] == path) return f;
    throw std::runtime_error("no " + path);
  }
  struct HelperRun {
    bool crashed = false;
    int exitCode = -1;
    std::string out;
    long maxRssKiB = 0;
  };
  // The engine in a process of its own (a kill or a crash ends only it).
  HelperRun helper(const std::string& action, const char* fault = nullptr, const char* parallel = "1",
                   const char* writeFault = nullptr) {
    QProcess p;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    if (fault) pe.insert("NR_LATTIX_FAULT_AT", fault);
    if (writeFault) pe.insert("NR_LATTIX_WRITE_FAULT", writeFault);
    p.setProcessEnvironment(pe);
    p.start(QString::fromStdString(nr::test::binDir() + "/chunk_engine_helper"),
            {QString::fromStdString(server.baseUrl() + "/cdn"), QString::fromStdString(install), "0",
             QString::fromStdString(action), parallel});
    HelperRun r;
    EXPECT_TRUE(p.waitForFinished(60000)) << action;
    r.crashed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput().trimmed().toStdString();
    const std::string err = p.readAllStandardError().toStdString();
    if (const auto at = err.find("maxrss "); at != std::string::npos) r.maxRssKiB = std::atol(err.c_str() + at + 7);
    return r;
  }
  // Version 2.0.0 of the game: game.exe and the voice file changed (the
  // voice file, of two chunks, comes last), a.txt as well.
  void packV2() {
    env.writeFile("v2/bin/game.exe", randomBytes(700 << 10, 11));
    env.writeFile("v2/data/a.txt", "alpha 2\n");
    env.writeFile("v2/data/empty.dat", "");
    env.writeFile("v2/Audio/English/v.pck", randomBytes(300 << 10, 12));
    pack("v2", "main", "pw", "2.0.0");
  }
  // Writes over what the engine keeps of a job in unnamed files of the
  // test's temp folder; how many it found.
  size_t damageKeptFiles() {
    size_t damaged = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const std::string to = fs::read_symlink(fd.path(), ec).string();
      if (ec || to.rfind(env.path("tmp"), 0) != 0 || to.find("(deleted)") == std::string::npos) continue;
      std::fstream f(fd.path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(40);
      f.write("damaged", 7);
      damaged += bool(f);
    }
    return damaged;
  }
  std::set<std::string> blobs() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install + "/chunk/blobs", ec)) out.insert(e.path().filename().string());
    return out;
  }
};

// An update whose last file fails its check (its MD5 in the manifest is not
// its bytes'): nothing of 2.0.0 reaches the install; a repair against that
// manifest fails the same way, and once the manifest is right the update
// goes through.
TEST_F(ChunkEngineSafety, AnUpdateFailingOnItsLastFileLeavesTheInstalledVersion) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  packV2();
  json doc = manifest();
  const std::string good = fileEntry(doc, "Audio/English/v.pck")["md5"];
  ASSERT_EQ(fileEntry(doc, "Audio/English/v.pck")["chunks"].size(), 2u);
  fileEntry(doc, "Audio/English/v.pck")["md5"] = std::string(32, 'f');
  putManifest(doc);
  LattixExporter::Instance()->SetConfig(R"({"parallel": 1})");  // the files in order, the voice file last
  for (const char* action : {"download", "repair"}) {
    const Outcome o = runTask(request(action));
    EXPECT_EQ(o.result.status, "Failed") << action;
    EXPECT_EQ(o.result.error_code, lattix::BadChunk) << action;
    EXPECT_EQ(installed(), v1) << action;
  }
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "1.0.0");
  fileEntry(doc, "Audio/English/v.pck")["md5"] = good;
  putManifest(doc);
  server.clearRequests();
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(chunkRequests(), 0u) << "the built files were kept";
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
}

// Killed after the first file of the update went into place: the next run
// completes the switch before it asks the server, so the game is 2.0.0
// even when that run cannot reach the server; the one after fetches nothing.
TEST_F(ChunkEngineSafety, AKillDuringTheMoveIntoPlaceEndsInTheNewVersion) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  packV2();
  const HelperRun killed = helper("download", "file-move:2");
  ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << killed.out;
  EXPECT_NE(installed(), v1);
  EXPECT_NE(installed(), fileTree(env.path("v2")));
  std::atomic<bool> down{true};
  HttpRoute flaky;
  const std::string text = readFile(manifestFile());
  flaky.handler = [&](const nr::test::HttpRequestRecord&) {
    return down ? HttpRoute::text("unavailable", 503) : HttpRoute::json(text);
  };
  server.route("GET", "/cdn/" + lattix::manifestPath("pkg1", "main", "pw"), flaky);
  const Outcome failed = runTask(request("download"));
  EXPECT_EQ(failed.result.status, "Failed");
  EXPECT_EQ(failed.result.error_code, lattix::Network);
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
  down = false;
  server.clearRequests();
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(chunkRequests(), 0u);
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
  EXPECT_FALSE(fs::exists(install + "/staging")) << "the engine's own staging folder goes once empty";
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json"));
}

// The job written before the switch is in the form nlohmann writes, and
// each move names the staged file the job lists for its path. A "built"
// text of another form in the state goes with the engine's own at the next
// task; a "built" that is not a text stays.
TEST_F(ChunkEngineSafety, TheJobIsWrittenInItsFormAndEachMoveNamesItsStagedFile) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const std::string statePath = install + "/chunk/lattix-state.json";
  auto state = json::parse(readFile(statePath));
  state["files"]["data/a.txt"]["built"] = "007:1:2:3.4:5.6";
  state["files"]["data/empty.dat"]["built"] = 5;
  overwrite(statePath, state.dump(1));
  packV2();
  const HelperRun killed = helper("download", "file-move:2");
  ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << killed.out;

  const std::string text = readFile(install + "/chunk/lattix-job.json");
  const json jobDoc = json::parse(text);
  EXPECT_EQ(jobDoc.dump(1), text);
  // What the launcher reads as a switch under way (no start until it ends).
  EXPECT_EQ(jobDoc.at("format"), "lattix-job");
  const json& staged = jobDoc.at("staged");
  const json& moves = jobDoc.at("switch").at("moves");
  ASSERT_GE(moves.size(), 3u);
  EXPECT_EQ(staged.size(), moves.size());
  for (const auto& mv : moves) {
    const std::string to = mv.at("to").get<std::string>();
    EXPECT_EQ(staged.at(to), mv.at("from")) << to;
    EXPECT_EQ(mv.at("from").get<std::string>().substr(32), ".part") << to;
    const std::string bytes = readFile(env.path("v2/" + to));
    EXPECT_EQ(mv.at("md5").get<std::string>(), lattix::md5Hex(bytes.data(), bytes.size())) << to;
    EXPECT_TRUE(mv.at("size").is_number_integer()) << to;
  }
  for (const auto& [path, name] : jobDoc.at("backups").items()) EXPECT_EQ(name.get<std::string>().substr(32), ".old") << path;

  const std::string stateText = readFile(statePath);
  const json taken = json::parse(stateText);
  EXPECT_EQ(taken.dump(1), stateText);
  for (const auto& [path, rec] : taken.at("files").items()) {
    if (path == "data/empty.dat") continue;
    EXPECT_FALSE(rec.contains("built")) << path;
  }
  EXPECT_EQ(taken.at("files").at("data/empty.dat").at("built"), 5);

  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json"));
}

// A manifest sent at 50 bytes a second passes the stall rule, yet every
// task that needs it ends at the time limit of the whole exchange, and the
// next query is sent again.
TEST_F(ChunkEngineSafety, ATrickledManifestEndsEveryTaskAtItsTimeLimit) {
  configure(R"("retries": 1, "low_speed_time_s": 30, "manifest_time_limit_ms": 300)");
  HttpRoute slow = HttpRoute::json(readFile(manifestFile()));
  slow.trickleMs = 20;
  server.route("GET", "/cdn/" + lattix::manifestPath("pkg1", "main", "pw"), slow);
  size_t asked = 0;
  for (const char* action : {"fetch_version", "fetch_size", "download", "fetch_version"}) {
    const Outcome o = runTask(request(action));
    EXPECT_EQ(o.result.status, "Failed") << action;
    EXPECT_EQ(o.result.error_code, lattix::Network) << action << ": " << o.result.error_msg;
    EXPECT_NE(o.result.error_msg.find("300 ms"), std::string::npos) << o.result.error_msg;
    EXPECT_GT(server.requestCount(), asked) << action << " was sent";
    asked = server.requestCount();
  }
  EXPECT_FALSE(fs::exists(install));
}

// A file that becomes a folder in the next build, or the reverse: after a
// kill while the first build was being staged, and over an installed build.
TEST_F(ChunkEngineSafety, AFileThatBecomesAFolderOrTheReverse) {
  env.writeFile("asfile/bin/game.exe", randomBytes(700 << 10, 21));
  env.writeFile("asfile/data/x", randomBytes(300 << 10, 22));
  env.writeFile("asfolder/bin/game.exe", randomBytes(700 << 10, 21));
  env.writeFile("asfolder/data/x/y", randomBytes(300 << 10, 23));
  struct Case {
    const char* from;
    const char* to;
    bool killed;  // killed after the first chunk, else installed
  };
  int n = 0;
  for (const Case& c : {Case{"asfile", "asfolder", true}, Case{"asfolder", "asfile", true},
                        Case{"asfile", "asfolder", false}, Case{"asfolder", "asfile", false}}) {
    const std::string what = std::string(c.from) + " to " + c.to + (c.killed ? " after a kill" : "");
    install = env.path("kind" + std::to_string(n++));
    pack(c.from, "main", "pw", "1.0.0");
    if (c.killed) {
      ASSERT_EQ(helper("download", "chunk-done:1").exitCode, lattix::kFaultExitCode) << what;
    } else {
      ASSERT_EQ(runTask(request("download")).result.status, "Success") << what;
    }
    pack(c.to, "main", "pw", "2.0.0");
    const Outcome o = runTask(request("download"));
    ASSERT_EQ(o.result.status, "Success") << what << ": " << o.result.error_msg;
    EXPECT_EQ(installed(), fileTree(env.path(c.to))) << what;
    EXPECT_EQ(runTask(request("repair")).result.status, "Success") << what;
  }
}

// A folder of the game swapped for a link to a copy of it is never looked
// through: its files count as not there, a download or a repair refuses
// the link, and the copy stays as it was.
TEST_F(ChunkEngineSafety, AFolderSwappedForALinkIsNeverLookedThrough) {
  for (const std::string action : {"download", "repair"}) {
    install = env.path("linked-" + action);
    ASSERT_EQ(runTask(request("download")).result.status, "Success") << action;
    const std::string copy = env.path("copy-" + action);
    fs::rename(install + "/Audio", copy);
    fs::create_directory_symlink(copy, install + "/Audio");
    const auto before = fileTree(copy);
    const Outcome o = runTask(request(action.c_str()));
    EXPECT_EQ(o.result.status, "Failed") << action;
    EXPECT_NE(o.result.error_msg.find("not a folder"), std::string::npos) << action << ": " << o.result.error_msg;
    EXPECT_EQ(fileTree(copy), before) << action;
    EXPECT_TRUE(fs::is_symlink(install + "/Audio")) << action;
  }
}

// The bytes to write count every place a chunk takes, in 64 bits: 64 copies
// of one 4 KiB chunk, and a 4 TiB file of one 256 MiB chunk.
TEST_F(ChunkEngineSafety, TheSizeQueryCountsEveryPlacementOfAChunk) {
  const std::string small = lattix::md5Hex(std::string(4096, 's').data(), 4096);
  const std::string big(32, 'b');
  auto file = [](const std::string& path, const std::string& id, int64_t chunk, int64_t count) {
    json chunks = json::array();
    for (int64_t i = 0; i < count; ++i) chunks.push_back({{"id", id}, {"offset", i * chunk}, {"size", chunk}});
    return json{{"path", path}, {"size", chunk * count}, {"md5", std::string(32, '0')}, {"chunks", chunks}};
  };
  const int64_t bigChunk = lattix::kMaxChunkSize, bigCount = (int64_t(4) << 40) / bigChunk;
  putManifest({{"format", "lattix-manifest"}, {"version", 1}, {"package_id", "pkg1"}, {"branch", "main"},
               {"build_id", "b"}, {"game_version", "9"},
               {"depots", {{{"matching_field", "game"}, {"depot_guid", "g"}, {"version", "9"},
                            {"files", {file("copies.bin", small, 4096, 64), file("huge.bin", big, bigChunk, bigCount)}}}}}});
  const Outcome o = runTask(request("fetch_size"));
  ASSERT_EQ(o.result.status, "Success") << o.result.error_msg;
  EXPECT_EQ(o.size.compressed_size, 4096 + bigChunk);
  EXPECT_EQ(o.size.uncompressed_size, 64 * 4096 + (int64_t(4) << 40));
  const Outcome pre = runTask(request("fetch_size", "main", "pw", true));
  EXPECT_EQ(pre.size.uncompressed_size, 4096 + bigChunk) << "a pre-download keeps each chunk once";
}

// A manifest nested 8 MiB deep is refused in little memory; a state file
// or job file of the engine nested 400 000 deep is set aside, and the
// download starts from the files on disk and says so.
TEST_F(ChunkEngineSafety, DeepTextsAreRefusedAndSetAside) {
  env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), std::string(8 << 20, '['));
  const HelperRun deep = helper("download");
  EXPECT_EQ(deep.out, "Failed 4");
  EXPECT_GT(deep.maxRssKiB, 0);
  EXPECT_LT(deep.maxRssKiB, 200 << 10) << "KiB to refuse an 8 MiB manifest";
  pack("src", "main", "pw", "1.0.0");
  for (const char* name : {"lattix-state.json", "lattix-job.json"}) {
    install = env.path(std::string("deep-") + name);
    ASSERT_EQ(runTask(request("download")).result.status, "Success");
    const std::string format = std::string(name) == "lattix-job.json" ? "lattix-job" : "lattix-state";
    env.writeFile(install.substr(env.dir().size() + 1) + "/chunk/" + name,
                  R"({"format": ")" + format + R"(", "version": 1, "files": )" + std::string(400000, '[') +
                      std::string(400000, ']') + "}");
    fs::remove(install + "/data/a.txt");
    const HelperRun run = helper("download");
    EXPECT_FALSE(run.crashed) << name;
    EXPECT_EQ(run.out, "Success " + std::to_string(lattix::DamagedDocument)) << name;
    EXPECT_EQ(installed(), fileTree(source)) << name;
    EXPECT_TRUE(fs::exists(install + "/chunk/" + name + ".bad")) << name;
  }
}

// The engine's documents hold every text as it is: a build id that is a
// marker text, quotes, a line break or JSON of its own is written escaped,
// into the job before the switch and into the state after it, and the
// records stay where they belong.
TEST_F(ChunkEngineSafety, AnyBuildIdIsWrittenAsItIsAndTheRecordsStayInPlace) {
  const std::string ids[] = {"\x01lattix-files\x01", "\x01lattix-moves\x01", "\x01lattix-staged\x01",
                             "x\", \"files\": {}, \"y\": \"", "line\nbreak \\ \u00e9\u4e2d"};
  int n = 0;
  for (const std::string& id : ids) {
    install = env.path("ids" + std::to_string(n++));
    pack("src", "main", "pw", "1.0.0", id);
    const HelperRun killed = helper("download", "file-move:2");
    ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << id;
    const json jobDoc = json::parse(readFile(install + "/chunk/lattix-job.json"));
    EXPECT_EQ(jobDoc.at("switch").at("build_id"), id);
    EXPECT_EQ(jobDoc.at("switch").at("moves").size(), fileTree(source).size()) << id;
    EXPECT_EQ(jobDoc.at("staged").size(), fileTree(source).size()) << id;

    const Outcome resumed = runTask(request("download"));
    ASSERT_EQ(resumed.result.status, "Success") << id << ": " << resumed.result.error_msg;
    EXPECT_EQ(resumed.result.error_code, 0) << id;
    const json state = json::parse(readFile(install + "/chunk/lattix-state.json"));
    EXPECT_EQ(state.at("build_id"), id);
    EXPECT_EQ(state.at("files").size(), fileTree(source).size()) << id;
    env.writeFile(install.substr(env.dir().size() + 1) + "/data/a.txt", "damaged");
    server.clearRequests();
    const Outcome rep = runTask(request("repair"));
    ASSERT_EQ(rep.result.status, "Success") << id << ": " << rep.result.error_msg;
    EXPECT_EQ(rep.result.error_code, 0) << id;
    EXPECT_EQ(chunkRequests(), 1u) << id;
    EXPECT_EQ(installed(), fileTree(source)) << id;
  }
}

// A state or job of the engine with a field of the wrong type is damaged:
// a query reads past it, a download or repair sets it aside, works from the
// files on disk and says so (never the write code), and the next task
// finds a whole document again.
TEST_F(ChunkEngineSafety, AMistypedDocumentIsSetAsideAndTheTaskWorksFromTheFiles) {
  const std::string move = R"({"from": "x.part", "to": "data/a.txt", "size": 1, "md5": ")" + std::string(32, 'a') + "\"}";
  const std::string sw = R"({"game_version": "2", "build_id": "b", "branch": "main", "package_id": "pkg1", "depots": {},
                          "clears": [], "folders": [], "moves": )";
  struct Case {
    const char* name;
    std::string text;
    const char* action;
  };
  const Case cases[] = {
      {"lattix-state.json", R"({"format": 7})", "repair"},
      {"lattix-state.json", R"({"format": "lattix-state", "version": 1, "game_version": 5, "files": {}})", "download"},
      {"lattix-state.json", R"({"format": "lattix-state", "version": 1, "own": {"chunk": {"dev": "x", "ino": 1}}})", "download"},
      {"lattix-job.json", R"({"format": 7})", "repair"},
      {"lattix-job.json", R"({"format": "lattix-job", "version": 1, "switch": )" + sw + "[{\"from\": 1}]}}", "download"},
      {"lattix-job.json", R"({"format": "lattix-job", "version": 1, "switch": )" + sw + "[" +
                              std::string(move).replace(move.find("data/a.txt"), 10, "../../out") + "]}}", "repair"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " " + c.text;
    install = env.path("typed" + std::to_string(n++));
    ASSERT_EQ(runTask(request("download")).result.status, "Success") << what;
    const std::string rel = install.substr(env.dir().size() + 1);
    env.writeFile(rel + "/chunk/" + c.name, c.text);
    env.writeFile(rel + "/data/a.txt", "damaged");

    const Outcome query = runTask(request("fetch_version"));
    EXPECT_EQ(query.result.status, "Success") << what << ": " << query.result.error_msg;
    EXPECT_FALSE(fs::exists(install + "/chunk/" + c.name + ".bad")) << what << ": a query changes nothing";

    const Outcome o = runTask(request(c.action));
    ASSERT_EQ(o.result.status, "Success") << what << ": " << o.result.error_msg;
    EXPECT_EQ(o.result.error_code, lattix::DamagedDocument) << what;
    EXPECT_NE(o.result.error_msg.find(std::string(c.name) + ".bad"), std::string::npos) << o.result.error_msg;
    EXPECT_EQ(readFile(install + "/chunk/" + c.name + ".bad"), c.text) << what;
    EXPECT_EQ(installed(), fileTree(source)) << what;
    EXPECT_FALSE(fs::exists(env.path("out"))) << what;

    server.clearRequests();
    const Outcome next = runTask(request("download"));
    ASSERT_EQ(next.result.status, "Success") << what << ": " << next.result.error_msg;
    EXPECT_EQ(next.result.error_code, 0) << what;
    EXPECT_EQ(chunkRequests(), 0u) << what << ": the state records what the check found";
  }
}

// A switch resumed after a kill whose next move is refused (its folder is
// now a link): what was switched goes back, the game is the old version
// whole, the switch is given up and the refusal named; once the link is
// gone, the next task works from the files on disk.
TEST_F(ChunkEngineSafety, ASwitchThatCannotBeCompletedIsUndoneAndGivenUp) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  env.writeFile("v2x/bin/game.exe", randomBytes(700 << 10, 51));
  env.writeFile("v2x/data/a.txt", "alpha 2\n");
  env.writeFile("v2x/data/empty.dat", "");
  env.writeFile("v2x/extra/new.bin", randomBytes(10 << 10, 52));
  env.writeFile("v2x/Audio/English/v.pck", randomBytes(300 << 10, 53));
  pack("v2x", "main", "pw", "2.0.0");
  const HelperRun killed = helper("download", "file-move:2");
  ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << killed.out;
  ASSERT_NE(installed(), v1) << "the first move was made";
  const std::string outside = env.makeDir("outside");
  fs::create_directory_symlink(outside, install + "/extra");

  const Outcome refused = runTask(request("download"));
  EXPECT_EQ(refused.result.status, "Failed");
  EXPECT_EQ(refused.result.error_code, lattix::WriteError);
  EXPECT_NE(refused.result.error_msg.find("undone"), std::string::npos) << refused.result.error_msg;
  EXPECT_EQ(fileTree(install, {"staging", "chunk", "extra"}), v1);
  EXPECT_TRUE(fileTree(outside).empty());
  EXPECT_FALSE(json::parse(readFile(install + "/chunk/lattix-job.json")).contains("switch"));
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "1.0.0");

  fs::remove(install + "/extra");
  server.clearRequests();
  const Outcome rep = runTask(request("repair"));
  ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
  EXPECT_EQ(chunkRequests(), 0u) << "the files built before the kill were kept";
  EXPECT_EQ(installed(), fileTree(env.path("v2x")));
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json"));
}

// A kill before any move of an update's switch, where the file system swaps
// files and where it cannot: the old version is whole until the first move;
// the next task completes the switch, or, when a move is then refused,
// undoes it (the old version whole) and the task after that completes it.
TEST_F(ChunkEngineSafety, AKillBeforeAnyMoveOfTheSwitchEndsInOneWholeVersion) {
  env.writeFile("v3/bin/game.exe", randomBytes(700 << 10, 61));
  env.writeFile("v3/data/a.txt", "alpha 3\n");
  env.writeFile("v3/data/empty.dat", "");
  env.writeFile("v3/extra/deep/new.bin", randomBytes(10 << 10, 62));
  env.writeFile("v3/Audio/English/v.pck", randomBytes(300 << 10, 63));
  const auto v1 = fileTree(source);
  const auto v3 = fileTree(env.path("v3"));
  int n = 0;
  size_t moves = 1;  // known after the first kill
  for (const bool swaps : {true, false}) {
    for (size_t k = 1; k <= moves; ++k) {
      for (const bool refused : {false, true}) {
        const std::string what = std::string(swaps ? "swap" : "no swap") + ", kill before move " + std::to_string(k) +
                                 (refused ? ", resume refused" : "");
        install = env.path("kill" + std::to_string(n++));
        pack("src", "main", "pw", "1.0.0");
        ASSERT_EQ(runTask(request("download")).result.status, "Success") << what;
        pack("v3", "main", "pw", "3.0.0");
        const std::string at = "file-move:" + std::to_string(k);
        const HelperRun killed = helper("download", at.c_str(), "1", swaps ? nullptr : "file-swap:22");
        ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << what << ": " << killed.out;
        const json jobDoc = json::parse(readFile(install + "/chunk/lattix-job.json"));
        EXPECT_EQ(jobDoc.at("version"), 2) << what << ": an engine that reads no inodes sets it aside";
        const json planned = jobDoc.at("switch").at("moves");
        moves = planned.size();
        for (const auto& mv : planned) EXPECT_TRUE(mv.value("ino", 0) > 0) << what;
        if (k == 1) EXPECT_EQ(installed(), v1) << what << ": the old version until the switch";
        else EXPECT_NE(installed(), v1) << what;

        if (refused) lattix::setWriteFault("file-move", EACCES);
        const Outcome resumed = runTask(request("download"));
        lattix::setWriteFault(nullptr, 0);
        if (refused) {
          EXPECT_EQ(resumed.result.status, "Failed") << what;
          EXPECT_EQ(resumed.result.error_code, lattix::WriteError) << what;
          EXPECT_NE(resumed.result.error_msg.find("was undone: the game is 1.0.0"), std::string::npos)
              << what << ": " << resumed.result.error_msg;
          EXPECT_EQ(installed(), v1) << what;
          server.clearRequests();
          const Outcome rep = runTask(request("repair"));
          ASSERT_EQ(rep.result.status, "Success") << what << ": " << rep.result.error_msg;
          EXPECT_EQ(chunkRequests(), 0u) << what << ": the files built before the kill were kept";
        } else {
          ASSERT_EQ(resumed.result.status, "Success") << what << ": " << resumed.result.error_msg;
        }
        EXPECT_EQ(installed(), v3) << what;
        EXPECT_FALSE(fs::exists(install + "/staging")) << what;
        EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json")) << what;
      }
    }
  }
  EXPECT_EQ(moves, 4u);
}

// A job of version 1 (moves without inodes, as an older engine wrote it)
// is resumed by its names, as before.
TEST_F(ChunkEngineSafety, AVersionOneJobIsResumedByItsNames) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  packV2();
  // Set aside and moved in, as an older engine switches.
  const HelperRun killed = helper("download", "file-move:2", "1", "file-swap:22");
  ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << killed.out;
  json jobDoc = json::parse(readFile(install + "/chunk/lattix-job.json"));
  jobDoc["version"] = 1;
  for (auto& mv : jobDoc["switch"]["moves"]) mv.erase("ino");
  env.writeFile("game/chunk/lattix-job.json", jobDoc.dump(1));
  server.clearRequests();
  const Outcome resumed = runTask(request("download"));
  ASSERT_EQ(resumed.result.status, "Success") << resumed.result.error_msg;
  EXPECT_EQ(resumed.result.error_code, 0) << "not set aside";
  EXPECT_EQ(chunkRequests(), 0u) << "the switch was completed, nothing built again";
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-job.json"));
}

// A write of the engine's documents killed before its rename leaves its
// temporary file; the next task removes it, and only what is the engine's
// and of a process that has ended.
TEST_F(ChunkEngineSafety, TemporaryFilesOfAKilledWriteGoAtTheNextTask) {
  const HelperRun killed = helper("download", "doc-write:1");
  ASSERT_EQ(killed.exitCode, lattix::kFaultExitCode) << killed.out;
  auto temporaries = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(install + "/chunk"))
      if (e.path().filename().string().find(".nrtmp.") != std::string::npos) out.insert(e.path().filename().string());
    return out;
  };
  ASSERT_EQ(temporaries().size(), 1u);
  const std::set<std::string> kept = {".lattix-state.json.nrtmp.1.l3", ".lattix-job.json.nrtmp.mine"};
  for (const auto& name : kept) env.writeFile("game/chunk/" + name, "not the engine's to take");
  const Outcome o = runTask(request("download"));
  ASSERT_EQ(o.result.status, "Success") << o.result.error_msg;
  EXPECT_EQ(temporaries(), kept);
  EXPECT_EQ(installed(), fileTree(source));
}

// A manifest may not name the engine's own files and folders.
TEST_F(ChunkEngineSafety, PathsInsideTheEnginesOwnFoldersAreRefused) {
  json doc = manifest();
  const std::string id = fileEntry(doc, "data/a.txt")["chunks"][0]["id"];
  // Also as Windows reads them: in any case, with a trailing dot or blank.
  for (const std::string& path : {std::string("staging/a.txt"), std::string("chunk/lattix-state.json"),
                                  "chunk/blobs/" + id, std::string("Chunk/notes"), std::string("staging"),
                                  std::string("Staging/x"), std::string("staging./planted.txt"),
                                  std::string("chunk /lattix-state.json"), std::string("CHUNK\\lattix-job.json")}) {
    json bad = doc;
    fileEntry(bad, "data/a.txt")["path"] = path;
    putManifest(bad);
    for (const char* action : {"download", "repair"}) {
      const Outcome o = runTask(request(action));
      EXPECT_EQ(o.result.status, "Failed") << path;
      EXPECT_EQ(o.result.error_code, lattix::BadManifest) << path;
    }
    EXPECT_FALSE(fs::exists(install)) << path;
  }
}

// A name Windows does not open as the plain file it names, or two names of
// one file there, refuses the whole manifest with nothing written.
TEST_F(ChunkEngineSafety, NamesWindowsReadsOtherwiseRefuseTheManifest) {
  const json doc = manifest();
  auto refused = [&](const std::string& text, const std::string& what) {
    env.writeFile("cdn/" + lattix::manifestPath("pkg1", "main", "pw"), text);
    for (const char* action : {"download", "repair"}) {
      const Outcome o = runTask(request(action));
      EXPECT_EQ(o.result.status, "Failed") << what;
      EXPECT_EQ(o.result.error_code, lattix::BadManifest) << what << ": " << o.result.error_msg;
    }
    EXPECT_FALSE(fs::exists(install)) << what;
  };
  auto withPath = [&](const std::string& path) {
    json bad = doc;
    fileEntry(bad, "data/a.txt")["path"] = path;
    return bad;
  };
  for (const std::string& path : {
           // devices, with an extension, in any case
           "nul", "CON", "data/aux.txt", "com1.log", "data/LPT1", "Com1 .log", "lpt\xC2\xB9", "conin$",
           // streams
           "game_a.exe:hidden", "readme.txt:Zone.Identifier", "data/level1.pak::$DATA",
           "chunk::$INDEX_ALLOCATION/lattix-state.json",
           // trailing dots and blanks, short names
           "readme.txt.", "data/level2.pak ", "pkg_manifest.", "data/TEXTUR~1/atlas.pak", "PROGRA~1",
           // characters, drives, escapes in either slash
           "a\x01" "b", "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "C:x", "./C:/Users/me/notes.txt",
           "a\\..\\..\\x", "\\\\srv\\share\\x", "/x", "a/../../x", ".", "./"})
    refused(withPath(path).dump(), path);
  refused(withPath("@").dump().replace(withPath("@").dump().find("\"@\""), 3, "\"data/\xFF.txt\""), "not UTF-8");

  // Twins, the second a copy of data/a.txt's entry, in its depot or another.
  struct Twin {
    const char* first;
    const char* second;
    bool otherDepot;
  };
  for (const Twin& t : {Twin{"readme.txt", "README.TXT", false}, Twin{"data/level1.pak", "data/Level1.pak", true},
                        Twin{"data/maps/a.pak", "data/Maps/b.pak", false}, Twin{"data/maps", "data/Maps/x.pak", false},
                        Twin{"data/Maps/x.pak", "data/maps", true}, Twin{"\xC3\x84rger.txt", "\xC3\xA4rger.txt", false},
                        Twin{"data/a.txt", "data\\a.txt", false}}) {
    json bad = withPath(t.first);
    json second = fileEntry(bad, t.first);
    second["path"] = t.second;
    json& depots = bad["depots"];
    size_t at = 0;
    while (!std::any_of(depots[at]["files"].begin(), depots[at]["files"].end(), [&](const json& f) { return f["path"] == t.first; }))
      ++at;
    depots[t.otherDepot ? 1 - at : at]["files"].push_back(second);
    refused(bad.dump(), std::string(t.first) + " / " + t.second);
  }

  // "\" separates as "/" does and "." parts are dropped: the same game.
  json written = withPath("data\\a.txt");
  fileEntry(written, "bin/game.exe")["path"] = "./bin//game.exe";
  putManifest(written);
  const Outcome o = runTask(request("download"));
  ASSERT_EQ(o.result.status, "Success") << o.result.error_msg;
  EXPECT_EQ(installed(), fileTree(source));
  EXPECT_EQ(runTask(request("repair")).result.status, "Success");
}

// The packer writes no manifest the engine would refuse.
TEST_F(ChunkEngineSafety, ThePackerRefusesNamesWindowsReadsOtherwise) {
  for (const std::vector<std::string>& names : {std::vector<std::string>{"data/aux.txt"}, {"readme.txt."},
                                                {"data/maps/a", "data/Maps/b"}, {"readme.txt", "README.TXT"}}) {
    fs::remove_all(env.path("odd"));
    for (const auto& n : names) env.writeFile("odd/" + n, "x");
    lattix::BuildOptions o;
    o.source = env.path("odd");
    o.out = env.path("odd-cdn");
    o.package_id = "pkg1";
    o.branch = "main";
    o.version = o.build_id = "1";
    std::string err;
    EXPECT_FALSE(lattix::buildContentTree(o, &err)) << names.back();
    EXPECT_NE(err.find("Windows"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(env.path("odd-cdn"))) << names.back();
  }
}

// Over plain HTTP the manifest is taken only from a host the machine lists
// (the fixture's server) or by its digest; over HTTPS from the content host.
TEST_F(ChunkEngineSafety, AManifestIsTakenOnlyWhenAuthenticated) {
  nr::test::HttpTestServer plain;
  ASSERT_TRUE(plain.start());
  plain.serveFolder("/cdn/", env.path("cdn"));
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(QString::fromStdString(R"({"server": ")" + plain.baseUrl() + R"(/cdn"})")));
  for (const char* action : {"fetch_version", "fetch_size", "download", "repair"}) {
    const Outcome o = runTask(request(action));
    EXPECT_EQ(o.result.status, "Failed") << action;
    EXPECT_EQ(o.result.error_code, lattix::NotAuthentic) << action;
    EXPECT_NE(o.result.error_msg.find("plain-http-hosts.txt"), std::string::npos) << o.result.error_msg;
  }
  EXPECT_EQ(plain.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(install));

  auto withDigest = [&](const std::string& digest) {
    QJsonObject o = QJsonDocument::fromJson(request("download").toUtf8()).object();
    o["manifest_sha256"] = QString::fromStdString(digest);
    return QString::fromUtf8(QJsonDocument(o).toJson());
  };
  const std::string text = readFile(manifestFile());
  const QByteArray sha = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex();
  const Outcome wrong = runTask(withDigest(std::string(64, '0')));
  EXPECT_EQ(wrong.result.error_code, lattix::NotAuthentic);
  EXPECT_FALSE(fs::exists(install));
  const Outcome right = runTask(withDigest(sha.toStdString()));
  ASSERT_EQ(right.result.status, "Success") << right.result.error_msg;
  EXPECT_EQ(installed(), fileTree(source));

  nr::test::HttpTestServer tls({true, 0});
  ASSERT_TRUE(tls.start());
  tls.serveFolder("/cdn/", env.path("cdn"));
  env.writeFile("platform/system/tls-roots.pem", tls.certificatePem());
  ASSERT_TRUE(LattixExporter::Instance()->SetConfig(QString::fromStdString(R"({"server": ")" + tls.baseUrl() + R"(/cdn"})")));
  fs::remove_all(install);
  const Outcome https = runTask(request("download"));
  ASSERT_EQ(https.result.status, "Success") << https.result.error_msg;
  EXPECT_EQ(installed(), fileTree(source));
}

// The tasks of a job name the manifest its first one used: the engine takes
// the copy it kept and asks the server for chunks only. A request for
// other content, another token or a digest it does not hold asks the
// server; a kept copy is still taken only from a server the machine trusts.
TEST_F(ChunkEngineSafety, TheTasksOfAJobAskForTheManifestOnce) {
  const auto manifests = [&] {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.rfind("/cdn/manifest/", 0) == 0;
    return n;
  };
  const auto naming = [&](const QString& text, const std::string& digest) {
    QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
    o["kept_manifest_sha256"] = QString::fromStdString(digest);
    return QString::fromUtf8(QJsonDocument(o).toJson());
  };
  const Outcome version = runTask(request("fetch_version"));
  ASSERT_EQ(version.result.status, "Success") << version.result.error_msg;
  const std::string digest = version.result.manifest_sha256;
  EXPECT_EQ(digest, QCryptographicHash::hash(QByteArray::fromStdString(readFile(manifestFile())), QCryptographicHash::Sha256)
                        .toHex()
                        .toStdString());
  for (const char* action : {"fetch_size", "download", "repair"}) {
    const Outcome o = runTask(naming(request(action), digest));
    ASSERT_EQ(o.result.status, "Success") << action << ": " << o.result.error_msg;
    EXPECT_EQ(o.result.manifest_sha256, digest) << action;
  }
  EXPECT_EQ(manifests(), 1u);
  EXPECT_EQ(installed(), fileTree(source));

  // A kept copy that does not read back as it was written is not taken.
  ASSERT_GT(damageKeptFiles(), 0u) << "no kept manifest in the temp folder";
  const Outcome refetched = runTask(naming(request("repair"), digest));
  EXPECT_EQ(refetched.result.status, "Success") << refetched.result.error_msg;
  EXPECT_EQ(manifests(), 2u);
  EXPECT_EQ(installed(), fileTree(source));

  pack("src", "beta", "pw2", "1.0.0");
  struct Case {
    QString text;
    const char* what;
  };
  for (const Case& c : {Case{request("fetch_size", "main", "pw", false, "token-1"), "another token"},
                        Case{request("fetch_size", "beta", "pw2"), "another branch and password"}}) {
    const size_t before = manifests();
    const Outcome o = runTask(naming(c.text, digest));
    EXPECT_EQ(o.result.status, "Success") << c.what << ": " << o.result.error_msg;
    EXPECT_EQ(manifests(), before + 1) << c.what;
  }
  const size_t before = manifests();
  EXPECT_EQ(runTask(naming(request("fetch_size"), std::string(64, 'a'))).result.status, "Success");
  EXPECT_EQ(manifests(), before + 1) << "a digest it does not hold";

  env.writeFile("platform/system/plain-http-hosts.txt", "");
  const Outcome untrusted = runTask(naming(request("fetch_size"), digest));
  EXPECT_EQ(untrusted.result.error_code, lattix::NotAuthentic);
  EXPECT_EQ(manifests(), before + 1);
}

// The tasks of a job take the state the task before wrote or read, as long
// as the file is the one it left: a file replaced or written over since, or
// a kept copy that does not read back, is read again, and what it says taken.
TEST_F(ChunkEngineSafety, TheStateFileIsReadAgainOnlyWhenItChanged) {
  std::atomic<int> reads{0};
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    if (std::strcmp(name, "state-read") == 0) ++reads;
  });
  struct Unhook {
    ~Unhook() { lattix::setFaultHook(nullptr); }
  } unhook;
  const std::string state = install + "/chunk/lattix-state.json";
  // A file changed by another writer is kept as read once the clock tick of
  // its change is over (a change within it could not be told apart).
  const auto tickPast = [&] {
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    const int64_t changed = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    for (timespec now{}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         int64_t(now.tv_sec) * 1000000000 + now.tv_nsec <= changed;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  const auto localVersion = [&] {
    const Outcome o = runTask(request("fetch_version"));
    EXPECT_EQ(o.result.status, "Success") << o.result.error_msg;
    return o.result.local_version;
  };

  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  packV2();
  for (const char* action : {"fetch_version", "fetch_size", "download", "repair"}) {
    const Outcome o = runTask(request(action));
    ASSERT_EQ(o.result.status, "Success") << action << ": " << o.result.error_msg;
  }
  EXPECT_EQ(reads.load(), 0) << "each task took the state the one before it wrote";
  EXPECT_EQ(installed(), fileTree(env.path("v2")));

  std::string text = readFile(state);
  const size_t at = text.find("\"game_version\": \"2.0.0\"");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t digit = at + std::strlen("\"game_version\": \"");
  text[digit] = '7';
  env.writeFile("game/chunk/state.new", text);
  fs::rename(install + "/chunk/state.new", state);  // another file under the name
  tickPast();
  EXPECT_EQ(localVersion(), "7.0.0");
  EXPECT_EQ(reads.load(), 1) << "replaced";
  EXPECT_EQ(localVersion(), "7.0.0");
  EXPECT_EQ(reads.load(), 1) << "kept as read";

  {
    std::fstream f(state, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(digit));
    f.write("8", 1);
    ASSERT_TRUE(f.good());
  }
  tickPast();
  EXPECT_EQ(localVersion(), "8.0.0");
  EXPECT_EQ(reads.load(), 2) << "written over in place, same size";

  ASSERT_GT(damageKeptFiles(), 0u) << "nothing kept in the temp folder";
  EXPECT_EQ(localVersion(), "8.0.0");
  EXPECT_EQ(reads.load(), 3) << "a kept copy that does not read back";
  const Outcome rep = runTask(request("repair"));
  ASSERT_EQ(rep.result.status, "Success") << rep.result.error_msg;
  EXPECT_EQ(rep.result.error_code, 0);
  EXPECT_EQ(reads.load(), 3);
}

// The user's own "staging" and "chunk" folders keep every file of theirs
// through an install, an update, a repair and the removal of the engine's
// data; links of those names are refused, never followed.
TEST_F(ChunkEngineSafety, TheUsersStagingAndChunkFoldersAndLinksAreLeftAsTheyWere) {
  env.writeFile("game/staging/plan.txt", "my plan");
  env.writeFile("game/chunk/notes.txt", "my notes");
  env.writeFile("game/chunk/blobs/keep.bin", "my blob");
  const auto mine = [&] { return fileTree(install, {"bin", "data", "Audio", "chunk/lattix-state.json", "chunk/lattix-installed.json"}); };
  const auto before = mine();
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(installed(), fileTree(source));
  EXPECT_EQ(mine(), before);
  packV2();
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  env.writeFile("game/data/a.txt", "damaged");
  ASSERT_EQ(runTask(request("repair")).result.status, "Success");
  EXPECT_EQ(installed(), fileTree(env.path("v2")));
  ASSERT_EQ(runTask(request("delete_database")).result.status, "Success");
  EXPECT_EQ(mine(), before);
  EXPECT_FALSE(fs::exists(install + "/chunk/lattix-state.json"));

  env.writeFile("user/Backups/bin/game.exe", "my backup");
  env.writeFile("user/Backups/data/a.txt", "my text");
  env.writeFile("user/outside/blobs/x", "outside blob");
  env.writeFile("user/outside/lattix-state.json", "{}");
  const auto user = fileTree(env.path("user"));
  for (const char* link : {"staging", "chunk"}) {
    install = env.path(std::string("linked-") + link);
    fs::create_directories(install);
    fs::create_directory_symlink(env.path(std::string("user/") + (std::string(link) == "staging" ? "Backups" : "outside")),
                                 install + "/" + link);
    for (const char* action : {"download", "repair", "delete_database"}) {
      const Outcome o = runTask(request(action));
      if (std::string(link) == "staging" && std::string(action) == "delete_database") continue;
      EXPECT_EQ(o.result.status, "Failed") << link << " " << action;
      EXPECT_EQ(o.result.error_code, lattix::WriteError) << link << " " << action;
    }
    EXPECT_EQ(fileTree(env.path("user")), user) << link;
    EXPECT_TRUE(fs::is_symlink(install + "/" + link));
    EXPECT_TRUE(installed().empty()) << link;
  }
}

// The blobs of a pre-download build that the servers replaced go at the
// next pre-download; a withdrawn one's at the removal of the pre-download's
// data, which leaves the installed game's state alone.
TEST_F(ChunkEngineSafety, BlobsOfAReplacedOrWithdrawnPreDownloadGo) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  std::set<std::string> previous;
  for (unsigned build = 1; build <= 3; ++build) {
    env.writeFile("pre/bin/game.exe", randomBytes(700 << 10, 30 + build));
    env.writeFile("pre/data/a.txt", "alpha " + std::to_string(build) + "\n");
    env.writeFile("pre/data/empty.dat", "");
    env.writeFile("pre/Audio/English/v.pck", randomBytes(300 << 10, 2));
    pack("pre", "pre", "pre-pw", "2.0." + std::to_string(build));
    ASSERT_EQ(runTask(request("download", "pre", "pre-pw", true)).result.status, "Success") << build;
    std::set<std::string> ids;
    const json doc = manifest("pre", "pre-pw");
    for (const auto& d : doc["depots"])
      for (const auto& f : d["files"])
        if (f["path"] == "bin/game.exe" || f["path"] == "data/a.txt")
          for (const auto& c : f["chunks"]) ids.insert(c["id"].get<std::string>());
    EXPECT_EQ(blobs(), ids) << "build " << build << " holds its own blobs only";
    for (const auto& id : previous) EXPECT_EQ(ids.count(id), 0u);
    previous = ids;
  }
  EXPECT_EQ(installed(), v1);
  ASSERT_EQ(runTask(request("delete_database", "pre", "pre-pw", true)).result.status, "Success");
  EXPECT_TRUE(blobs().empty());
  EXPECT_FALSE(fs::exists(install + "/chunk/blobs"));
  EXPECT_EQ(runTask(request("fetch_version", "pre", "pre-pw", true)).result.local_version, "");
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "1.0.0");
  server.clearRequests();
  EXPECT_EQ(runTask(request("download")).result.status, "Success");
  EXPECT_EQ(chunkRequests(), 0u);
  EXPECT_EQ(installed(), v1);
}


// Writing tasks in one chunk folder run one after the other. A pre-download
// is held after its first blob (its state names the blobs): a repair asked
// for meanwhile waits and ends at its cancel; a delete of the pre-download
// waits for its end and then removes every blob it fetched, and its record.
TEST_F(ChunkEngineSafety, WritingTasksInOneChunkFolderRunOneAfterTheOther) {
  ASSERT_EQ(runTask(request("download")).result.status, "Success");
  const auto v1 = installed();
  env.writeFile("pre/bin/game.exe", randomBytes(700 << 10, 31));
  env.writeFile("pre/data/a.txt", "alpha 1\n");
  pack("pre", "pre", "pre-pw", "2.0.1");

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false, repairEnded = false, dropEnded = false;
  int busy = 0;  // passes of "folder-busy"
  lattix::setFaultHook([&](const char* name, lattix::CancelToken&) {
    std::unique_lock<std::mutex> lock(mu);
    if (std::string(name) == "folder-busy") {
      ++busy;
      cv.notify_all();
    } else if (std::string(name) == "chunk-done" && !held) {
      held = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    }
  });
  const lattix::Config cfg = engineConfig();
  lattix::Request pre = engineRequest(lattix::Download);
  pre.branch = "pre";
  pre.password = "pre-pw";
  pre.pre_download = true;
  lattix::Request repair = engineRequest(lattix::Repair);
  lattix::Request drop = pre;
  drop.action = lattix::DeleteDatabase;
  lattix::CancelToken preCancel, repairCancel, dropCancel;
  lattix::Result preResult, repairResult, dropResult;
  // Runs a task on a thread of its own; `ended` is set when it has.
  auto start = [&](const lattix::Request& req, lattix::CancelToken& cancel, lattix::Result& out, bool& ended) {
    return std::thread([&] {
      lattix::Result r = lattix::run(cfg, req, cancel, nullptr);
      std::lock_guard<std::mutex> lock(mu);
      out = r;
      ended = true;
      cv.notify_all();
    });
  };
  std::thread preRun([&] { preResult = lattix::run(cfg, pre, preCancel, nullptr); });
  std::thread repairRun, dropRun;
  // Waits for what the hook or a task's end shows; generous, against a hang only.
  auto waitFor = [&](const std::function<bool()>& cond) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), cond);
  };
  auto busyPasses = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return busy;
  };
  if (waitFor([&] { return held; })) {
    repairRun = start(repair, repairCancel, repairResult, repairEnded);
    waitFor([&] { return busy == 1 || repairEnded; });
    EXPECT_EQ(busyPasses(), 1) << "the repair went to work beside the pre-download";
    repairCancel.cancel();
    repairRun.join();
    EXPECT_EQ(repairResult.status, "Cancelled");
    EXPECT_EQ(repairResult.error_code, lattix::Ok);
    dropRun = start(drop, dropCancel, dropResult, dropEnded);
    waitFor([&] { return busy == 2 || dropEnded; });
    EXPECT_EQ(busyPasses(), 2) << "the delete went to work beside the pre-download";
  } else {
    ADD_FAILURE() << "the pre-download fetched no chunk";
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  preRun.join();
  if (dropRun.joinable()) dropRun.join();
  lattix::setFaultHook(nullptr);
  EXPECT_EQ(preResult.status, "Success") << preResult.error_msg;
  EXPECT_EQ(dropResult.status, "Success") << dropResult.error_msg;
  EXPECT_FALSE(fs::exists(install + "/chunk/blobs"));
  EXPECT_EQ(runTask(request("fetch_version", "pre", "pre-pw", true)).result.local_version, "");
  EXPECT_EQ(runTask(request("fetch_version")).result.local_version, "1.0.0");
  EXPECT_EQ(installed(), v1);
}

}  // namespace
