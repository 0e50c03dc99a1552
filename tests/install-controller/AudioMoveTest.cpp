// Voice folder moves before a chunk install: which folders move where,
// targets that exist stay, and a rename that fails is logged as such.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <filesystem>
#include <string>

#include "../http/LogLines.h"
#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "Manager/AudioMoveWorker.h"
#include "ReportFixture.h"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

class AudioMove : public report::StoreReportTest {
 protected:
  // A game with Japanese and Korean installed and the given voice folders.
  DataCenter* Game(const std::string& slug, const char* res, const char* cache, const char* scan,
                   const char* newDir) {
    root = env.makeDir(slug);
    installed = json::object();
    env.writeFile(slug + "/config.ini", "[General]\ngame_version=1.0.0\n");
    env.writeFile(slug + "/voice.txt", "Japanese\nKorean\n");
    Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true)
        .setString(slug, json{{"gameSlug", slug},
                              {"persistentInstallPath", root},
                              {"gameInstallStatus", {{"voicePkgConfigPath", "voice.txt"}}}}
                             .dump());
    DataCenter* dc = DataCenter::GetDataCenterByGame(QString::fromStdString(slug));
    DataCenterGameInfo info = dc->GetGameInfo();
    info.voiceResDir = res;
    info.voiceCacheDir = cache;
    info.voiceScanDir = scan;
    info.voiceNewDir = newDir;
    dc->SetGameInfo(info);
    return dc;
  }
  // A voice folder an install wrote: its file is named in the chunk state.
  void Folder(const std::string& rel) {
    UserFolder(rel);
    installed[rel + "/f.pak"] = json::object();
    env.writeFile(Slug() + "/chunk/lattix-state.json", json{{"format", "lattix-state"}, {"files", installed}}.dump());
  }
  // One of the user's own: nothing of the game's lists names it.
  void UserFolder(const std::string& rel) { env.writeFile(Slug() + "/" + rel + "/f.pak", rel); }
  std::string Slug() const { return fs::path(root).filename().string(); }
  bool Has(const std::string& rel) const { return fs::exists(root + "/" + rel); }
  // Runs the worker; false when `finished` did not come exactly once.
  bool Run(const std::string& slug) {
    AudioMoveWorker worker;
    worker.SetGameSlug(QString::fromStdString(slug));
    QSignalSpy done(&worker, &AudioMoveWorker::finished);
    worker.run();
    return done.count() == 1;
  }
  std::string root;
  json installed;
};

TEST_F(AudioMove, CacheFoldersGoToTheScanFolderOnlyWhenResAndCacheExist) {
  // No voice folders configured: nothing to do.
  Game("none", "", "", "", "");
  EXPECT_TRUE(Run("none"));

  // Only the cache folder: nothing moves.
  Game("cacheonly", "Audio/res", "Audio/cache", "Audio/scan", "");
  Folder("Audio/cache/Japanese");
  EXPECT_TRUE(Run("cacheonly"));
  EXPECT_TRUE(Has("Audio/cache/Japanese"));
  EXPECT_FALSE(Has("Audio/scan"));

  // Both present: Japanese moves, Korean's target exists and both stay.
  Game("both", "Audio/res", "Audio\\cache", "Audio/scan", "");
  Folder("Audio/res/Other");
  Folder("Audio/cache/Japanese");
  Folder("Audio/cache/Korean");
  Folder("Audio/cache/Chinese");  // not installed
  Folder("Audio/scan/Korean");
  EXPECT_TRUE(Run("both"));
  EXPECT_TRUE(Has("Audio/scan/Japanese/f.pak"));
  EXPECT_FALSE(Has("Audio/cache/Japanese"));
  EXPECT_TRUE(Has("Audio/cache/Korean"));
  EXPECT_TRUE(Has("Audio/scan/Korean"));
  EXPECT_TRUE(Has("Audio/cache/Chinese"));

  // A second run finds the targets and renames nothing.
  nr::test::LogLines log(env.makeDir("log"));
  EXPECT_TRUE(Run("both"));
  EXPECT_TRUE(log.closeAndFind({" => "}).empty());
  EXPECT_TRUE(Has("Audio/cache/Korean"));
}

