// Local game information of an installed game (4 voice packs, 20 plug-ins,
// 10 000 files in its folder) on the main thread, and the folder-size
// worker beside `du -sb` on the same folder.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Files/DirInfoWorker.h"
#include "nrbench/ListOnly.h"

namespace {

// Times reads of one made-up installed game in a temporary folder. MakeGame writes the files,
// stores the game's record under its slug, and gives the data center a model with voice packages
// and a list of plug-ins that refer to those files. The benchmarks come after that and share the
// result: one asks the data center for the local information, the other two measure the folder
// named by g_gameDir. main has to open the key-value store before MakeGame, which writes to it.
constexpr int kFiles = 10000;
QString g_gameDir;

void WriteFile(const QString& path, const QByteArray& content) {
  // Opening a file for writing does not create its parent folders, so they are made first.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(content);
}

void MakeGame(const QString& root) {
  g_gameDir = root + "/game";
  // Spreads the files over 100 folders of 100, with sizes from 64 to 575 bytes: file 250 becomes
  // Data/2/f250.bin with 64 + 250 = 314 bytes.
  for (int i = 0; i < kFiles; ++i)
    WriteFile(QString("%1/Data/%2/f%3.bin").arg(g_gameDir).arg(i / 100).arg(i), QByteArray(64 + i % 512, 'x'));
  WriteFile(g_gameDir + "/Game.exe", "MZ");
  // The same version as the model's major package below, so the installed game and the offered one
  // agree.
  WriteFile(g_gameDir + "/config.ini", "[General]\ngame_version=2.0.0\n");
  WriteFile(g_gameDir + "/Audio/voice.txt", "English-US\nJapanese\nKorean\nChinese\n");

  const std::string dir = g_gameDir.toStdString();
  // The exe name and the voice list path are relative to the install path and name files written
  // above.
  nlohmann::json record = {{"gameSlug", "bench"},
                           {"persistentInstallPath", dir},
                           {"gameInstallStatus", {{"gameExeName", "Game.exe"}, {"voicePkgConfigPath", "Audio/voice.txt"}}}};
  Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).setString("bench", record.dump());
  DataCenter* dc = DataCenter::GetDataCenterByGame("bench");

  nlohmann::json audio = nlohmann::json::array();
  for (const char* lang : {"en-us", "ja-jp", "ko-kr", "zh-cn"})
    audio.push_back({{"language", lang}, {"url", std::string("https://cdn/") + lang + ".zip"}, {"md5", lang}, {"size", "10"}});
  nlohmann::json major = {{"version", "2.0.0"},
                          {"game_pkgs", {{{"url", "https://cdn/game.zip"}, {"md5", "g"}, {"size", "100"}}}},
                          {"audio_pkgs", audio}};
  nlohmann::json entry = {{"game", {{"slug", "bench"}}}, {"main", {{"major", major}}}, {"pre_download", nullptr}};
  dc->UpdateGameModel(QByteArray::fromStdString(entry.dump()));
  nlohmann::json plugins = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Each plug-in points at a file that exists, p7 at Data/0/f7.bin. dump() below passes this
    // list as a string inside the JSON, not as a nested array.
    const nlohmann::json validation = {{{"path", "Data/0/f" + std::to_string(i) + ".bin"}, {"md5", "0"}}};
    plugins.push_back({{"plugin_id", id},
                       {"version", "1"},
                       {"plugin_pkg", {{"url", "https://cdn/" + id + ".zip"}, {"md5", id}, {"validation", validation.dump()}}}});
  }
  dc->UpdatePluginData(QByteArray::fromStdString(plugins.dump()));
  dc->SetOnlineInfoReady(true);
}

void BM_BuildLocalGameInfo(benchmark::State& state) {
  DataCenter* dc = DataCenter::GetDataCenterByGame("bench");
  for (auto _ : state) {
    LocalGameInfo info = dc->BuildLocalGameInfo();
    benchmark::DoNotOptimize(info);
    state.PauseTiming();
    // Handled while the clock is paused, so results posted to this thread neither count in the
    // timing nor pile up over the iterations.
    QCoreApplication::processEvents();  // results of the background checks
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildLocalGameInfo)->Unit(benchmark::kMicrosecond);

void BM_DirInfoWorker(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DirInfoWorker::GetDirSize(g_gameDir));
  // The library divides the total by the elapsed time: 3 iterations in 0.1 s give 300 000 files/s.
  // The three small files beside Data are not counted.
  state.counters["files/s"] = benchmark::Counter(double(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirInfoWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DuSb(benchmark::State& state) {
  for (auto _ : state) {
    // A new process for each iteration, so its start and exit are part of the measured time.
    QProcess du;
    du.start("du", {"-sb", g_gameDir});
    du.waitForFinished(-1);
    benchmark::DoNotOptimize(du.readAllStandardOutput());
  }
  state.counters["files/s"] = benchmark::Counter(double(kFiles) * state.iterations(), benchmark::Counter::kIsRate);
}
// Wall time is needed here because du works in a child process, while this one mostly waits.
BENCHMARK(BM_DuSb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (nrbench::listOnly(argc, argv)) return nrbench::listCases(argc, argv);
  QTemporaryDir dir;
  // Machine state of our own, nothing of the user's.
  setenv("NR_PLATFORM_ROOT", (dir.path() + "/platform").toUtf8().constData(), 1);
  QCoreApplication app(argc, argv);
  QDir().mkpath(dir.path() + "/kv");
  Nerith::Common::KVStore::initialize((dir.path() + "/kv").toStdString());
  // Runs ahead of the benchmarks, so building the folder is in none of their times.
  MakeGame(dir.path());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
