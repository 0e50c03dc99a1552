// Download mode, install type and local status, package lists, voice
// languages, plug-in checks and the folder-size worker of the data center.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <filesystem>

#include "Files/DirInfoWorker.h"
#include "LogLines.h"
#include "StatusFixture.h"
#include "nrtest/EventLoop.h"

namespace {

using dc_test::GameSpec;
namespace fs = std::filesystem;

QStringList Urls(const InstallPkgModel& list) {
  QStringList urls;
  for (const DownloadFileModel& p : list.pkgList) urls << p.url.section('/', -1);
  return urls;
}

class Status : public dc_test::StatusTest {};

// Three inputs decide the mode. The launch configuration sets the base, a non-empty abMode
// replaces it, and an archive in the top level of the install folder that carries the name of a
// known package turns chunk mode back into file mode.
TEST_F(Status, DownloadModeDecisionTable) {
  struct Case {
    const char* name;
    const char* launchMode;  // "chunk" or "file"
    const char* abMode;
    const char* file;        // file put in the install folder ("" none)
    bool packages;
    bool chunk;
  };
  // Compare the rows with launch mode "chunk" and no abMode: "game_1.2.0.zip_tmp" starts with the
  // package name and gives file mode, "other_9.zip" belongs to no package and leaves chunk mode,
  // and the same game archive inside "sub" is not looked at.
  const Case cases[] = {
      {"file-launch", "file", "", "game_1.2.0.zip", true, false},
      {"ab-file-wins", "chunk", "file", "", true, false},
      {"ab-chunk-wins", "file", "chunk", "", true, true},
      {"partial-named", "chunk", "", "game_1.2.0.zip_tmp", true, false},
      {"segment-named", "chunk", "", "game_1.2.0.zip", true, false},
      {"unnamed-archive", "chunk", "", "other_9.zip", true, true},
      {"no-packages", "chunk", "", "game_1.2.0.zip", false, true},
      {"sub-folder-only", "chunk", "", "sub/game_1.2.0.zip", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameSpec spec;
    spec.lattixMode = c.abMode;
    // Without the latest packages there is no name to compare archives with, so "no-packages"
    // stays in chunk mode although game_1.2.0.zip lies in the folder.
    if (!c.packages) spec.latest.clear();
    DataCenter* dc = Make(c.name, spec);
    // Rows marked "file" send no launch configuration at all, so they also depend on file mode
    // being the answer when nothing else is set.
    if (std::string(c.launchMode) == "chunk")
      dc->UpdateLaunchConfig(R"({"default_download_mode":"DOWNLOAD_MODE_CHUNK"})");
    // The archive has to be in place before the first mode query, because the decision is kept in
    // memory afterwards. Each row uses its name as slug, so it gets its own folder and its own
    // decision.
    if (*c.file) env.writeFile("games/" + std::string(c.name) + "/" + c.file, "z");
    EXPECT_EQ(dc->IsLattixChunkMode(), c.chunk);
    EXPECT_EQ(dc->GetDownloadModeName(), c.chunk ? QString("chunk") : QString("file"));
  }
}

// Covers how long a decision lives: the first query scans the folder, later ones answer from
// memory, and ResetLattixModeInMem makes the next query scan again.
TEST_F(Status, DownloadModeScanIsLoggedOnceAndKeptUntilReset) {
  // The folder's own name holds "zip" and "7z": only file names are matched.
  const std::string slug = "zip7z";
  GameSpec spec;
  spec.lattixMode = "chunk";
  // The log is opened before the data centers are made, so the lines of their first decisions are
  // in it for the counts at the end.
  nr::test::LogLines log(env.makeDir("log"));
  DataCenter* dc = Make(slug, spec);
  env.writeFile("games/" + slug + "/readme.txt", "x");
  EXPECT_TRUE(dc->IsLattixChunkMode());

  DataCenter* partial = Make("partial", spec);
  env.writeFile("games/partial/game_1.2.0.zip_tmp", "z");
  EXPECT_FALSE(partial->IsLattixChunkMode());
  // Removing the archive takes away the reason for file mode. The next query must still say file,
  // and chunk can come back only after the reset, when the new scan finds nothing and the spec's
  // "chunk" applies.
  fs::remove(GameDir("partial") + "/game_1.2.0.zip_tmp");
  EXPECT_FALSE(partial->IsLattixChunkMode()) << "the decision is kept";
  partial->ResetLattixModeInMem();
  EXPECT_TRUE(partial->IsLattixChunkMode());
  const auto lines = log.close();
  // Counts the lines that hold both texts. An empty second text is found in every line, so passing
  // "" searches for the first text alone.
  auto count = [&](const std::string& a, const std::string& b) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
    });
  };
  EXPECT_EQ(count("[partial] chunk mode hit zip file: game_1.2.0.zip, game install path: " + GameDir("partial"), ""), 1);
  // Three queries were made for "partial", but only the first and the one after the reset scanned
  // the folder, hence two lines. The query in between was answered from memory.
  EXPECT_EQ(count("[partial] game info: ", "game_1.2.0.zip"), 2) << "once per decision";
  EXPECT_EQ(count("[partial] lattix model in mem: file", ""), 1);
  EXPECT_EQ(count("[partial] lattix model in mem: chunk", ""), 1);
  EXPECT_EQ(count("[zip7z] lattix model in mem: chunk", ""), 1);
  EXPECT_EQ(count("[partial] reset lattix model in mem: empty", ""), 1);
  // The install path of this game contains "zip" and "7z", so a match against the whole path
  // instead of the file name would show up here.
  EXPECT_EQ(count("chunk mode hit zip file", "zip7z"), 0);
}

