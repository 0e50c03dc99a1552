// The persistent install record in "gamedata.dat".
#include <gtest/gtest.h>

#include <QDir>

#include <cstdio>

#include "DataCenter/GameInstallRecord.h"
#include "DataCenterFixture.h"
#include "LogLines.h"
#include "nrtest/TempEnv.h"

namespace {

using dc_test::StoreTest;

// The stored text of a fresh record with both paths set, byte for byte.
std::string FreshRecord(const std::string& slug, const std::string& path) {
  // Used twice below, for the installed version and for the predownloaded one. The size text is
  // shared in the same way.
  const std::string version =
      R"({"depot_server_version_list":{},"depot_version_list":{},"errorCode":0,"isValid":false,"latestVersion":"","localVersion":""})";
  const std::string size = R"({"downloadSize":0,"downloadUncompressedSize":0,"errorCode":0,"isValid":false})";
  // lattixMode is the one field here whose default isn't empty. The slug and install path inside
  // this object stay empty, since the record keeps its own at the top level.
  const std::string paths =
      R"({"channel":"","cps":"","defaultDownloadMode":"","downloaderId":"","gameAppendix":"","gameCacheDir":"",)"
      R"("gameCrashLogsDir":"","gameExeName":"","gameId":"","gameInstallPath":"","gameLogsDir":"",)"
      R"("gameScreenshotDir":"","gameSlug":"","lattixMode":"file","subChannel":"","utag":"",)"
      R"("voicePkgConfigPath":"","voicePkgDownloadPath":"","voicePkgInsidePath":""})";
  // Byte order puts capitals before "_" and "_" before small letters, so "download_transaction_no"
  // comes before "downloading". The slug and path are pasted in unescaped, so callers must pass
  // text that needs no JSON escapes.
  return R"({"chunkGameVersionModel":)" + version + R"(,"chunkSizeModel":)" + size +
         R"(,"download_transaction_no":"","downloading":false,"errorCode":"","gameInstallStatus":)" + paths +
         R"(,"gameShortcutName":"","gameSlug":")" + slug + R"(","installFolderCreated":false,"installPath":")" + path +
         R"(","isCreateShortcut":false,"isDelayToCreateShortcut":false,"isV2Linked":false,"needRepairV2Chunk":false,)"
         R"("persistentInstallPath":")" + path + R"(","playStatus":{"installTime":"","lastPlayTime":""},)"
         R"("predownloadChunkGameVersionModel":)" + version + R"(,"predownloadChunkSizeModel":)" + size +
         R"(,"predownload_tag":"","predownload_tag_version":"","v2RepairChunkFinished":false,"version":""})";
}

TEST_F(StoreTest, SavedRecordIsCompactWithKeysInByteOrder) {
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-save");
  EXPECT_TRUE(Stored("rec-save").empty()) << "nothing is written before a change";
  // This code is gone again after SetInstallPath: both the stored text and the record in memory
  // show an empty errorCode.
  c->SetErrorCode("4004-0-0");
  c->SetInstallPath("/games/one");
  EXPECT_EQ(Stored("rec-save"), FreshRecord("rec-save", "/games/one"));
  EXPECT_TRUE(c->GetGameInstallRecord().errorCode.empty());

  DataCenter* empty = DataCenter::GetDataCenterByGame("");
  empty->SetInstallPath("/x");
  EXPECT_TRUE(Store().getString("").empty()) << "a record without a game id is never written";
}