TEST_F(AudioMove, NewVoiceFolderTakesTheResFolders) {
  // Only the cache folder: the new folder is made, nothing is in res to move.
  Game("onlycache", "Audio/res", "Audio/cache", "Audio/scan", "Audio/new");
  Folder("Audio/cache/Japanese");
  EXPECT_TRUE(Run("onlycache"));
  EXPECT_TRUE(fs::is_directory(root + "/Audio/new"));
  EXPECT_TRUE(Has("Audio/cache/Japanese"));
  EXPECT_FALSE(Has("Audio/new/Japanese"));

  Game("fromres", "Audio/res", "", "Audio/scan", "Audio/new");
  Folder("Audio/res/Japanese");
  Folder("Audio/res/Korean");
  EXPECT_TRUE(Run("fromres"));
  EXPECT_TRUE(Has("Audio/new/Japanese/f.pak"));
  EXPECT_TRUE(Has("Audio/new/Korean/f.pak"));
  EXPECT_FALSE(Has("Audio/res/Japanese"));
}

TEST_F(AudioMove, AFailedRenameIsLoggedAsAFailure) {
  // The scan folder's parent is a file, so the rename cannot succeed.
  Game("blocked", "Audio/res", "Audio/cache", "Audio/scan/deep", "");
  Folder("Audio/res/Other");
  Folder("Audio/cache/Japanese");
  env.writeFile("blocked/Audio/scan", "not a folder");
  nr::test::LogLines log(env.makeDir("log"));
  EXPECT_TRUE(Run("blocked"));
  const auto lines = log.close();
  bool failed = false, moved = false;
  for (const auto& l : lines) {
    failed |= l.find("failed to move") != std::string::npos;
    moved |= l.find(" => ") != std::string::npos;
  }
  EXPECT_TRUE(failed);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(Has("Audio/cache/Japanese"));
}

// The voice folders are the game's own only where its installs wrote them:
// the game folder itself is no voice folder, nor are the chunk engine's,
// and a folder of the user's named like a language stays where it is.
TEST_F(AudioMove, OnlyVoiceFoldersTheInstallsWroteMove) {
  struct Case {
    const char* name;
    const char *res, *cache, *scan;
  } cases[] = {
      {"rootcache", ".", ".", "Audio"},
      {"dotted", "Audio/res", "./", "Audio"},
      {"intochunk", "Audio/res", "Audio/cache", "chunk"},
      {"upward", "Audio/res", "Audio/cache", "Audio/../.."},
      // The engine's folders written another way, and names Windows reads
      // as another folder.
      {"intostaging", "Audio/res", "Audio/cache", "Staging/Audio"},
      {"intoCHUNK", "Audio/res", "Audio/cache", "CHUNK"},
      {"intochunkdot", "Audio/res", "Audio/cache", "chunk."},
      {"device", "Audio/res", "Audio/cache", "Audio/CON"},
      {"stream", "Audio/res", "Audio/cache", "Audio:x"},
      {"shortname", "Audio/res", "Audio/cache", "AUDIO~1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game(c.name, c.res, c.cache, c.scan, "");
    UserFolder("Japanese");
    UserFolder("Audio/res/Korean");
    Folder("Audio/cache/Japanese");
    const auto before = nr::test::fileTree(root);
    EXPECT_TRUE(Run(c.name));
    EXPECT_EQ(nr::test::fileTree(root), before);
  }
  // A user's folder named like a language in the cache folder stays; the
  // install's own moves.
  Game("mixed", "Audio/res", "Audio/cache", "Audio/scan", "");
  UserFolder("Audio/res/Other");
  UserFolder("Audio/cache/Korean");
  Folder("Audio/cache/Japanese");
  env.makeDir("mixed/Audio/scan");
  EXPECT_TRUE(Run("mixed"));
  EXPECT_TRUE(Has("Audio/scan/Japanese/f.pak"));
  EXPECT_TRUE(Has("Audio/cache/Korean/f.pak"));
  EXPECT_FALSE(Has("Audio/scan/Korean"));
}

}  // namespace
