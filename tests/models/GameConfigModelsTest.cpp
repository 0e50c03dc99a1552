// Launch configuration, channel SDK, deprecated files and plug-ins.
#include <gtest/gtest.h>

#include <vector>

#include "Common/FileSystem.h"
#include "Model/ChannelSDKModel.h"
#include "Model/DeprecateFileModel.h"
#include "Model/LaunchConfigModel.h"
#include "Model/PluginListModel.h"
#include "ModelsFixture.h"

namespace {

// A launch configuration entry shaped like the server's.
const char* const kLaunchConfig = R"({"game":{"id":"4ziysqXOQ8","slug":"g1","game_id":"1001"},
  "exe_file_name":"Game.exe","installation_dir":"Game","audio_pkg_scan_dir":"Game_Data/Audio/Scan",
  "audio_pkg_res_dir":"Game_Data/Audio/Res","audio_pkg_cache_dir":"Game_Data/Audio/Cache",
  "game_cached_res_dir":"Game_Data/Cache","game_screenshot_dir":"ScreenShot",
  "game_log_gen_dir":"%userprofile%/AppData/LocalLow/Maker/Game","game_crash_file_gen_dir":"%temp%/Maker/Crashes",
  "default_download_mode":"DOWNLOAD_MODE_CHUNK","deeplink_identifier":"g1"})";

// Each call builds a new model and fills it from one text, so no case in the tests below inherits
// values from an earlier parse.
const auto Launch = &models_test::Parse<LaunchConfigModel>;