TEST_F(StoreTest, LoadReadsKeyByKeyWithDefaults) {
  // Stored before the object is requested, because the request itself loads the record. Two values
  // have the wrong type on purpose: downloading is a string and version is a number.
  Store().setString("rec-load", R"({"installPath":"/elsewhere","persistentInstallPath":"/games/two",
      "downloading":"true","isV2Linked":true,"version":5,"gameInstallStatus":{"gameExeName":"Game.exe"},
      "chunkSizeModel":{"downloadSize":5000000000,"isValid":true},"unknown":1})");
  // Opened before the object exists, or the messages of its first load would be missed.
  nr::test::LogLines log(env.makeDir("logs"));
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-load");
  const auto debug = log.closeAndFind({"[debug]", "[Nerith::Launcher::from_json]", "Failed to convert value of ["});
  ASSERT_TRUE(c->IsLocalDataLoaded());
  const auto r = c->GetGameInstallRecord();
  EXPECT_EQ(r.installPath, "/games/two") << "replaced by the persistent path";
  // Loading also binds the config.ini accessor, and it too follows the persistent path, not the
  // stored installPath.
  EXPECT_EQ(c->GetConfigIni()->GetDir(), QString("/games/two"));
  EXPECT_FALSE(r.downloading);
  EXPECT_FALSE(c->IsDownloading());
  EXPECT_TRUE(r.isV2Linked);
  EXPECT_TRUE(r.version.empty());
  EXPECT_TRUE(r.playStatus.installTime.empty() && r.playStatus.lastPlayTime.empty());
  // The stored gameInstallStatus has no lattixMode, and the default still applies inside an object
  // that is only partly filled.
  EXPECT_EQ(r.gameInstallStatus.lattixMode, "file");
  EXPECT_EQ(c->GetLattixMode(), QString("file"));
  EXPECT_EQ(c->GetGameExeName(), QString("Game.exe"));
  // 5000000000 is above the 32-bit limit of 4294967295, so a size narrowed on the way would show
  // here.
  EXPECT_EQ(r.chunkSizeModel.downloadSize, 5000000000LL);
  EXPECT_TRUE(r.chunkSizeModel.isValid);
  // One line for each of the two values of the wrong type. Absent keys take their defaults and the
  // unknown key is skipped, both without a message.
  ASSERT_EQ(debug.size(), 2u);
  const std::string both = debug[0] + debug[1];
  EXPECT_NE(both.find("[downloading]"), std::string::npos) << both;
  EXPECT_NE(both.find("[version]"), std::string::npos) << both;
}

TEST_F(StoreTest, LoadTakesChannelValuesFromConfigIni) {
  const std::string game = env.makeDir("game");
  // cps has a value here and channel is present but empty, which covers both outcomes: the file
  // wins with a value, and the record wins over an empty one.
  env.writeFile("game/config.ini", "[General]\ncps=cps-file\nchannel=\n");
  Store().setString("rec-ini", R"({"persistentInstallPath":")" + game +
                                   R"(","gameInstallStatus":{"cps":"cps-rec","channel":"ch-rec","utag":"U1"}})");
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-ini");
  const auto status = c->GetGameInstallRecord().gameInstallStatus;
  EXPECT_EQ(status.cps, "cps-file");
  EXPECT_EQ(status.channel, "ch-rec") << "an empty file value keeps the record's";
  // The new object completes the UTAG ("U1" has no "_") and writes it into config.ini.
  EXPECT_EQ(c->GetConfigIni()->GetValue("General", "utag"), QString(R"({"qlt":{"utag":""},"rec-ini":{"utag":"U1_"}})"));
}

TEST_F(StoreTest, UnreadableRecordIsKeptAside) {
  Store().setString("rec-bad", "{not json");
  nr::test::LogLines log(env.makeDir("logs"));
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-bad");
  // The object counts as loaded even though the text didn't parse, and it starts from an empty
  // record.
  EXPECT_TRUE(c->IsLocalDataLoaded());
  EXPECT_EQ(Stored("rec-bad.unreadable"), "{not json");
  // The original text is still under its own key, so loading again fails the same way. This is the
  // second of the two errors counted at the end.
  EXPECT_FALSE(c->LoadLocalData());
  EXPECT_TRUE(c->GetInstallPath().isEmpty());
  // The first save replaces the unreadable text under the game's key. The copy under ".unreadable"
  // has to outlive it.
  c->SetInstallPath("/g");
  EXPECT_EQ(Stored("rec-bad"), FreshRecord("rec-bad", "/g"));
  EXPECT_EQ(Stored("rec-bad.unreadable"), "{not json");
  EXPECT_EQ(log.closeAndFind({"[error]", "unreadable game record"}).size(), 2u);
}

TEST_F(StoreTest, RecordThatCannotBeWrittenLeavesTheStoredOne) {
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-dump");
  c->SetInstallPath("/g");
  const std::string before = Stored("rec-dump");
  c->SetPredownloadTag("\xff\xfe");  // not UTF-8
  // nlohmann::json by default throws when it dumps a string that isn't valid UTF-8, so no new text
  // comes about and the old record has to stay whole.
  EXPECT_EQ(Stored("rec-dump"), before);
  // A later valid value is saved as usual, so one failed write doesn't block the next.
  c->SetPredownloadTag("tag");
  EXPECT_NE(Stored("rec-dump").find(R"("predownload_tag":"tag")"), std::string::npos);
}