// An unfinished chunk repair continues only for a linked game in chunk mode whose "chunk" folder
// exists and whose local version is behind the latest one.
TEST_F(Status, V2ContinueTable) {
  struct Case {
    const char* name;
    bool linked, finished, chunkFolder;
    const char* local;
    const char* latest;
    // answer is the return value. The other two are flags expected in the stored record after the
    // call, since the query also settles the record: with no folder or with equal versions it
    // marks the repair finished, and for an older version it stores that a repair is needed.
    bool answer, needAfter, finishedAfter;
  };
  // In "older", 1.0.0 is behind 1.1.0, so the call returns true and stores needRepairV2Chunk. In
  // "no-latest" there is nothing to compare with, so the call returns false but leaves both flags
  // unset, which keeps the question open for a later call.
  const Case cases[] = {
      {"not-linked", false, false, true, "1.0.0", "1.1.0", false, false, false},
      {"settled", true, true, true, "1.0.0", "1.1.0", false, false, true},
      {"no-folder", true, false, false, "1.0.0", "1.1.0", false, false, true},
      {"older", true, false, true, "1.0.0", "1.1.0", true, true, false},
      {"no-latest", true, false, true, "1.0.0", "", false, false, false},
      {"equal", true, false, true, "1.1.0", "1.1.0", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameSpec spec;
    spec.lattixMode = "chunk";
    spec.latest.clear();
    spec.localVersion = c.local;
    spec.chunkLatest = c.latest;
    spec.extra = {{"isV2Linked", c.linked}, {"v2RepairChunkFinished", c.finished}};
    if (c.chunkFolder) env.makeDir("games/" + std::string(c.name) + "/chunk");
    DataCenter* dc = Make(c.name, spec);
    EXPECT_EQ(dc->IsV2ChunkContinue(), c.answer);
    // Parses the record from the store instead of asking the object, which shows that the flags
    // were written through. A key that is absent counts as false.
    const auto stored = nlohmann::json::parse(Stored(c.name));
    EXPECT_EQ(stored.value("needRepairV2Chunk", false), c.needAfter);
    EXPECT_EQ(stored.value("v2RepairChunkFinished", false), c.finishedAfter);
    if (c.answer) {
      // On a first call a missing folder means false, as in "no-folder". Getting true here shows
      // that the need noted earlier is used without looking at the disk again.
      fs::remove_all(GameDir(c.name) + "/chunk");
      EXPECT_TRUE(dc->IsV2ChunkContinue()) << "remembered";
    }
  }
  GameSpec packageMode;
  packageMode.extra = {{"isV2Linked", true}};
  EXPECT_FALSE(Make("package-mode", packageMode)->IsV2ChunkContinue());
}

// The second argument of SetInstallType names packages that must be fetched whole. An empty list
// lets a patch be used wherever one fits the installed version.
TEST_F(Status, InstallPackageLists) {
  GameSpec update;
  update.localVersion = "1.1.0";
  update.voiceConfig = "English-US\nJapanese\n";
  DataCenter* dc = Make("update", update);
  // From 1.1.0 to 1.2.0 the game and English have patches and Japanese has none, so the Japanese
  // pack is listed in full.
  dc->SetInstallType(DataCenter::kUpdate, {});
  EXPECT_EQ(Urls(dc->GetInstallPkgModel()), QStringList({"game_patch_1.2.0.zip", "en_patch_1.2.0.zip", "ja_1.2.0.zip"}))
      << "patches where valid, the full pack otherwise";
  // Naming "game" swaps only its patch for game_1.2.0.zip. The English patch stays, so the choice
  // is made package by package.
  dc->SetInstallType(DataCenter::kUpdate, {"game"});
  EXPECT_EQ(Urls(dc->GetInstallPkgModel()), QStringList({"game_1.2.0.zip", "en_patch_1.2.0.zip", "ja_1.2.0.zip"}));
  dc->SetInstallType(DataCenter::kUpdate, {"en-us"});
  EXPECT_EQ(Urls(dc->GetInstallPkgModel()), QStringList({"game_patch_1.2.0.zip", "en_1.2.0.zip", "ja_1.2.0.zip"}));
  dc->SetInstallType(DataCenter::kPluginUpdate, {});
  EXPECT_TRUE(dc->GetInstallPkgModel().pkgList.isEmpty());
  // The list is empty for a plug-in update, yet the model is still filled with the slug, so an
  // empty list does not mean an empty model.
  EXPECT_EQ(dc->GetInstallPkgModel().gameSlug, QString("update"));

  GameSpec install;
  DataCenter* fresh = Make("install", install);
  fresh->SetInstallType(DataCenter::kInstall, {});
  EXPECT_EQ(Urls(fresh->GetInstallPkgModel()), QStringList({"game_1.2.0.zip", "en_1.2.0.zip"}));

  GameSpec current;
  current.localVersion = "1.2.0";
  DataCenter* same = Make("current", current);
  same->SetInstallType(DataCenter::kUpdate, {});
  EXPECT_TRUE(same->GetInstallPkgModel().pkgList.isEmpty());

  GameSpec chunk;
  chunk.localVersion = "1.1.0";
  chunk.lattixMode = "chunk";
  DataCenter* lattix = Make("chunked", chunk);
  // In chunk mode none of the three types yields packages, since the archives are not what gets
  // downloaded. The same object is reused, so the type set last, kPreDownload, is the one read
  // after the loop.
  for (int type : {DataCenter::kInstall, DataCenter::kUpdate, DataCenter::kPreDownload}) {
    lattix->SetInstallType(type, {});
    EXPECT_TRUE(lattix->GetInstallPkgModel().pkgList.isEmpty()) << type;
  }
  EXPECT_EQ(lattix->GetInstallType(), DataCenter::kPreDownload);
}

// A redownload takes its packages by name from four sources: voice packs, the channel SDK,
// plug-ins and the game. The result follows the order of the names asked for, not the order of the
// sources.
TEST_F(Status, RedownloadNamedPackagesInOrder) {
  GameSpec spec;
  spec.localVersion = "1.1.0";
  spec.lattixMode = "chunk";
  spec.latest.clear();
  nr::test::LogLines log(env.makeDir("log"));
  DataCenter* dc = Make("named", spec);
  // The game package comes in two parts.
  dc->UpdateGameModel(R"({"game":{"slug":"named"},"main":{"major":{"version":"1.2.0","game_pkgs":[
      {"url":"https://cdn/g/part1.zip","md5":"1"},{"url":"https://cdn/g/part2.zip","md5":"2"}],
      "audio_pkgs":[{"language":"ko-kr","url":"https://cdn/g/ko.zip","md5":"K"}]}}})");
  dc->UpdateChannelSDK(R"({"channel_sdk_pkg":{"url":"https://cdn/s/sdk_1.zip","md5":"S"},"version":"1"})");
  dc->UpdatePluginData(R"([{"plugin_id":"vc","version":"2","plugin_pkg":{"url":"https://cdn/p/vc.zip","md5":"V"}}])");
  // "nothing" matches no package and is passed over without an empty entry, and the second "sdk"
  // adds nothing, so six names give four packages.
  dc->SetInstallType(DataCenter::kRedownload, {"ko-kr", "sdk", "nothing", "vc", "game", "sdk"});
  EXPECT_EQ(Urls(dc->GetInstallPkgModel()), QStringList({"ko.zip", "sdk_1.zip", "vc.zip", ""}))
      << "chunk mode does not stop it; a name listed twice is added once";
  // The two game parts become one entry that has no url of its own and carries them as segments.
  // That entry is the empty string at the end of the list above.
  EXPECT_EQ(dc->GetInstallPkgModel().pkgList.at(3).segments.size(), 2);
  EXPECT_EQ(log.closeAndFind({"warn", " [named]  hit game segment package repair "}).size(), 1u);
}

// Local and latest version are both 1.1.0, so there is no update to do and the list comes from the
// 1.3.0 pre-download alone. The game has a patch from 1.1.0, while Japanese is taken in full.
TEST_F(Status, PreDownloadListAndLanguageSizes) {
  GameSpec spec;
  spec.localVersion = "1.1.0";
  spec.latest = "1.1.0";
  spec.preDownload = "1.3.0";
  spec.voiceConfig = "Japanese\n";
  DataCenter* dc = Make("pre", spec);
  const InstallPkgModel& pre = dc->GetPreDownloadPkgModel();
  EXPECT_EQ(Urls(pre), QStringList({"game_patch_1.3.0.zip", "ja_1.3.0.zip"}));
  EXPECT_EQ(pre.gameSlug, QString("pre"));
  EXPECT_EQ(dc->GetLanguagePkgSize("ja-jp"), 20);
  // This is the size of the full game pack, although the list above holds the patch. A language
  // without a pack gives 0, as the next check shows, so 0 can mean "unknown" here.
  EXPECT_EQ(dc->GetLanguagePkgSize("game"), 1000);
  EXPECT_EQ(dc->GetLanguagePkgSize("ko-kr"), 0);
  EXPECT_TRUE(dc->HasLatestPkgForLanguage("en-us"));
  EXPECT_FALSE(dc->HasLatestPkgForLanguage("ko-kr"));
  // "game" is accepted next to the language codes. For voices the configuration file decides, and
  // it lists Japanese only, so English counts as not installed even though a pack for it exists.
  EXPECT_TRUE(dc->IsPkgLanguageInstalled("game"));
  EXPECT_TRUE(dc->IsPkgLanguageInstalled("ja-jp"));
  EXPECT_FALSE(dc->IsPkgLanguageInstalled("en-us"));
}

// Lines are trimmed and then compared with the known names, including their case. Unknown names
// are dropped, and a repeated name is kept twice, so callers must cope with duplicates.
TEST_F(Status, VoiceLanguagesFromTheConfigurationFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    QStringList expected;
  };
  const Case cases[] = {
      {"two", "  English-US \nJapanese\nklingon\n", {"en-us", "ja-jp"}},
      {"twice", "Korean\nKorean\n", {"ko-kr", "ko-kr"}},
      {"case", "english-us\n", {}},  // nothing matches: the default voice
      {"empty", "", {}},
      {"missing", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameSpec spec;
    spec.voiceConfig.clear();
    if (c.content) env.writeFile(std::string("games/") + c.name + "/Audio/voice.txt", c.content);
    DataCenter* dc = Make(c.name, spec);
    // An empty expectation in the table stands for the default voice, which is asked from the data
    // center because the table cannot know it beforehand.
    const QStringList expected =
        c.expected.isEmpty() ? QStringList({dc->GetLanguageOperator().GetDefaultVoice()}) : c.expected;
    EXPECT_EQ(dc->GetVoiceLangMark(), expected);
  }
  GameSpec none;
  // An empty configuration path differs from a path whose file is missing: the first gives an
  // empty list, the second the default voice.
  none.extra = {{"gameInstallStatus", {{"voicePkgConfigPath", ""}}}};
  EXPECT_TRUE(Make("no-config-path", none)->GetVoiceLangMark().isEmpty());
}

// A pack is listed for repair when its manifest file lies in the install folder. Both manifests
// written here are empty, so it is their presence that counts and not their content.
TEST_F(Status, RepairList) {
  GameSpec spec;
  spec.localVersion = "1.2.0";
  spec.voiceConfig = "English-US\nJapanese\n";
  DataCenter* dc = Make("repair", spec);
  env.writeFile("games/repair/pkg_manifest", "");
  env.writeFile("games/repair/Audio_English-US_pkg_manifest", "");
  dc->UpdatePluginData(R"([{"plugin_id":"dx","version":"1","plugin_pkg":{"url":"https://cdn/p/DXSETUP.zip","md5":"D"}},
                          {"plugin_id":"vc","version":"1","plugin_pkg":{"url":"https://cdn/p/vc.zip","md5":"V"}}])");
  // Asks for a new list on each call, so the second comparison sees the system library that was
  // added in between.
  auto names = [&] {
    QStringList list;
    for (const DownloadFileModel& p : dc->GetRepairPkgList()) list << p.fileName;
    return list;
  };
  EXPECT_EQ(names(), QStringList({"en_1.2.0.zip", "game_1.2.0.zip", "DXSETUP.zip", "vc.zip"}))
      << "ja has no manifest file, the SDK is not listed, plug-ins always are";
  // With this library present the DXSETUP package is left out. The file name is written here in
  // mixed case and in DxSetupSkippedWhileTheSystemLibraryIsPresent in lower case, so the lookup
  // has to accept both even where the file system tells them apart.
  env.writeFile("platform/Windows/System32/XInput1_3.dll", "lib");
  EXPECT_EQ(names(), QStringList({"en_1.2.0.zip", "game_1.2.0.zip", "vc.zip"}));
}

