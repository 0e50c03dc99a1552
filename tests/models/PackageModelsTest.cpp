// The models of the packages reply.
#include <gtest/gtest.h>

#include "Model/GameAndVoiceModel.h"
#include "Model/GameDataModel.h"
#include "Model/GameDownloadModel.h"
#include "Model/GameVersionModel.h"
#include "ModelsFixture.h"

namespace {

// One entry of "game_packages" shaped like the server's.
const char* const kEntry = R"({
  "game": {"id": "4ziysqXOQ8", "slug": "g1"},
  "main": {
    "major": {
      "version": "2.1.0",
      "game_pkgs": [{"url": "https://cdn/g/game_2.1.0.zip", "md5": "A1", "size": "3000", "decompressed_size": "9000", "version": "9.9"}],
      "audio_pkgs": [
        {"language": "ko-kr", "url": "https://cdn/g/ko.zip", "md5": "K1", "size": "10", "decompressed_size": "20", "version": "2.1.0"},
        {"language": "en-us", "url": "https://cdn/g/en.zip", "md5": "E1", "size": "11", "decompressed_size": "21"},
        {"language": "fr-fr", "url": "https://cdn/g/fr.zip"},
        {"language": "ZH-CN", "url": "https://cdn/g/zh.zip"},
        {"language": "ja-jp", "url": "https://cdn/g/ja.zip"}
      ],
      "res_list_url": "https://cdn/g/res"
    },
    "patches": [
      {"version": "2.0.0", "game_pkgs": [{"url": "https://cdn/g/p1.zip", "md5": "P1"}, {"url": "https://cdn/g/p2.zip", "md5": "P2", "pkg_manifest": "seg_manifest"}, {"url": "https://cdn/g/p3.zip", "md5": "P3"}], "audio_pkgs": []},
      {"version": "1.9.0", "game_pkgs": [{"url": "https://cdn/g/old.zip"}]},
      {"version": "1.9.0", "game_pkgs": [{"url": "https://cdn/g/newer.zip"}]},
      {"game_pkgs": [{"url": "https://cdn/g/nokey.zip"}]}
    ]
  },
  "pre_download": null
})";

// The owner is set before the parse, so a test can tell whether the reply replaced the slug or
// left it alone.
GameDataModel Entry(const QByteArray& json, const QString& owner = "owner") {
  GameDataModel m;
  m.gameSlug = owner;
  m.InitDataByJson(json);
  return m;
}

TEST(PackageModels, FullSetWithOneGamePackageAndVoicePacks) {
  const GameDataModel entry = Entry(kEntry);
  ASSERT_TRUE(entry.valid);
  // The slug in the reply replaces the preset "owner" and is passed down to the set and its
  // packages.
  EXPECT_EQ(entry.gameSlug, QString("g1"));
  EXPECT_EQ(entry.retcode, 0);
  EXPECT_TRUE(entry.GetPkgList().isEmpty());
  EXPECT_EQ(entry.main.GetVersion(), QString("2.1.0"));

  const GameAndVoiceModel& set = entry.main.major;
  EXPECT_EQ(set.gameSlug, QString("g1"));
  EXPECT_EQ(set.resListUrl, QString("https://cdn/g/res"));
  const DownloadFileModel game = set.GetPkg("game");
  EXPECT_TRUE(game.valid);
  EXPECT_EQ(game.url, QString("https://cdn/g/game_2.1.0.zip"));
  EXPECT_EQ(game.size, 3000);
  EXPECT_EQ(game.decompressedSize, 9000);
  EXPECT_EQ(game.version, QString("2.1.0")) << "the set's version wins over the element's";
  EXPECT_EQ(game.type, QString("game"));
  EXPECT_EQ(game.kind, 1);
  EXPECT_EQ(game.pkgManifest, QString("pkg_manifest"));
  EXPECT_EQ(game.gameSlug, QString("g1"));
  // A single game package fills the record itself; segments are used only when there are several,
  // as the patch test shows.
  EXPECT_TRUE(game.segments.isEmpty());

  // The manifest name is built from the language. Where no name is known for it, as for fr-fr and
  // the capital ZH-CN, the middle part stays empty and two underscores meet.
  struct Voice { const char* language; const char* manifest; };
  for (const Voice& v : {Voice{"ja-jp", "Audio_Japanese_pkg_manifest"}, Voice{"en-us", "Audio_English-US_pkg_manifest"},
                         Voice{"fr-fr", "Audio__pkg_manifest"}, Voice{"ZH-CN", "Audio__pkg_manifest"}}) {
    SCOPED_TRACE(v.language);
    ASSERT_TRUE(set.HasPkg(v.language));
    const DownloadFileModel pack = set.GetPkg(v.language);
    EXPECT_EQ(pack.pkgManifest, QString(v.manifest));
    EXPECT_EQ(pack.kind, 2);
    EXPECT_EQ(pack.type, QString(v.language));
    EXPECT_EQ(pack.gameSlug, QString("g1"));
  }
  EXPECT_TRUE(set.GetPkg("en-us").version.isEmpty()) << "voice packs keep their own version";
  EXPECT_FALSE(set.HasPkg("de-de"));
  // An unknown language gives an invalid package and not a failure, so callers can test either
  // HasPkg or valid.
  EXPECT_FALSE(set.GetPkg("de-de").valid);

  const QList<DownloadFileModel> all = set.GetAudioPkgList();
  // Five voice packs plus the game package, which comes last despite the method's name. Code that
  // wants voices only must leave it out.
  ASSERT_EQ(all.size(), 6);
  EXPECT_EQ(all.first().type, QString("ZH-CN"));  // byte order: capitals first
  EXPECT_EQ(all[1].type, QString("en-us"));
  EXPECT_EQ(all[4].type, QString("ko-kr"));
  EXPECT_EQ(all.last().type, QString("game"));
}

