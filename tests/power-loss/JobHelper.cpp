// One real job of the launcher core on a world folder, as a start of the
// launcher runs it: the test of this folder runs it under the recorder, and
// once more on every state a power cut may leave. Driven by the environment:
//   PL_WORLD  the world folder: game/ (the install folder), kv/ (the stores),
//             desktop/ (the user's desktop)
//   PL_MODEL  a JSON file: {"kind": "package"|"chunk", "main": <game model>,
//             "lattix": <engine settings>, "port": <server port>,
//             "new": <the version a job brings>, "shortcut": <name>,
//             "follow": "repair" or "plugin" when the start is followed by
//             that job, "made": the launcher made the install folder,
//             "plugins": the game's plug-in list}
//   PL_JOB    "install", "update", "repair", "plugin" (the plug-ins'
//             install), "shortcut", "uninstall", "idle" (a start and
//             nothing more), or "start": the next
//             start on a state: what it reports, then the job it offers
//             (install, update, or a repair of a game it calls whole)
//   PL_OUT    the result, a JSON object
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QStandardPaths>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Common/KVStore.h"
#include "Control/LauncherController.h"
#include "DataCenter/DataCenter.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "Manager/InstallPkgManager.h"
#include "NRQComm/LattixChunk.h"
#include "ReportFixture.h"
#include "nrplatform/PlainHttpHosts.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/EventLoop.h"