TEST_F(Status, IsGameInstalledAndTheStaleConfigFile) {
  GameSpec gone;
  gone.exe = false;
  gone.localVersion = "1.2.0";
  DataCenter* dc = Make("gone", gone);
  const fs::path ini = GameDir("gone") + "/config.ini";
  fs::permissions(ini, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
  EXPECT_FALSE(dc->IsGameInstalled());
  EXPECT_TRUE(fs::exists(ini)) << "the executable's name comes from a reply: a missing one removes nothing";
  // The stored version 1.2.0 is already the latest, but without the executable the type is still
  // kInstall. Once Game.exe exists, the same version leads to type 0.
  EXPECT_EQ(dc->ResetInstallType(), DataCenter::kInstall);
  EXPECT_EQ(dc->GetLocalGameVersion(), "1.2.0");
  env.writeFile("games/gone/Game.exe", "MZ");
  EXPECT_TRUE(dc->IsGameInstalled());
  EXPECT_EQ(dc->ResetInstallType(), 0) << "the installed version is known again";

  GameSpec chunk = gone;
  chunk.lattixMode = "chunk";
  chunk.latest.clear();
  EXPECT_FALSE(Make("gone-chunk", chunk)->IsGameInstalled());
  EXPECT_TRUE(fs::exists(GameDir("gone-chunk") + "/config.ini"));

  GameSpec unnamed = gone;
  unnamed.extra = {{"gameInstallStatus", {{"gameExeName", ""}}}};
  EXPECT_FALSE(Make("unnamed", unnamed)->IsGameInstalled());
  EXPECT_TRUE(fs::exists(GameDir("unnamed") + "/config.ini")) << "an unknown executable removes nothing";

  GameSpec folder = gone;
  env.makeDir("games/exe-folder/Game.exe");
  EXPECT_FALSE(Make("exe-folder", folder)->IsGameInstalled()) << "a folder is no executable";

  // While a job of the game runs, or one was cut off, the job owns the
  // files: a status build removes nothing (a repair deletes a bad
  // executable before it fetches it again).
  DataCenter* repairing = Make("repairing", gone);
  repairing->SetJobRunning(true);
  EXPECT_FALSE(repairing->IsGameInstalled());
  repairing->SetOnlineInfoReady(true);
  repairing->BuildLocalGameInfo();
  // The build starts a plug-in check that ends later. Waiting for it makes sure that the whole
  // status build is over before the configuration file is looked for.
  EXPECT_TRUE(nr::test::waitUntil([repairing] { return !repairing->IsPluginCheckRunning(); }));
  EXPECT_TRUE(fs::exists(GameDir("repairing") + "/config.ini"));
  repairing->SetJobRunning(false);
  GameSpec killed = gone;
  killed.downloading = true;
  DataCenter* cutOff = Make("cut-off", killed);
  EXPECT_FALSE(cutOff->IsGameInstalled());
  EXPECT_EQ(cutOff->ResetInstallType(), DataCenter::kInstall);
  EXPECT_TRUE(fs::exists(GameDir("cut-off") + "/config.ini"));
  EXPECT_EQ(cutOff->GetLocalGameVersion(), "1.2.0") << "channel values and versions stay";

  GameSpec present;
  EXPECT_TRUE(Make("present", present)->IsGameInstalled());
  GameSpec noPath;
  noPath.installPath = false;
  EXPECT_FALSE(Make("no-path", noPath)->IsGameInstalled());
}

// Builds the local information after the online data arrived and waits for
// the checks it started.
LocalGameInfo Build(DataCenter* dc, bool online = true) {
  dc->SetOnlineInfoReady(online);
  // This is a copy made before the checks end, so what they find is not in the returned value.
  // Tests read it from the data center afterwards or from a second Build.
  const LocalGameInfo info = dc->BuildLocalGameInfo();
  // Waits for the plug-in check alone. The folder measurement runs separately, and
  // BaseFieldsAndUsedSpace has its own wait for it.
  EXPECT_TRUE(nr::test::waitUntil([dc] { return !dc->IsPluginCheckRunning(); }));
  return info;
}

// Each row checks the install type together with the status text. The two are separate: while the
// online data is not ready the status is "waiting", but type and package size are worked out all
// the same, as "v2-waiting" shows with 0x2 and "77".
TEST_F(Status, LocalGameInfoTable) {
  struct Case {
    const char* name;
    GameSpec spec;
    bool online;
    int type;
    const char* status;
    const char* packageSize;
    bool needPre, preReady;
    const char* preVersion;
  };
  GameSpec installing;
  installing.downloading = true;
  installing.exe = false;
  GameSpec notObtained;
  notObtained.exe = false;
  GameSpec noPath;
  noPath.installPath = false;
  noPath.localVersion = "1.2.0";
  GameSpec update;
  update.localVersion = "1.1.0";
  GameSpec chunkUpdate = update;
  chunkUpdate.lattixMode = "chunk";
  chunkUpdate.latest.clear();
  chunkUpdate.chunkLatest = "1.2.0";
  GameSpec newer;
  // The installed 1.3.0 is ahead of the latest 1.2.0. It must end as "ready" with type 0, because
  // an older version on the server is no update.
  newer.localVersion = "1.3.0";
  GameSpec pre;
  pre.localVersion = "1.2.0";
  pre.preDownload = "1.3.0";
  GameSpec v2 = chunkUpdate;
  v2.extra = {{"isV2Linked", true}};
  // A job cut off (killed, failed or stopped) on an up-to-date game: its
  // files may be half repaired, so it asks for the job again.
  GameSpec killedRepair;
  killedRepair.localVersion = "1.2.0";
  killedRepair.downloading = true;
  GameSpec killedChunkRepair = killedRepair;
  killedChunkRepair.lattixMode = "chunk";
  killedChunkRepair.latest.clear();
  killedChunkRepair.chunkLatest = "1.2.0";
  // For a game that is behind, the interrupted job changes nothing: 1.1.0 against 1.2.0 still
  // gives need_update. Only the up-to-date games above turn into need_install.
  GameSpec killedUpdate = update;
  killedUpdate.downloading = true;
  const Case cases[] = {
      {"installing", installing, true, 0x1, "need_install", "", false, false, ""},
      {"not-obtained", notObtained, true, 0x1, "need_get_game", "", false, false, ""},
      {"no-path-online", noPath, true, 0x1, "need_get_game", "", false, false, ""},
      {"no-path-waiting", noPath, false, 0x1, "waiting", "", false, false, ""},
      {"update", update, true, 0x2, "need_update", "101", false, false, ""},
      {"chunk-update", chunkUpdate, true, 0x2, "need_update", "77", false, false, ""},
      {"newer", newer, true, 0x0, "ready", "", false, false, ""},
      {"pre", pre, true, 0x100, "ready", "", true, false, "1.3.0"},
      {"v2", v2, true, 0x2, "need_v2_continue", "77", false, false, ""},
      {"v2-waiting", v2, false, 0x2, "waiting", "77", false, false, ""},
      {"killed-repair", killedRepair, true, 0x1, "need_install", "", false, false, ""},
      {"killed-chunk-repair", killedChunkRepair, true, 0x1, "need_install", "", false, false, ""},
      {"killed-update", killedUpdate, true, 0x2, "need_update", "101", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A linked game gets need_v2_continue only if its chunk folder exists, so the folder is made
    // before the data center is asked.
    if (c.spec.extra.contains("isV2Linked")) env.makeDir("games/" + std::string(c.name) + "/chunk");
    DataCenter* dc = Make(c.name, c.spec);
    const LocalGameInfo info = Build(dc, c.online);
    EXPECT_EQ(dc->GetInstallType(), c.type);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.packageSize, c.packageSize);
    EXPECT_EQ(info.preDownloadInfo.needPreDownload, c.needPre);
    EXPECT_EQ(info.preDownloadInfo.preDownloadReady, c.preReady);
    EXPECT_EQ(info.preDownloadInfo.version, c.preVersion);
    EXPECT_EQ(info.gameSlug, c.name);
    EXPECT_EQ(dc->GetLastLocalGameInfo().status, info.status);
  }
}

TEST_F(Status, PreDownloadCompleteAndSizes) {
  GameSpec spec;
  // From 1.2.0 no patch to 1.3.0 applies, unlike from 1.1.0 in PreDownloadListAndLanguageSizes, so
  // the full packs are counted: 1000 + 10 = 1010 to download and 2000 + 20 = 2020 unpacked.
  spec.localVersion = "1.2.0";
  spec.preDownload = "1.3.0";
  DataCenter* dc = Make("pre-sizes", spec);
  LocalGameInfo info = Build(dc);
  // Full packages of 1.3.0: game 1000 and en 10 bytes, unpacked twice that.
  EXPECT_EQ(info.preDownloadInfo.packageSize, "1010");
  EXPECT_EQ(info.preDownloadInfo.unzipSpace, "2020");
  // Downloaded into the game folder's own downloads folder.
  env.writeFile("games/pre-sizes/.nr-package/downloads/game_1.3.0.zip", std::string(1000, 'g'));
  // Both files have the full size of their packs. With them in place the next build drops the
  // pre-download type, reports it as ready and leaves the package size empty, as nothing remains
  // to be fetched.
  env.writeFile("games/pre-sizes/.nr-package/downloads/en_1.3.0.zip", std::string(10, 'e'));
  info = Build(dc);
  EXPECT_EQ(dc->GetInstallType(), 0);
  EXPECT_TRUE(info.preDownloadInfo.preDownloadReady);
  EXPECT_TRUE(info.preDownloadInfo.packageSize.empty());

  // Chunk mode: a voice language with a server depot needs its local depot.
  GameSpec chunk;
  chunk.localVersion = "1.2.0";
  chunk.lattixMode = "chunk";
  chunk.latest.clear();
  chunk.chunkLatest = "1.2.0";
  // The pre-download versions already agree at 1.3.0, and no local depot list is given. What holds
  // back completion is therefore the missing English depot.
  chunk.extra = {{"predownloadChunkGameVersionModel",
                  {{"localVersion", "1.3.0"}, {"latestVersion", "1.3.0"},
                   {"depot_server_version_list", {{"en-us", "1.3.0"}, {"ko-kr", "1.3.0"}}}}}};
  DataCenter* c = Make("pre-chunk", chunk);
  info = Build(c);
  EXPECT_EQ(c->GetInstallType(), DataCenter::kPreDownload);
  EXPECT_EQ(info.preDownloadInfo.packageSize, "55");
  EXPECT_EQ(info.preDownloadInfo.version, "1.3.0");
  // Adds the local English depot and leaves Korean out. The changed spec goes to a new slug,
  // because "pre-chunk" already has its data center and record.
  chunk.extra["predownloadChunkGameVersionModel"]["depot_version_list"] = {{"en-us", "1.3.0"}};
  DataCenter* done = Make("pre-chunk-done", chunk);
  EXPECT_TRUE(done->IsPreDownloadFinished()) << "ko-kr is not installed";
  EXPECT_TRUE(Build(done).preDownloadInfo.preDownloadReady);
}

TEST_F(Status, BaseFieldsAndUsedSpace) {
  GameSpec spec;
  spec.localVersion = "1.2.0";
  // The record's "version" differs from the local version on purpose: info.version must show the
  // text with "-r".
  spec.extra = {{"version", "1.2.0-r"},
                {"playStatus", {{"installTime", "100"}, {"lastPlayTime", "200"}}},
                {"gameInstallStatus", {{"gameScreenshotDir", "Shots"}, {"gameLogsDir", "%userprofile%/Logs"}}}};
  env.writeFile("games/base/Shots/2024/a.png", "p");
  env.writeFile("home/Logs/x.log", "l");
  DataCenter* dc = Make("base", spec);
  LocalGameInfo info = Build(dc);
  EXPECT_EQ(info.version, "1.2.0-r");
  EXPECT_EQ(info.installTime, "100");
  EXPECT_EQ(info.lastPlayTime, "200");
  EXPECT_EQ(info.installPath, GameDir("base"));
  EXPECT_TRUE(info.hasScreenshotDirectory);
  EXPECT_TRUE(info.hasLogDirectory);
  EXPECT_FALSE(info.hasCrashDirectory);
  EXPECT_NE(info.availableSpace, "0");
  EXPECT_TRUE(info.usedSpace.empty()) << "the first measurement reports later";
  ASSERT_TRUE(nr::test::waitUntil([dc] { return !dc->GetUsedSpace().isEmpty(); }));
  // The first Build only starts the measurement. The expected size is taken from the same folder
  // by a direct call, so nothing may be written to it before the second Build reports the stored
  // result.
  const qint64 expected = DirInfoWorker::GetDirSize(QString::fromStdString(GameDir("base")));
  EXPECT_EQ(Build(dc).usedSpace, std::to_string(expected));
  const nlohmann::json j = info;
  EXPECT_EQ(j.at("preDownloadInfo").at("needPreDownload"), false);
  EXPECT_EQ(j.at("status"), "ready");
}

TEST_F(Status, DirInfoWorkerSumsFilesWithoutFollowingLinks) {
  env.writeFile("tree/a.bin", std::string(100, 'a'));
  env.writeFile("tree/.hidden", std::string(10, 'h'));
  env.writeFile("tree/sub/deeper/b.bin", std::string(1000, 'b'));
  env.writeFile("outside/big.bin", std::string(5000, 'o'));
  fs::create_symlink(env.path("outside/big.bin"), env.path("tree/link.bin"));
  fs::create_directory_symlink(env.path("outside"), env.path("tree/linkdir"));
  // 100 + 10 + 1000 = 1110, so hidden files and nested folders count. Each link leads to the
  // 5000-byte file and would raise the sum if it were followed.
  EXPECT_EQ(DirInfoWorker::GetDirSize(QString::fromStdString(env.path("tree"))), 1110);
  EXPECT_EQ(DirInfoWorker::GetDirSize(QString::fromStdString(env.path("missing"))), 0);
  EXPECT_EQ(DirInfoWorker::GetDirSize(QString()), 0);
  // A NUL would cut the path back to the folder above at every level.
  EXPECT_EQ(DirInfoWorker::GetDirSize(QString::fromStdString(env.path("tree")) + QChar(0) + QStringLiteral("/sub")), 0);
  // Folders nested deeper than any game's are not entered.
  std::string deep = "deep";
  // The path goes 300 levels below "deep". Only the 7 bytes of top.bin are counted; a walk without
  // a depth limit would return 7 + 9 = 16.
  for (int i = 0; i < 300; ++i) deep += "/d";
  env.writeFile("deep/top.bin", std::string(7, 't'));
  env.writeFile(deep + "/bottom.bin", std::string(9, 'b'));
  EXPECT_EQ(DirInfoWorker::GetDirSize(QString::fromStdString(env.path("deep"))), 7);

  DirInfoWorker worker;
  QSignalSpy spy(&worker, &DirInfoWorker::dirSize);
  // run() is called directly on this thread, so both signals are recorded by the time it returns
  // and no waiting is needed. A worker without a folder still reports, with size 0, so a listener
  // is not left waiting.
  worker.run();
  worker.SetDir(QString::fromStdString(env.path("tree")));
  worker.run();
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(spy.at(0).at(0).toLongLong(), 0);
  EXPECT_EQ(spy.at(1).at(0).toLongLong(), 1110);
}

// ---- plug-in checks ----

class Plugins : public dc_test::StatusTest {
 protected:
  void SetUp() override {
    StatusTest::SetUp();
    // gtest goes on after a base SetUp that skipped or failed, so the state has to be asked for
    // here before the notifier is installed.
    if (IsSkipped() || HasFatalFailure()) return;
    // The notifier is static and shared by all data centers, and it captures this fixture.
    DataCenter::SetPluginUpdateNotifier([this](const QString& slug) { notified << slug; });
  }
  void TearDown() override {
    // Cleared before the base is torn down, because data centers outlive the fixture and a late
    // check would otherwise call into a destroyed object.
    DataCenter::SetPluginUpdateNotifier(nullptr);
    StatusTest::TearDown();
  }
  // One plug-in "vc" with a validation file bin/a.dll of the given MD5.
  DataCenter* MakeWithPlugin(const std::string& slug, const std::string& md5, const std::string& fileName = "vc.zip") {
    GameSpec spec;
    spec.localVersion = "1.2.0";
    DataCenter* dc = Make(slug, spec);
    // The list of validation files travels as JSON text inside the plug-in JSON, which is why it
    // is dumped to a string below instead of being nested as an array.
    const nlohmann::json validation = nlohmann::json::array({{{"path", "bin/a.dll"}, {"md5", md5}}});
    const nlohmann::json plugins = nlohmann::json::array(
        {{{"plugin_id", "vc"}, {"version", "2"},
          {"plugin_pkg", {{"url", "https://cdn/p/" + fileName}, {"md5", "V"}, {"validation", validation.dump()}}}}});
    dc->UpdatePluginData(QByteArray::fromStdString(plugins.dump()));
    return dc;
  }
  bool Check(DataCenter* dc) {
    // The answer is taken before the wait, so it is the result of the previous check. Use
    // IsPluginNeedDownload after this call to read the result of the check it started.
    const bool answer = dc->IsPluginHaveUpdate();
    EXPECT_TRUE(nr::test::waitUntil([dc] { return !dc->IsPluginCheckRunning(); }));
    return answer;
  }
  QStringList notified;
};

// MD5 of "abc".
const char* const kAbc = "900150983cd24fb0d6963f7d28e17f72";

TEST_F(Plugins, FirstCallAnswersTheOldResultAndTheHostLearnsTheNewOne) {
  DataCenter* dc = MakeWithPlugin("first", kAbc);
  EXPECT_FALSE(Check(dc)) << "missing file: an update, learnt later";
  EXPECT_TRUE(dc->IsPluginNeedDownload());
  EXPECT_EQ(notified, QStringList({"first"}));

  env.writeFile("games/first/bin/a.dll", "abc");
  EXPECT_TRUE(Check(dc));
  EXPECT_FALSE(dc->IsPluginNeedDownload()) << "files match; no SDK data";
  EXPECT_EQ(notified.size(), 1) << "equal to the host's last information: no notice";
  EXPECT_TRUE(Urls(dc->GetPluginPkgModel()).isEmpty());

  // Upper-case MD5 from the server matches the worker's lower case.
  DataCenter* upper = MakeWithPlugin("upper", QString(kAbc).toUpper().toStdString());
  env.writeFile("games/upper/bin/a.dll", "abc");
  Check(upper);
  EXPECT_FALSE(upper->IsPluginNeedDownload());
  EXPECT_TRUE(notified.filter("upper").isEmpty()) << "no change, no notice";

  // A valid SDK that was never installed asks for an update.
  upper->UpdateChannelSDK(R"({"channel_sdk_pkg":{"url":"https://cdn/s/sdk_1.zip","md5":"S"},"version":"1"})");
  // The plug-in file still matches, so the SDK alone causes the update, and the package list holds
  // just sdk_1.zip.
  Check(upper);
  EXPECT_TRUE(upper->IsPluginNeedDownload());
  EXPECT_EQ(Urls(upper->GetPluginPkgModel()), QStringList({"sdk_1.zip"}));
}

TEST_F(Plugins, OneRecheckForCallsWhileRunning) {
  nr::test::LogLines log(env.makeDir("log"));
  DataCenter* dc = MakeWithPlugin("recheck", kAbc);
  // The first call starts a check, which fails because bin/a.dll is missing. The other two arrive
  // while it runs and are merged into one further check, so the mismatch is logged twice and not
  // three times.
  dc->IsPluginHaveUpdate();
  dc->IsPluginHaveUpdate();
  dc->IsPluginHaveUpdate();
  ASSERT_TRUE(nr::test::waitUntil([dc] { return !dc->IsPluginCheckRunning(); }));
  EXPECT_EQ(log.closeAndFind({" [recheck]  plugin md5 not match"}).size(), 2u) << "the check and one re-check";
}

TEST_F(Plugins, DxSetupSkippedWhileTheSystemLibraryIsPresent) {
  // The plug-in id remains "vc", so it is the package's file name beginning with DXSETUP that
  // brings in the system library rule.
  DataCenter* dc = MakeWithPlugin("dx", kAbc, "DXSETUP_9.zip");
  env.writeFile("platform/Windows/System32/xinput1_3.dll", "lib");
  Check(dc);
  EXPECT_FALSE(dc->IsPluginNeedDownload());
  fs::remove(env.path("platform/Windows/System32/xinput1_3.dll"));
  Check(dc);
  EXPECT_TRUE(dc->IsPluginNeedDownload()) << "checked like any other once the library is gone";
}

TEST_F(Plugins, ResultForAnotherInstallPathIsDropped) {
  nr::test::LogLines log(env.makeDir("log"));
  DataCenter* dc = MakeWithPlugin("moved", kAbc);
  dc->IsPluginHaveUpdate();
  // The path changes after the check has started and before its result is taken up. The result
  // describes files in the old folder, so it must neither set the download flag nor reach the
  // host.
  dc->SetInstallPath(QString::fromStdString(env.makeDir("elsewhere")));
  ASSERT_TRUE(nr::test::waitUntil([dc] { return !dc->IsPluginCheckRunning(); }));
  EXPECT_FALSE(dc->IsPluginNeedDownload());
  EXPECT_TRUE(notified.isEmpty());
  EXPECT_EQ(log.closeAndFind({"warn", "notifyPluginUpdate not worked, because params intall path is " + GameDir("moved") +
                                          " persistent path is " + env.path("elsewhere")})
                .size(),
            1u);
}

TEST_F(Plugins, NotifyOnlyOnAChangeAndTouchOnlyAReadyStatus) {
  GameSpec spec;
  spec.localVersion = "1.1.0";  // need_update
  DataCenter* dc = Make("notify", spec);
  Build(dc);
  // Build runs a plug-in check that may send notices of its own, so the list is emptied to see
  // just the direct call.
  notified.clear();
  dc->NotifyPluginUpdateIfNeeded(true);
  EXPECT_EQ(notified, QStringList({"notify"}));
  EXPECT_FALSE(dc->GetLastLocalGameInfo().needDownloadPlugin) << "not ready: left as it is";

  GameSpec ready;
  ready.localVersion = "1.2.0";
  DataCenter* r = Make("notify-ready", ready);
  Build(r);
  r->NotifyPluginUpdateIfNeeded(true);
  EXPECT_TRUE(r->GetLastLocalGameInfo().needDownloadPlugin);
  // The flag was set by the call before, so repeating the same value sends nothing and
  // "notify-ready" appears once.
  r->NotifyPluginUpdateIfNeeded(true);
  EXPECT_EQ(notified, QStringList({"notify", "notify-ready"}));
}

TEST(PluginFiles, Md5MatchRules) {
  nr::test::TempEnv env;
  const std::string a = env.writeFile("a.dll", "abc");
  // Same length as a.dll and one letter different, so only a comparison of the digests can tell
  // the two apart.
  const std::string b = env.writeFile("b.dll", "abd");
  const QString qa = QString::fromStdString(a), qb = QString::fromStdString(b);
  // An empty list counts as a match, so a plug-in without validation files asks for nothing.
  // Otherwise one bad entry is enough to fail the whole list, even after a good one.
  EXPECT_TRUE(DataCenter::IsPluginFileMd5MatchLocal({}));
  EXPECT_TRUE(DataCenter::IsPluginFileMd5MatchLocal({{qa, kAbc}}));
  EXPECT_TRUE(DataCenter::IsPluginFileMd5MatchLocal({{qa, QString(kAbc).toUpper()}}));
  EXPECT_FALSE(DataCenter::IsPluginFileMd5MatchLocal({{qa, kAbc}, {qb, kAbc}}));
  EXPECT_FALSE(DataCenter::IsPluginFileMd5MatchLocal({{qa, kAbc}, {"b.dll", "x"}})) << "a bare name is no file";
  EXPECT_FALSE(DataCenter::IsPluginFileMd5MatchLocal({{QString::fromStdString(env.dir()), kAbc}})) << "a folder";
}

}  // namespace