TEST(PackageModels, PatchesAndSegments) {
  const GameDataModel entry = Entry(kEntry);
  const GameVersionModel& main = entry.main;
  EXPECT_TRUE(main.valid);
  EXPECT_TRUE(main.HasPatch("2.0.0"));
  // One patch in the entry has no version and is stored under the empty key, yet asking for the
  // empty version still answers no.
  EXPECT_FALSE(main.HasPatch(""));
  EXPECT_FALSE(main.HasPatch("1.0.0"));
  // An unknown or empty version falls back to the full set, here 2.1.0. Use HasPatch first to tell
  // a real patch from this fallback.
  EXPECT_EQ(main.GetPatch("").version, QString("2.1.0"));
  EXPECT_EQ(main.GetPatch("1.0.0").version, QString("2.1.0"));
  EXPECT_EQ(main.GetPatch("1.9.0").GetPkg("game").url, QString("https://cdn/g/newer.zip")) << "the later patch wins";
  // Four patches arrive, but the two for 1.9.0 share a key.
  EXPECT_EQ(main.patches.size(), 3) << "one stored under the empty key";

  const DownloadFileModel parts = main.GetPatch("2.0.0").GetPkg("game");
  // With several game packages the outer record is only a container: it has no address and is not
  // valid. Look at its segments before taking that for a missing package.
  EXPECT_FALSE(parts.valid);
  EXPECT_TRUE(parts.url.isEmpty());
  EXPECT_EQ(parts.version, QString("2.0.0"));
  EXPECT_EQ(parts.pkgManifest, QString("pkg_manifest"));
  EXPECT_EQ(parts.gameSlug, QString("g1")) << "a segmented package finds the game folder too";
  ASSERT_EQ(parts.segments.size(), 3);
  const char* const urls[] = {"https://cdn/g/p1.zip", "https://cdn/g/p2.zip", "https://cdn/g/p3.zip"};
  // Segments keep the order of the reply, and each one gets the patch's version and the game's
  // slug.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parts.segments[i].url, QString(urls[i]));
    EXPECT_EQ(parts.segments[i].type, QString("game"));
    EXPECT_EQ(parts.segments[i].kind, 1);
    EXPECT_EQ(parts.segments[i].version, QString("2.0.0"));
    EXPECT_EQ(parts.segments[i].gameSlug, QString("g1"));
  }
  // A segment has a manifest name only if the reply gives one. The default "pkg_manifest" goes to
  // the container alone.
  EXPECT_EQ(parts.segments[1].pkgManifest, QString("seg_manifest"));
  EXPECT_TRUE(parts.segments[0].pkgManifest.isEmpty());

  EXPECT_EQ(main.GetGamePkgFileName("1.9.0", false), QString("newer.zip"));
  // The empty version selects the full package through the same fallback as GetPatch, and the flag
  // adds "_tmp" to the name.
  EXPECT_EQ(main.GetGamePkgFileName("", true), QString("game_2.1.0.zip_tmp"));
}

TEST(PackageModels, PreDownloadNullOrEmptyAndGameKeys) {
  // A null pre-download means there is none, whereas an empty object counts as valid with no
  // version. Check the version as well before offering it.
  EXPECT_FALSE(Entry(kEntry).preDownload.valid);
  const GameDataModel empty = Entry(R"({"game": {"slug": "g2"}, "main": {}, "pre_download": {}})");
  EXPECT_TRUE(empty.preDownload.valid);
  EXPECT_TRUE(empty.preDownload.GetVersion().isEmpty());
  EXPECT_TRUE(empty.preDownload.major.gamePkg.type.isEmpty()) << "no major: the set stays reset";
  // A major part without packages still prepares the game record with its type, kind and manifest.
  // It gets neither address nor version, not even the "3" of the set.
  const GameDataModel noPkgs = Entry(R"({"main": {"major": {"version": "3"}}})");
  const GameAndVoiceModel& set = noPkgs.main.major;
  EXPECT_EQ(set.gamePkg.type, QString("game"));
  EXPECT_TRUE(set.gamePkg.version.isEmpty());
  EXPECT_EQ(set.gamePkg.kind, 1);
  EXPECT_EQ(set.gamePkg.pkgManifest, QString("pkg_manifest"));
  EXPECT_TRUE(set.gamePkg.url.isEmpty());

  // A "game" object without a slug clears the preset owner; only a reply with no "game" at all
  // keeps it.
  EXPECT_TRUE(Entry(R"({"game": {"id": "x"}})").gameSlug.isEmpty());
  EXPECT_EQ(Entry(R"({"main": {}})").gameSlug, QString("owner"));
  // A version that is not an object stays reset; an array reads as {}.
  EXPECT_FALSE(Entry(R"({"main": "2.0"})").main.valid);
  EXPECT_TRUE(Entry(R"({"main": []})").main.valid);
}