TEST_F(StoreTest, SettersSaveOnlyOnAChange) {
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-change");
  struct Setter { const char* name; std::function<void()> set; };
  const Setter setters[] = {
      {"downloading", [c] { c->SetDownloading(true); }},
      {"needRepairV2Chunk", [c] { c->SetNeedRepairV2Chunk(true); }},
      {"v2RepairChunkFinished", [c] { c->SetV2RepairChunkFinished(true); }},
      {"lattixMode", [c] { c->SetLattixMode("chunk"); }},
  };
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.name);
    s.set();
    EXPECT_NE(Stored("rec-change"), "marker");
    // The marker stands in for the record. If the repeated call saved, it would be overwritten,
    // and in the next round the first call of the next setter has to overwrite it.
    Store().setString("rec-change", "marker");
    s.set();  // the same value again: no write
    EXPECT_EQ(Stored("rec-change"), "marker");
  }
  EXPECT_TRUE(c->IsDownloading());
  EXPECT_EQ(c->GetLattixMode(), QString("chunk"));

  c->SetCreateShortcut(true, "Game One");
  EXPECT_NE(Stored("rec-change").find(R"("gameShortcutName":"Game One")"), std::string::npos);
  // Made before the download transaction, so that the check below can show the download
  // transaction clearing the repair number.
  c->NewRepairTransaction();
  EXPECT_FALSE(c->GetGameInstallRecord().repairTransactionNo.empty());
  c->NewDownloadTransaction();
  const auto r = c->GetGameInstallRecord();
  // A UUID is 32 hex digits and 4 hyphens. With the braces QUuid adds by default it would be 38
  // characters long.
  EXPECT_EQ(r.download_transaction_no.size(), 36u);
  EXPECT_EQ(r.download_transaction_no.find('{'), std::string::npos);
  EXPECT_TRUE(r.repairTransactionNo.empty());
  c->UpdateInstallTime();
  EXPECT_FALSE(c->GetGameInstallRecord().playStatus.installTime.empty());
  EXPECT_EQ(Stored("rec-change").find("repairTransaction"), std::string::npos) << "memory only";
}

TEST_F(StoreTest, SecondProcessReadsTheSameRecord) {
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-shared");
  c->SetInstallPath("/games/shared");
  c->SetCreateShortcut(true, "Shared");
  // A separate program opens the same store folder, so its answer can come only from disk. The
  // path stands in single quotes for the shell and must not contain one itself.
  const std::string command = nr::test::binDir() + "/datacenter_record_reader '" + env.path("kv") + "' rec-shared";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[1024];
  // Reads until the helper closes its output, before pclose waits for it, so a full pipe can't
  // hold the helper up.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(out, "loaded=1\ninstallPath=/games/shared\npersistentInstallPath=/games/shared\nshortcut=Shared\n");
}

TEST(GameInstallRecord, WrongShapesGiveDefaults) {
  using Nerith::Launcher::GameInstallRecord;
  GameInstallRecord r;
  // Holds a field that isn't part of the stored record, next to version, which is. Reading JSON of
  // the wrong shape resets the stored field and leaves the other alone.
  r.repairTransactionNo = "kept";
  r.version = "old";
  Nerith::Launcher::from_json(nlohmann::json::array(), r);
  EXPECT_TRUE(r.version.empty());
  EXPECT_EQ(r.repairTransactionNo, "kept");
  // Filled first, so that an empty result proves the reset: a string in place of the object gives
  // a default gameInstallStatus, while playStatus beside it is still read.
  r.gameInstallStatus.folderSize = "123";
  Nerith::Launcher::from_json(nlohmann::json::parse(R"({"gameInstallStatus":"x","playStatus":{"installTime":"1"}})"), r);
  EXPECT_TRUE(r.gameInstallStatus.folderSize.empty());
  EXPECT_EQ(r.gameInstallStatus.lattixMode, "file");
  EXPECT_EQ(r.playStatus.installTime, "1");
  Nerith::Launcher::from_json(
      nlohmann::json::parse(R"({"chunkGameVersionModel":{"depot_version_list":{"d1":"1.0"},"depot_server_version_list":{"d":2}}})"), r);
  EXPECT_EQ(r.chunkGameVersionModel.depot_version_list.at("d1"), "1.0");
  // The value 2 isn't a string, so this list comes out empty. The well-formed list next to it
  // isn't affected.
  EXPECT_TRUE(r.chunkGameVersionModel.depot_server_version_list.empty());
}

