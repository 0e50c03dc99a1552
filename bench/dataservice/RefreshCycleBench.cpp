// One refresh cycle of the data service for 20 games against the loopback
// web API, beside six parallel `curl` calls of the same six requests. The
// difference is the service's own cost: building the requests, parsing the
// replies, storing them in 20 data centers and building 20 local statuses.
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>

#include <benchmark/benchmark.h>

#include <string>

#include "Common/KVStore.h"
#include "Control/LauncherManager.h"
#include "DataService/DataService.h"
#include "Manager/DataCenter.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace {

using Nerith::Launcher::DataService;

constexpr int kGames = 20;
nr::test::HttpTestServer* g_server = nullptr;
QStringList g_games;

const char* const kPaths[] = {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                              "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages", "/api/getGameBranches"};

// {"retcode":0,"data":{<key>:[one entry per game]}}
std::string reply(const QString& key, const std::function<QJsonObject(const QString&)>& entry) {
  QJsonArray entries;
  for (const QString& g : g_games) {
    QJsonObject e = entry(g);
    e.insert("game", QJsonObject{{"slug", g}});
    entries.append(e);
  }
  return QJsonDocument(QJsonObject{{"retcode", 0}, {"data", QJsonObject{{key, entries}}}}).toJson(QJsonDocument::Compact).toStdString();
}

void routes(nr::test::HttpTestServer& server) {
  using nr::test::HttpRoute;
  server.route("GET", kPaths[0], HttpRoute::json(reply("plugin_releases", [](const QString& g) {
    return QJsonObject{{"plugins", QJsonArray{QJsonObject{{"plugin_id", "dx"}, {"version", "1"}, {"release_id", g},
                                                          {"plugin_pkg", QJsonObject{{"url", "https://cdn/" + g + "/dx.zip"}, {"md5", "m"}, {"size", "5"}}}}}}};
  })));
  server.route("GET", kPaths[1], HttpRoute::json(reply("game_channel_sdks", [](const QString&) {
    return QJsonObject{{"version", "4"}, {"channel_sdk_pkg", QJsonObject{{"url", "https://cdn/sdk.zip"}, {"md5", "s"}}}};
  })));
  server.route("GET", kPaths[2], HttpRoute::json(reply("launch_configs", [](const QString& g) {
    return QJsonObject{{"exe_file_name", g + ".exe"}, {"installation_dir", g}, {"default_download_mode", "DOWNLOAD_MODE_FILE"}};
  })));
  server.route("GET", kPaths[3], HttpRoute::json(reply("deprecated_file_configs", [](const QString&) {
    return QJsonObject{{"deprecated_files", QJsonArray{QJsonObject{{"name", "old.dll"}, {"md5", ""}}}}};
  })));
  server.route("GET", kPaths[4], HttpRoute::json(reply("game_packages", [](const QString& g) {
    QJsonArray pkgs;
    for (int i = 0; i < 4; ++i)
      pkgs.append(QJsonObject{{"url", QString("https://cdn/%1/game.zip.%2").arg(g).arg(i)}, {"md5", "abc"}, {"size", "1048576"}, {"decompressed_size", "2097152"}});
    return QJsonObject{{"main", QJsonObject{{"major", QJsonObject{{"version", "1.2.0"}, {"res_list_url", "https://cdn/res"}, {"game_pkgs", pkgs}, {"audio_pkgs", QJsonArray()}}}, {"patches", QJsonArray()}}},
                       {"pre_download", QJsonValue()}};
  })));
  server.route("GET", kPaths[5], HttpRoute::json(reply("game_branches", [](const QString& g) {
    return QJsonObject{{"main", QJsonObject{{"branch", "main"}, {"package_id", "p-" + g}, {"password", "pw"}, {"tag", "1.2.0"}}}};
  })));
}

void BM_RefreshCycle20Games(benchmark::State& state) {
  DataService* service = DataService::instance();
  int statuses = 0;
  QEventLoop loop;
  auto c = QObject::connect(service, &DataService::updateLocalGameStatus, [&](const std::string&) {
    if (++statuses == kGames) loop.quit();
  });
  for (auto _ : state) {
    statuses = 0;
    service->CheckOnlineAndNotify(g_games);
    loop.exec();
  }
  QObject::disconnect(c);
}

void BM_CurlSixParallel(benchmark::State& state) {
  QJsonArray ids;
  for (int i = 0; i < kGames; ++i) ids.append(QString::number(1000 + i));
  const QString query = "?game_ids=" + QString::fromLatin1(QUrl::toPercentEncoding(QJsonDocument(ids).toJson(QJsonDocument::Compact))) +
                        "&launcher_id=l1";
  QStringList args = {"-s", "-f", "-Z", "--parallel-max", "6"};
  for (const char* path : kPaths) args << "-o" << "/dev/null" << QString::fromStdString(g_server->baseUrl()) + path + query;
  for (auto _ : state) {
    QProcess p;
    p.start("/usr/bin/curl", args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) state.SkipWithError("curl failed");
  }
}

BENCHMARK(BM_RefreshCycle20Games)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlSixParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  nr::test::TempEnv env;
  Nerith::Common::KVStore::initialize(env.makeDir("kv"));
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  g_server = &server;
  QJsonArray games;
  for (int i = 0; i < kGames; ++i) {
    g_games << QString("game_%1").arg(i);
    games.append(QJsonObject{{"gameSlug", g_games.back()}, {"gameId", QString::number(1000 + i)}});
  }
  routes(server);
  HttpRequestManager::Settings settings;
  settings.baseUrl = QString::fromStdString(server.baseUrl());
  settings.launcherId = "l1";
  LauncherManager::instance()->SetHttpRequestSettings(settings);
  DataService::instance()->SetGameIdsMap(QJsonDocument(QJsonObject{{"games", games}}).toJson(QJsonDocument::Compact));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
