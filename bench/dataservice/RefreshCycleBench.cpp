// One refresh cycle of the data service for 20 games against the loopback
// web API, beside six parallel `curl` calls of the same six requests: the
// difference is the service's own cost (building the requests, parsing the
// replies, storing them in the data centers, the telemetry of every game
// and request kind, the local statuses). Then whole cycles of 100, 1 000
// and 10 000 games beside their linear anchor, the same six replies parsed
// alone: the cycle's cost per game stays near the anchor's.
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUrl>
#include <QUrlQuery>

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "DataService/DataService.h"
#include "Manager/LauncherManager.h"
#include "nrbench/ListOnly.h"
#include "nrtest/HttpTestServer.h"
#include "nrtest/TempEnv.h"

namespace {

using Nerith::Launcher::DataService;

// Compares the data service's refresh cycle with curl fetching from the same server and with plain
// parsing of the same replies. Prepare sets up a given number of games: it fills g_games, has
// routes build one reply per path from them, hands the service the ids and runs one cycle ahead of
// the timing. RunCycle then starts a refresh and stays in an event loop until as many statuses as
// games have come in. Each benchmark calls Prepare before its timed loop, and g_preparedFor lets
// neighbours of the same size share the setup.
constexpr int kGames = 20;
nr::test::HttpTestServer* g_server = nullptr;
QStringList g_games;
int g_preparedFor = 0;

// The position ties each path to a reply: routes serves g_replies[i] at kPaths[i], so a change of
// order here needs the same change there.
const char* const kPaths[] = {"/api/getGamePlugins", "/api/getGameChannelSDKs", "/api/getGameConfigs",
                              "/api/getGameDeprecatedFileConfigs", "/api/getGamePackages", "/api/getGameBranches"};

// {"retcode":0,"data":{<key>:[one entry per game]}}
std::string reply(const QString& key, const std::function<QJsonObject(const QString&)>& entry) {
  QJsonArray entries;
  for (const QString& g : g_games) {
    QJsonObject e = entry(g);
    // Added here for all six kinds, so the callbacks below build just the part that differs. The
    // parsing benchmark reads this slug back from each entry.
    e.insert("game", QJsonObject{{"slug", g}});
    entries.append(e);
  }
  return QJsonDocument(QJsonObject{{"retcode", 0}, {"data", QJsonObject{{key, entries}}}}).toJson(QJsonDocument::Compact).toStdString();
}

// Kept after routes returns because BM_RepliesParsedAlone parses these very texts.
std::vector<std::string> g_replies;

void routes(nr::test::HttpTestServer& server) {
  using nr::test::HttpRoute;
  // The replies are built from g_games, which must be filled by now, and the old ones are dropped
  // so that the indexes start at 0 again.
  g_replies.clear();
  g_replies.push_back(reply("plugin_releases", [](const QString& g) {
    return QJsonObject{{"plugins", QJsonArray{QJsonObject{{"plugin_id", "dx"}, {"version", "1"}, {"release_id", g},
                                                          {"plugin_pkg", QJsonObject{{"url", "https://cdn/" + g + "/dx.zip"}, {"md5", "m"}, {"size", "5"}}}}}}};
  }));
  g_replies.push_back(reply("game_channel_sdks", [](const QString&) {
    return QJsonObject{{"version", "4"}, {"channel_sdk_pkg", QJsonObject{{"url", "https://cdn/sdk.zip"}, {"md5", "s"}}}};
  }));
  g_replies.push_back(reply("launch_configs", [](const QString& g) {
    return QJsonObject{{"exe_file_name", g + ".exe"}, {"installation_dir", g}, {"default_download_mode", "DOWNLOAD_MODE_FILE"}};
  }));
  g_replies.push_back(reply("deprecated_file_configs", [](const QString&) {
    return QJsonObject{{"deprecated_files", QJsonArray{QJsonObject{{"name", "old.dll"}, {"md5", ""}}}}};
  }));
  g_replies.push_back(reply("game_packages", [](const QString& g) {
    // Four parts per game, game.zip.0 to game.zip.3, of 1 MiB each and 2 MiB unpacked; the sizes
    // are sent as strings.
    QJsonArray pkgs;
    for (int i = 0; i < 4; ++i)
      pkgs.append(QJsonObject{{"url", QString("https://cdn/%1/game.zip.%2").arg(g).arg(i)}, {"md5", "abc"}, {"size", "1048576"}, {"decompressed_size", "2097152"}});
    return QJsonObject{{"main", QJsonObject{{"major", QJsonObject{{"version", "1.2.0"}, {"res_list_url", "https://cdn/res"}, {"game_pkgs", pkgs}, {"audio_pkgs", QJsonArray()}}}, {"patches", QJsonArray()}}},
                       {"pre_download", QJsonValue()}};
  }));
  g_replies.push_back(reply("game_branches", [](const QString& g) {
    return QJsonObject{{"main", QJsonObject{{"branch", "main"}, {"package_id", "p-" + g}, {"password", "pw"}, {"tag", "1.2.0"}}}};
  }));
  for (size_t i = 0; i < g_replies.size(); ++i) server.route("GET", kPaths[i], HttpRoute::json(g_replies[i]));
}

// The games game_0 ... game_<n-1>, their replies on the server and their
// ids in the service; the data centers are made by one cycle beforehand.
void RunCycle(int games);
void Prepare(int games) {
  // A repeated call for the same number of games costs nothing; another number rebuilds the games,
  // the replies and the ids.
  if (g_preparedFor == games) return;
  g_games.clear();
  QJsonArray list;
  for (int i = 0; i < games; ++i) {
    g_games << QString("game_%1").arg(i);
    // Ids count up from 1000, so game_7 is 1007. BM_CurlSixParallel builds its ids by the same
    // rule and has to follow a change here.
    list.append(QJsonObject{{"gameSlug", g_games.back()}, {"gameId", QString::number(1000 + i)}});
  }
  routes(*g_server);
  DataService::instance()->SetGameIdsMap(QJsonDocument(QJsonObject{{"games", list}}).toJson(QJsonDocument::Compact));
  g_preparedFor = games;
  RunCycle(games);
}

// One whole cycle: from the call to the last game's status.
void RunCycle(int games) {
  DataService* service = DataService::instance();
  // Counts signals, not distinct games: with 20 games the 20th signal ends the loop, whichever
  // game it is for.
  int statuses = 0;
  QEventLoop loop;
  // Connected before the refresh starts, so that no status is missed.
  auto c = QObject::connect(service, &DataService::updateLocalGameStatus, [&](const std::string&) {
    if (++statuses == games) loop.quit();
  });
  // Refreshes the games in g_games, so the argument games must equal its length; with a larger one
  // the loop would wait for statuses that do not come.
  service->CheckOnlineAndNotify(g_games);
  loop.exec();
  // The lambda refers to this call's locals while the service lives on, so a later status would
  // otherwise write to variables that are gone.
  QObject::disconnect(c);
}

void BM_RefreshCycle(benchmark::State& state) {
  const int games = static_cast<int>(state.range(0));
  Prepare(games);
  for (auto _ : state) RunCycle(games);
  // The library takes games times iterations per second and inverts it: 100 games, 4 iterations
  // and 2 s are 200 games/s, shown as 0.005 s. Equal values at different sizes mean that the cost
  // grows linearly.
  state.counters["s/game"] =
      benchmark::Counter(games, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The linear anchor: the six replies of the same games parsed and walked
// entry by entry, nothing stored.
void BM_RepliesParsedAlone(benchmark::State& state) {
  const int games = static_cast<int>(state.range(0));
  Prepare(games);
  for (auto _ : state) {
    int entries = 0;
    for (const std::string& text : g_replies) {
      const QJsonObject data = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("data").toObject();
      // Each reply has a single key under data, so this loop meets one list and the inner one its
      // entries. For 100 games the six replies add up to 600 entries.
      for (const QJsonValue& list : data)
        for (const QJsonValue& entry : list.toArray())
          entries += entry.toObject().value("game").toObject().value("slug").toString().isEmpty() ? 0 : 1;
    }
    // Keeps the compiler from dropping the walk, whose count is not used otherwise.
    benchmark::DoNotOptimize(entries);
  }
  state.counters["s/game"] =
      benchmark::Counter(games, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The cycle at the size that the curl benchmark uses, so the two times can be set side by side.
void BM_RefreshCycle20Games(benchmark::State& state) {
  Prepare(kGames);
  for (auto _ : state) RunCycle(kGames);
}

void BM_CurlSixParallel(benchmark::State& state) {
  Prepare(kGames);
  QJsonArray ids;
  for (int i = 0; i < kGames; ++i) ids.append(QString::number(1000 + i));
  // The ids travel as a JSON array, whose brackets and quotes have to be escaped in a URL: ["1000"
  // starts as %5B%221000%22.
  const QString query = "?game_ids=" + QString::fromLatin1(QUrl::toPercentEncoding(QJsonDocument(ids).toJson(QJsonDocument::Compact))) +
                        "&launcher_id=l1";
  // With -f an HTTP error status gives a non-zero exit code, which the check below relies on; -Z
  // with a limit of 6 lets all six transfers run at once.
  QStringList args = {"-s", "-f", "-Z", "--parallel-max", "6"};
  // curl pairs each -o with one URL, so it is repeated for each path.
  for (const char* path : kPaths) args << "-o" << "/dev/null" << QString::fromStdString(g_server->baseUrl()) + path + query;
  for (auto _ : state) {
    QProcess p;
    p.start("/usr/bin/curl", args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) state.SkipWithError("curl failed");
  }
}

BENCHMARK(BM_RefreshCycle20Games)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlSixParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Refresh and parsing of one size stand next to each other, so the second finds the games prepared
// by the first.
BENCHMARK(BM_RefreshCycle)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RepliesParsedAlone)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RefreshCycle)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RepliesParsedAlone)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// One iteration is enough at this size; Prepare has already run a full cycle untimed.
BENCHMARK(BM_RefreshCycle)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RepliesParsedAlone)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QCoreApplication app(argc, argv);
  nr::test::TempEnv env;
  Nerith::Common::KVStore::initialize(env.makeDir("kv"));
  nr::test::HttpTestServer server;
  if (!server.start()) return 1;
  g_server = &server;
  HttpRequestManager::Settings settings;
  settings.baseUrl = QString::fromStdString(server.baseUrl());
  settings.launcherId = "l1";
  // Has to come before the benchmarks, whose refreshes would otherwise not go to the loopback
  // server. The launcher id is the one in curl's query.
  LauncherManager::instance()->SetHttpRequestSettings(settings);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