TEST(GameConfigModels, LaunchConfiguration) {
  const LaunchConfigModel m = Launch(kLaunchConfig);
  EXPECT_EQ(m.slug, QString("g1"));
  // The number comes from the nested "game_id". The "id" beside it is not used as a substitute, as
  // the last check of this test shows.
  EXPECT_EQ(m.game_id, QString("1001"));
  // The server's constant is mapped to a short word while parsing: DOWNLOAD_MODE_CHUNK becomes
  // "chunk". Code that reads the field compares against the short form.
  EXPECT_EQ(m.default_download_mode, QString("chunk"));
  EXPECT_EQ(m.exe_file_name, QString("Game.exe"));
  EXPECT_EQ(m.installation_dir, QString("Game"));
  EXPECT_EQ(m.audio_pkg_scan_dir, QString("Game_Data/Audio/Scan"));
  EXPECT_EQ(m.audio_pkg_res_dir, QString("Game_Data/Audio/Res"));
  EXPECT_EQ(m.audio_pkg_cache_dir, QString("Game_Data/Audio/Cache"));
  EXPECT_EQ(m.game_cached_res_dir, QString("Game_Data/Cache"));
  EXPECT_EQ(m.game_screenshot_dir, QString("ScreenShot"));
  // Placeholders such as %userprofile% pass through the parse unexpanded, so the stored text is
  // not yet a usable path.
  EXPECT_EQ(m.game_log_gen_dir, QString("%userprofile%/AppData/LocalLow/Maker/Game"));
  EXPECT_EQ(m.game_crash_file_gen_dir, QString("%temp%/Maker/Crashes"));
  EXPECT_EQ(m.deeplink_identifier, QString("g1"));
  // A configuration does not even equal itself, so == cannot be used to detect that a reply is
  // unchanged.
  EXPECT_FALSE(m == m);

  struct Mode { const char* json; const char* mode; };
  // Anything but the exact constant falls back to "file": the lower-case spelling, a missing key,
  // and text that is no JSON at all. A caller therefore gets a usable mode even after a failed
  // parse.
  for (const Mode& c : {Mode{R"({"default_download_mode":"download_mode_chunk"})", "file"},
                        Mode{R"({"default_download_mode":"DOWNLOAD_MODE_FILE"})", "file"}, Mode{"{}", "file"},
                        Mode{"not json", "file"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Launch(c.json).default_download_mode, QString(c.mode));
  }
  EXPECT_TRUE(Launch(R"({"game":{"slug":"g","id":"7"}})").game_id.isEmpty());
}

// A refused name does not fail the whole parse; the field is left empty, and callers have to
// handle an empty name.
TEST(GameConfigModels, LaunchFoldersFromTheServerStayInTheGameFolder) {
  std::vector<QByteArray> values;
  // The bad values cover a step up, a rooted path, a drive letter, a climb hidden in the middle
  // and a network share. In "a/../../b" the first ".." only returns to the start and the second
  // leaves it. Backslashes are doubled because the value is placed inside JSON text, where a
  // single one would begin an escape.
  for (const char* bad : {"../evil.exe", "/usr/bin/x", "C:/Windows/x.exe", "a/../../b", "\\\\host\\share"})
    values.push_back(QByteArray("\"") + QByteArray(bad).replace("\\", "\\\\") + "\"");
  // Names of another type than text are no names ("5" would name a file).
  for (const char* mistyped : {"5", "true", "[\"Game.exe\"]", "{}"}) values.push_back(mistyped);
  for (const QByteArray& value : values) {
    SCOPED_TRACE(value.toStdString());
    // One value goes into all seven fields at once, so a field that skips the check makes the test
    // fail. The mistyped values carry no added quotes and thus keep their JSON type.
    const QByteArray json = "{\"exe_file_name\":" + value + ",\"installation_dir\":" + value +
                            ",\"audio_pkg_scan_dir\":" + value + ",\"audio_pkg_res_dir\":" + value +
                            ",\"audio_pkg_cache_dir\":" + value + ",\"game_cached_res_dir\":" + value +
                            ",\"game_screenshot_dir\":" + value + "}";
    const LaunchConfigModel m = Launch(json);
    EXPECT_TRUE(m.exe_file_name.isEmpty() && m.installation_dir.isEmpty() && m.audio_pkg_scan_dir.isEmpty() &&
                m.audio_pkg_res_dir.isEmpty() && m.audio_pkg_cache_dir.isEmpty() && m.game_cached_res_dir.isEmpty() &&
                m.game_screenshot_dir.isEmpty());
  }
}

TEST(GameConfigModels, ChannelSdk) {
  ChannelSDKModel m;
  m.gameSlug = "g1";
  m.InitDataByJson(R"({"version":"3.2","pkg_manifest_file_name":"sdk_manifest","channel_sdk_pkg":
      {"path":"https://cdn/x/sdk.zip","url":"https://other/y.zip","md5":"S1","size":"2048","decompressed_size":4096}})");
  EXPECT_TRUE(m.valid);
  // When both addresses are present, "path" wins over "url". The file name follows the winner,
  // giving sdk.zip and not y.zip.
  EXPECT_EQ(m.url, QString("https://cdn/x/sdk.zip"));
  EXPECT_EQ(m.fileName, QString("sdk.zip"));
  const DownloadFileModel pkg = m.ToDownloadFileModel();
  EXPECT_TRUE(pkg.valid);
  // The kind tells packages apart: the tests of the other models expect 1 for the game, 2 for
  // voice packs and 4 for plug-ins.
  EXPECT_EQ(pkg.kind, 3);
  EXPECT_EQ(pkg.type, QString("sdk"));
  EXPECT_EQ(pkg.gameSlug, QString("g1"));
  EXPECT_EQ(pkg.pkgManifest, QString("sdk_manifest"));
  EXPECT_EQ(pkg.version, QString("3.2"));
  // Sizes are accepted as text ("2048") and as a number (4096) within the same reply.
  EXPECT_EQ(pkg.size, 2048);
  EXPECT_EQ(pkg.decompressedSize, 4096);
  EXPECT_EQ(pkg.md5, QString("S1"));
  EXPECT_TRUE(pkg.inGameDir);
  EXPECT_FALSE(m == m);

  // Unreadable text leaves the earlier data in place, so a filled url does not prove that the
  // latest parse succeeded.
  m.InitDataByJson("not json");
  EXPECT_EQ(m.url, QString("https://cdn/x/sdk.zip")) << "a filled record stays as it was";
  ChannelSDKModel fresh;
  fresh.InitDataByJson("not json");
  EXPECT_FALSE(fresh.valid);
  // %5C decodes to a backslash, which turns the last part of the address into "..\sdk.zip". The
  // name has to be judged after decoding, since the encoded form shows no separator.
  fresh.InitDataByJson(R"({"channel_sdk_pkg":{"url":"https://cdn/..%5Csdk.zip"}})");
  EXPECT_FALSE(fresh.valid) << "a name that leaves the folder";
}

TEST(GameConfigModels, DeprecatedFilesAppend) {
  DeprecateFileModel m;
  m.InitDataByJson(R"({"name":"g1","deprecated_files":[{"name":"old.dll","md5":"a"},{"md5":"b"},7]})");
  EXPECT_EQ(m.name, QString("g1"));
  // An element without a name, or one that is not an object, still takes a place in the list as an
  // empty string. Code that walks the names must skip the empty ones.
  EXPECT_EQ(m.GetFileNames(), QStringList({"old.dll", "", ""}));
  // A second parse adds to the list but overwrites the name: this reply has none, so "g1" is gone
  // while the three old entries stay.
  m.InitDataByJson(R"({"deprecated_files":[{"name":"older.dll"}]})");
  EXPECT_EQ(m.GetFileNames(), QStringList({"old.dll", "", "", "older.dll"}));
  EXPECT_TRUE(m.name.isEmpty());

  DeprecateFileModel empty;
  empty.InitDataByJson(R"({"deprecated_files":[]})");
  EXPECT_TRUE(empty.GetFileNames().isEmpty());
  EXPECT_FALSE(empty == empty);
}

// A plug-in reply of one game.
const char* const kPlugins = R"([
  {"plugin_id":"dx","release_id":"r1","version":"9.0","plugin_pkg":{"url":"https://cdn/p/DXSETUP_1.zip","md5":"D1",
     "size":"100","validation":"[{\"path\":\"DXSETUP.exe\",\"md5\":\"e1\"},{\"path\":\"../x\",\"md5\":\"e2\"}]","version":"8"}},
  {"plugin_id":"vc","version":"1","plugin_pkg":{"url":"https://cdn/p/old.zip","md5":"V0"}},
  {"plugin_id":"vc","release_id":"r2","version":"2","plugin_pkg":{"url":"https://cdn/p/dxsetup.zip","md5":"V1",
     "command":"vc_redist.x64.exe /q","validation":[{"path":"a","md5":"b"}]}},
  {"version":"3"}
])";