// Sizes and codes out of their field's range read as invalid (0), never as
// a value cut or wrapped into range.
TEST(GameInstallRecord, NumbersOutOfRangeReadAsInvalid) {
  struct Case {
    const char* text;
    long long size;
    int code;
  };
  // 18446744073709551615 is 2^64-1 and would wrap to -1, and -2147483649 is one below the int
  // range. 9007199254740992.0 is 2^53, which a double holds exactly, so it is accepted. -5.9 is
  // cut toward zero to -5. The last row holds the upper limits of both fields, which still pass.
  const Case cases[] = {
      {R"({"downloadSize":1e300,"errorCode":7})", 0, 7},
      {R"({"downloadSize":-1e19,"errorCode":3e9})", 0, 0},
      {R"({"downloadSize":18446744073709551615,"errorCode":-2147483649})", 0, 0},
      {R"({"downloadSize":9007199254740992.0,"errorCode":-5.9})", 9007199254740992LL, -5},
      {R"({"downloadSize":9223372036854775807,"errorCode":2147483647})", 9223372036854775807LL, 2147483647},
  };
  for (const Case& c : cases) {
    Nerith::Launcher::ChunkSizeModel m;
    // Starts at 1 so that a 0 shows the field was written, not just left alone.
    m.downloadSize = 1;
    Nerith::Launcher::from_json(nlohmann::json::parse(c.text), m);
    EXPECT_EQ(m.downloadSize, c.size) << c.text;
    EXPECT_EQ(m.errorCode, c.code) << c.text;
  }
}

TEST_F(StoreTest, AnInstallPathPassesTheSameRulesFromEveryDoor) {
  DataCenter* c = DataCenter::GetDataCenterByGame("rec-rules");
  // The second argument records that the folder was made for the game, which
  // IsInstallFolderCreated reports further down.
  ASSERT_TRUE(c->SetInstallPath(QString::fromStdString(env.makeDir("games/one")), true));
  const std::string before = Stored("rec-rules");
  env.writeFile("games/file", "f");
  // A relative path, one with a NUL byte inside, a regular file, and a path below a regular file.
  // The length 2 is needed because the literal would otherwise end at its NUL.
  for (const std::string& path : {std::string("games/rel"), env.path("games/nul") + std::string("\0x", 2),
                                  env.path("games/file"), env.path("games/file/below")}) {
    EXPECT_FALSE(c->SetInstallPath(QString::fromStdString(path))) << path;
    EXPECT_EQ(Stored("rec-rules"), before) << path;
  }
  // The folder-made flag: kept for the same folder, cleared for another.
  EXPECT_TRUE(c->SetInstallPath(QString::fromStdString(env.path("games/one"))));
  // The call before gave no flag, yet the path is the same folder, so the true from the first call
  // survives.
  EXPECT_TRUE(c->IsInstallFolderCreated());
  EXPECT_TRUE(c->SetInstallPath(QString::fromStdString(env.makeDir("games/two"))));
  EXPECT_FALSE(c->IsInstallFolderCreated());

  // A stored path that names no folder is not taken; one that does keeps
  // the flag it was stored with.
  Store().setString("rec-nul", nlohmann::json{{"persistentInstallPath", env.path("a") + std::string("\0b", 2)},
                                    {"installFolderCreated", true}}.dump());
  Store().setString("rec-rel", R"({"persistentInstallPath":"rel/x","installFolderCreated":true})");
  // This folder is never created here. A stored absolute path is taken on load without the folder
  // having to exist.
  Store().setString("rec-ok", nlohmann::json{{"persistentInstallPath", env.path("games/ok")}, {"installFolderCreated", true}}.dump());
  EXPECT_EQ(DataCenter::GetDataCenterByGame("rec-nul")->GetPersistentInstallPath(), "");
  EXPECT_EQ(DataCenter::GetDataCenterByGame("rec-rel")->GetInstallPath(), "");
  EXPECT_TRUE(DataCenter::GetDataCenterByGame("rec-ok")->IsInstallFolderCreated());
}

}  // namespace
