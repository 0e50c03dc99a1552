#pragma once
// A game with a folder, a stored record, a config.ini and package data,
// made before its data center so the record is loaded at creation.
#include <QString>

#include <nlohmann/json.hpp>

#include <string>

#include "DataCenterFixture.h"
#include "nrtest/OwnProcess.h"

namespace dc_test {

struct GameSpec {
  std::string localVersion;       // config.ini game_version; "" leaves it out
  bool configIni = true;          // write config.ini at all
  bool exe = true;                // Game.exe present
  std::string lattixMode = "";    // the in-memory (AB) mode
  std::string latest = "1.2.0";   // main version of the package data; "" sends none
  std::string preDownload;        // pre_download version; "" sends null
  std::string chunkLatest;        // chunk version record
  std::string voiceConfig = "English-US\n";  // voice configuration file; "" writes none
  bool downloading = false;
  bool installPath = true;
  nlohmann::json extra = nlohmann::json::object();  // merged into the record
};

// Makes games below env's folder "games", their records in the open store.
class GameMaker {
 public:
  explicit GameMaker(const nr::test::TempEnv& env) : env(env) {}

  std::string GameDir(const std::string& slug) const { return env.path("games/" + slug); }

  // The packages entry of a game: version V with game_V.zip, voice packs
  // en-us and ja-jp, a patch from 1.1.0.
  static nlohmann::json VersionEntry(const std::string& slug, const std::string& v) {
    using nlohmann::json;
    auto pkg = [&](const std::string& name, const char* md5, int size) {
      return json{{"url", "https://cdn/" + slug + "/" + name}, {"md5", md5}, {"size", std::to_string(size)},
                  {"decompressed_size", std::to_string(size * 2)}};
    };
    json en = pkg("en_" + v + ".zip", "E", 10);
    en["language"] = "en-us";
    json ja = pkg("ja_" + v + ".zip", "J", 20);
    ja["language"] = "ja-jp";
    json enPatch = pkg("en_patch_" + v + ".zip", "EP", 1);
    enPatch["language"] = "en-us";
    return json{{"major", {{"version", v}, {"game_pkgs", {pkg("game_" + v + ".zip", "G", 1000)}}, {"audio_pkgs", {en, ja}}}},
                {"patches",
                 {{{"version", "1.1.0"},
                   {"game_pkgs", {pkg("game_patch_" + v + ".zip", "GP", 100)}},
                   {"audio_pkgs", {enPatch}}}}}};
  }

  DataCenter* Make(const std::string& slug, const GameSpec& s) {
    const std::string dir = GameDir(slug);
    env.makeDir("games/" + slug);
    if (s.configIni) {
      std::string ini = "[General]\n";
      if (!s.localVersion.empty()) ini += "game_version=" + s.localVersion + "\n";
      env.writeFile("games/" + slug + "/config.ini", ini);
    }
    if (s.exe) env.writeFile("games/" + slug + "/Game.exe", "MZ");
    if (!s.voiceConfig.empty()) env.writeFile("games/" + slug + "/Audio/voice.txt", s.voiceConfig);
    nlohmann::json record = {
        {"gameSlug", slug},
        {"persistentInstallPath", s.installPath ? dir : ""},
        {"downloading", s.downloading},
        {"gameInstallStatus",
         {{"gameExeName", "Game.exe"}, {"voicePkgConfigPath", "Audio/voice.txt"}, {"lattixMode", s.lattixMode}}},
        {"chunkGameVersionModel", {{"latestVersion", s.chunkLatest}}},
        {"chunkSizeModel", {{"downloadSize", 77}, {"downloadUncompressedSize", 88}}},
        {"predownloadChunkSizeModel", {{"downloadSize", 55}, {"downloadUncompressedSize", 66}}}};
    record.merge_patch(s.extra);
    Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true).setString(slug, record.dump());
    DataCenter* c = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    if (!s.latest.empty()) {
      nlohmann::json entry = {{"game", {{"slug", slug}}}, {"main", VersionEntry(slug, s.latest)}, {"pre_download", nullptr}};
      if (!s.preDownload.empty()) entry["pre_download"] = VersionEntry(slug, s.preDownload);
      c->UpdateGameModel(QByteArray::fromStdString(entry.dump()));
    }
    return c;
  }

 private:
  const nr::test::TempEnv& env;
};

class StatusTest : public StoreTest {
 protected:
  void SetUp() override {
    // A game's data center lives as long as the process.
    if (!nr::test::inOwnProcess()) GTEST_SKIP() << "ran in a process of its own";
    StoreTest::SetUp();
  }
  std::string GameDir(const std::string& slug) const { return GameMaker(env).GameDir(slug); }
  static nlohmann::json VersionEntry(const std::string& slug, const std::string& v) {
    return GameMaker::VersionEntry(slug, v);
  }
  DataCenter* Make(const std::string& slug, const GameSpec& s) { return GameMaker(env).Make(slug, s); }
};

}  // namespace dc_test