// The fixture supplies a data center with a temporary install folder, which the root folder of an
// in-game plug-in is compared with.
class PluginListTest : public models_test::GameFolderTest {};

TEST_F(PluginListTest, PackagesByPluginId) {
  PluginListModel list;
  list.gameSlug = slug;
  list.context = center->Context();
  list.InitDataByJson(kPlugins);
  const QMap<QString, DownloadFileModel> plugins = list.GetPluginMap();
  // Four elements yield three keys: the two "vc" entries share one, and the element without an id
  // is stored under the empty key, which sorts first.
  ASSERT_EQ(plugins.keys(), QStringList({"", "dx", "vc"}));

  DownloadFileModel dx = plugins.value("dx");
  EXPECT_EQ(dx.kind, 4);
  // The plug-in's own version is used, not the "8" inside its package.
  EXPECT_EQ(dx.version, QString("9.0"));
  EXPECT_EQ(dx.type, QString("dx"));
  EXPECT_EQ(dx.releaseId, QString("r1"));
  EXPECT_EQ(dx.gameSlug, slug);
  // The validation list arrives as JSON inside a string. Its entry "../x" is dropped because it
  // leads out of the folder, and the other entry is kept.
  EXPECT_EQ(dx.validation.keys(), QStringList({"DXSETUP.exe"}));
  EXPECT_FALSE(dx.inGameDir);
  EXPECT_EQ(dx.GetRootDir(), QString::fromStdString(Nerith::Common::FileSystem::GetAppDataLocalDir().string()) + "/.nr-plugins/dx");

  DownloadFileModel vc = plugins.value("vc");
  EXPECT_EQ(vc.md5, QString("V1")) << "the later plug-in id wins";
  EXPECT_TRUE(vc.inGameDir) << "the test is case-sensitive";
  EXPECT_EQ(vc.GetRootDir(), gameDir);
  EXPECT_TRUE(vc.validation.isEmpty()) << "an array in place of the text";
  EXPECT_EQ(vc.command, QString("vc_redist.x64.exe /q"));

  // An element with nothing but a version still counts as valid, so check the url before
  // downloading.
  const DownloadFileModel bare = plugins.value("");
  EXPECT_TRUE(bare.valid);
  EXPECT_TRUE(bare.url.isEmpty());

  // Unlike the channel SDK record, the list is emptied by unreadable text.
  list.InitDataByJson("not json");
  EXPECT_TRUE(list.GetPluginMap().isEmpty());
}

// Equality looks at the plug-in id and the md5, ignoring the md5's letter case. A new version with
// the same md5 is no change.
TEST(GameConfigModels, PluginListEquality) {
  const auto parse = &models_test::Parse<PluginListModel>;
  const PluginListModel a = parse(R"([{"plugin_id":"p","version":"1","plugin_pkg":{"url":"u","md5":"m"}}])");
  EXPECT_TRUE(a == parse(R"([{"plugin_id":"p","version":"2","plugin_pkg":{"url":"u","md5":"m"}}])"));
  EXPECT_TRUE(a == parse(R"([{"plugin_id":"p","version":"1","plugin_pkg":{"url":"u","md5":"M"}}])"));
  EXPECT_FALSE(a == parse(R"([{"plugin_id":"p","version":"1","plugin_pkg":{"url":"u","md5":"n"}}])"));
  EXPECT_FALSE(a == parse(R"([{"plugin_id":"q","version":"1","plugin_pkg":{"url":"u","md5":"m"}}])"));
  EXPECT_FALSE(a == parse("[]"));
  // An object in place of the list reads as an empty list.
  EXPECT_TRUE(parse("[]") == parse("{}"));
}

}  // namespace