// Usable demands more than valid: retcode 0 and a major version that is non-empty text. The number
// 3 is refused where the text "3" passes, and {"main": {}} is valid but not usable.
TEST(PackageModels, OnlyAnEntryWithAMajorVersionIsUsable) {
  EXPECT_TRUE(Entry(kEntry).HasUsableMain());
  EXPECT_TRUE(Entry(R"({"main": {"major": {"version": "3"}}})").HasUsableMain());
  for (const char* entry : {R"({})", R"({"main": null})", R"({"main": "x"})", R"({"main": {}})", R"({"main": []})",
                            R"({"main": {"major": null}})", R"({"main": {"major": {}}})",
                            R"({"main": {"major": {"version": ""}}})", R"({"main": {"major": {"version": 3}}})",
                            R"({"retcode": 5, "main": {"major": {"version": "1"}}})"}) {
    EXPECT_FALSE(Entry(entry).HasUsableMain()) << entry;
  }
}

TEST(PackageModels, RetcodeAndErrorMessages) {
  const GameDataModel failed = Entry(R"({"retcode": 5, "game": {"slug": "g1"}, "main": {"major": {"version": "1"}}})");
  EXPECT_FALSE(failed.valid);
  EXPECT_EQ(failed.retcode, 5);
  EXPECT_TRUE(failed.main.GetVersion().isEmpty());
  // A failed reply is dropped before its game part is read, so the slug stays "owner" although the
  // reply says g1.
  EXPECT_EQ(failed.gameSlug, QString("owner"));

  struct Case { int retcode; const char* key; bool available; };
  // Only -205 and -206 mark the resource as unavailable here. Retcode 0 also yields the
  // unknown-error key, so ask for a message only after a failure is known.
  for (const Case& c : {Case{-205, "message_game_resource_key_invalid", false},
                        Case{-206, "message_game_resource_whitelist_limit", false},
                        Case{5, "message_game_resource_unknown_error", true},
                        Case{0, "message_game_resource_unknown_error", true}}) {
    GameDataModel m;
    m.retcode = c.retcode;
    EXPECT_EQ(m.GetErrorMessage(), QString(c.key));
    EXPECT_EQ(m.IsResourceAvailable(), c.available);
  }

  GameDataModel m = Entry(kEntry);
  // Unreadable text clears an entry that was filled before, so nothing of the old version remains.
  m.InitDataByJson("not json");
  EXPECT_FALSE(m.valid);
  EXPECT_TRUE(m.main.GetVersion().isEmpty());
  EXPECT_FALSE(m == m);
}

TEST(PackageModels, WholeReplyKeepsTheLastEntry) {
  // The sample entry is placed inside a reply with a second, shorter one, to show which of the two
  // remains.
  const QByteArray reply = QByteArray(R"({"retcode": 0, "data": {"game_packages": [)") + kEntry +
                           R"(, {"game": {"slug": "g9"}, "main": {"major": {"version": "9"}}}]}})";
  GameDownloadModel all;
  all.InitDataByJson(reply);
  EXPECT_TRUE(all.valid);
  // There is room for one entry only. Each element replaces the one before, so g9 is left and g1
  // is gone.
  EXPECT_EQ(all.gameData.gameSlug, QString("g9"));
  EXPECT_EQ(all.gameData.main.GetVersion(), QString("9"));
  EXPECT_FALSE(all == all);

  GameDownloadModel refused;
  refused.InitDataByJson(R"({"retcode": -1, "data": {}})");
  EXPECT_FALSE(refused.valid);
  // The array reads as an empty object, and a missing retcode counts as 0; the reply is valid even
  // with no packages in it. Valid alone does not promise an entry.
  refused.InitDataByJson("[]");
  EXPECT_TRUE(refused.valid);
}

TEST(PackageModels, VoicePacksOfOneLanguageKeepTheLaterOne) {
  GameAndVoiceModel set;
  // The trailing 3 has no language and ends up under the empty key, so the set holds a pack that
  // has no address.
  set.InitDataByJson(R"({"version": "1", "audio_pkgs": [{"language": "en-us", "url": "a.zip"}, {"language": "en-us", "url": "b.zip"}, 3]})");
  EXPECT_EQ(set.GetPkg("en-us").url, QString("b.zip"));
  EXPECT_TRUE(set.HasPkg("")) << "an element that is not an object reads as {}";
  EXPECT_TRUE(set.GetPkg("game").version.isEmpty()) << "no game package: no version";
}

}  // namespace