namespace {

using Nerith::Launcher::DownloadStatus;
using nlohmann::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Job : public report::ReportTest {
 protected:
  void SetUp() override {
    world = Env("PL_WORLD");
    ASSERT_FALSE(world.empty());
    std::ifstream in(Env("PL_MODEL"));
    model = json::parse(in);
    chunk = model.value("kind", "") == "chunk";
    // The desktop is the world's (QStandardPaths reads it from the user's dirs file).
    const std::string config = env.path("home/.config");
    std::filesystem::create_directories(config);
    std::ofstream(config + "/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"" << world << "/desktop\"\n";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ASSERT_TRUE(Nerith::Common::KVStore::initialize(world + "/kv"));
    configure();
    {
      const std::string hosts = nr::platform::plainHttpHostsFile();
      std::filesystem::create_directories(std::filesystem::path(hosts).parent_path());
      std::ofstream(hosts, std::ios::app) << "127.0.0.1:" << model.value("port", 0) << "\n";
    }
    game = QString::fromStdString(world + "/game");
    dc = DataCenter::GetDataCenterByGame(slug);
    dc->UpdateInstallPath(game);
    dc->SetInstallPath(game, Env("PL_JOB") == "uninstall" && model.value("made", false));
    if (chunk) {
      ASSERT_TRUE(LattixExporter::Instance()->Init("", QString::fromStdString(model["lattix"].dump()), 0, 0));
      DataCenterGameInfo info;
      info.chunkPackageId = "pkg1";
      info.chunkBranch = "main";
      info.chunkPassword = "pw";
      dc->SetGameInfo(info);
    } else {
      dc->UpdateGameModel(QByteArray::fromStdString(json{{"main", model["main"]}}.dump()));
      if (model.contains("plugins")) dc->UpdatePluginData(QByteArray::fromStdString(model["plugins"].dump()));
    }
    dc->SetOnlineInfoReady(true);
    dc->UpdateLaunchConfig(R"({"exe_file_name":"bin/game.exe"})");
    dc->ApplyLaunchConfig();
    // What every start writes into the game's config.ini.
    dc->InitConfigIniChannel(QString());
    dc->WriteUtagToConfig();
  }
  void TearDown() override {
    chunkManager.reset();
    packageManager.reset();
    Nerith::Common::KVStore::uninitialize();
    ReportTest::TearDown();
  }

  DownloadStatus Run(int type, bool interrupted, bool plugin = false) {
    statuses.clear();
    const auto keep = [this](DownloadStatus s) { statuses.push_back(s); };
    InstallPkgParams p;
    p.gameSlug = slug;
    p.type = type;
    if (chunk) {
      chunkManager = std::make_unique<ChunkInstallPkgManager>(nullptr, slug);
      QObject::connect(chunkManager.get(), &BaseInstallPkgManager::updateDownloadStatus, keep);
      chunkManager->Init(p);
      chunkManager->Start(&interrupted);
    } else {
      p.packageType = 1;
      if (plugin) {
        // The plug-ins' packages, as their install (and its repair) takes them.
        p.isPlugin = true;
        dc->SetPluginNeedDownload(true);
        p.packages.gameSlug = slug;
        p.packages.SetPkgList(dc->GetPluginData().GetPluginMap().values());
      } else if (type == InstallPkgParams::kRepair) {
        p.packages.gameSlug = slug;
        p.packages.SetPkgList(dc->GetRepairPkgList());
      } else {
        dc->SetInstallType(type == InstallPkgParams::kUpdate ? DataCenter::kUpdate : DataCenter::kInstall, {});
        p.packages = dc->GetInstallPkgModel();
      }
      p.installPath = game;
      p.latestVersion = dc->GetLatestGameVersion();
      p.resListUrl = dc->GetResListUrl();
      p.isInterrupted = interrupted;
      packageManager = std::make_unique<InstallPkgManager>(nullptr, slug);
      QObject::connect(packageManager.get(), &BaseInstallPkgManager::updateDownloadStatus, keep);
      packageManager->Init(p);
      packageManager->Start(&interrupted);
    }
    EXPECT_TRUE(nr::test::waitUntil([&] { return !statuses.empty() && statuses.back().IsFinal(); }, 60000));
    return statuses.empty() ? DownloadStatus() : statuses.back();
  }
  static json Result(const DownloadStatus& s) { return {{"status", s.status}, {"errorCode", s.errorCode}}; }
  void Write(const json& out) { std::ofstream(Env("PL_OUT")) << out.dump(); }
  // What the start reports: the local status first (what it does on the
  // way counts), then the version and whether a job was under way.
  json Claims() {
    const std::string local = chunk ? std::string() : dc->BuildLocalGameInfo().status;
    return {{"local", local}, {"version", dc->GetLocalGameVersion().toStdString()}, {"downloading", dc->IsDownloading()}};
  }

  const QString slug = QStringLiteral("g1");
  std::string world;
  json model;
  bool chunk = false;
  QString game;
  DataCenter* dc = nullptr;
  std::unique_ptr<ChunkInstallPkgManager> chunkManager;
  std::unique_ptr<InstallPkgManager> packageManager;
  std::vector<DownloadStatus> statuses;
};

TEST_F(Job, Run) {
  const std::string job = Env("PL_JOB");
  json out;
  if (job == "idle") {
    // A start with nothing to do: only what every start writes.
    out["job"] = {{"status", "success"}};
  } else if (job == "plugin") {
    out["job"] = Result(Run(InstallPkgParams::kInstall, false, true));
  } else if (job == "install" || job == "update" || job == "repair") {
    const int type = job == "install" ? InstallPkgParams::kInstall
                     : job == "update" ? InstallPkgParams::kUpdate
                                       : InstallPkgParams::kRepair;
    out["job"] = Result(Run(type, false));
  } else if (job == "uninstall") {
    const json answer =
        json::parse(LauncherController::instance().UninstallGame(json{{"gameSlug", slug.toStdString()}}.dump().c_str()));
    out["job"] = {{"status", answer["result"]}, {"errorCode", answer["errorCode"]}};
  } else if (job == "shortcut" || (job == "start" && model.contains("shortcut"))) {
    // The shortcut asked for with a download; a later start asks again.
    const std::string name = model["shortcut"];
    if (job == "shortcut") dc->SetCreateShortcut(true, QString::fromStdString(name));
    dc->CreateDesktopShortcut(name);
    dc->SaveLocalData();
    nr::platform::ShellLink link;
    const bool made = nr::platform::readShellLink(world + "/desktop/" + name + ".lnk", link);
    out["job"] = {{"status", made && link.arguments == "--game=g1" ? "success" : "failed"},
                  {"errorCode", made ? link.arguments : "no shortcut"}};
  } else if (job == "start") {
    // What the start says, then what it offers.
    out["claims"] = Claims();
    const std::string version = out["claims"]["version"];
    const bool downloading = out["claims"]["downloading"];
    // A version reported with no job under way: its listed files are there.
    json bad = json::array();
    if (!downloading && model["versions"].contains(version)) {
      for (const auto& [name, md5] : model["versions"][version].items()) {
        QFile f(game + "/" + QString::fromStdString(name));
        const QByteArray data = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        if (!f.exists() || QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toStdString() != md5)
          bad.push_back(name);
      }
    }
    out["claimBad"] = bad;
    // The job the start offers: by its local status (package mode), else
    // by the version and whether a job was under way.
    const std::string local = out["claims"]["local"];
    int type = InstallPkgParams::kUpdate;
    if (!chunk) {
      if (local == "need_update") type = InstallPkgParams::kUpdate;
      else if (local == "ready") type = InstallPkgParams::kRepair;
      else type = InstallPkgParams::kInstall;
    } else if (version.empty()) {
      type = InstallPkgParams::kInstall;
    } else if (version == model.value("new", "") && !downloading) {
      type = InstallPkgParams::kRepair;
    }
    // A repair or a plug-in's install cut off: the user asks for it again.
    const std::string follow = model.value("follow", "");
    if (follow == "repair") type = InstallPkgParams::kRepair;
    if (follow == "plugin") type = InstallPkgParams::kInstall;
    out["offered"] = follow == "plugin" ? json("plugin") : json(type);
    out["job"] = Result(Run(type, downloading || follow == "plugin", follow == "plugin"));
    out["after"] = Claims();
  } else {
    FAIL() << "unknown job " << job;
  }
  Write(out);
}

}  // namespace
