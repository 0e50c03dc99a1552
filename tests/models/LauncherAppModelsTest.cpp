// Launcher update offer, launcher resources, shown pages, login resources.
#include <gtest/gtest.h>

#include "ModelsFixture.h"

#include "LogLines.h"
#include "Model/LauncherAppModel.h"
#include "Model/LauncherResModel.h"
#include "Model/LoginGameDataModel.h"
#include "Model/UrlShowModel.h"
#include "nrtest/TempEnv.h"

namespace {

using models_test::Parse;

TEST(LauncherAppModel, UpdateOffer) {
  const LauncherAppModel m = Parse<LauncherAppModel>(R"({"data":{"has_update":true,"update_type":2,"package_name":"qlt",
      "package_version":"3.1.0","package_url":"https://cdn/qlt.7z","package_md5":"ABCDEF","package_size":"1048576",
      "user_defined":"{\"a\":\"x\",\"b\":2}"}})");
  EXPECT_TRUE(m.has_update);
  EXPECT_EQ(m.update_type, 2);
  EXPECT_EQ(m.package_name, QString("qlt"));
  EXPECT_EQ(m.package_version, QString("3.1.0"));
  EXPECT_EQ(m.package_url, QString("https://cdn/qlt.7z"));
  // The md5 is lowered while parsing, so compare it with lower-case digests.
  EXPECT_EQ(m.package_md5, QString("abcdef"));
  EXPECT_EQ(m.package_size, 1048576);
  // The field is JSON written inside a string. Its values are kept as text, so the number 2
  // becomes "2".
  EXPECT_EQ(m.GetUserDefined(), (QMap<QString, QString>{{"a", "x"}, {"b", "2"}}));
  EXPECT_FALSE(m == m);

  struct Case { const char* json; bool hasUpdate; };
  // Only true and the exact text "true" announce an update. "True" and 1 do not, which is stricter
  // than ModelJson::Bool. A missing retcode counts as success, but a retcode of 7 cancels the
  // offer.
  for (const Case& c : {Case{R"({"data":{"has_update":"true","update_type":3}})", true},
                        Case{R"({"data":{"has_update":"True","update_type":3}})", false},
                        Case{R"({"data":{"has_update":1,"update_type":3}})", false},
                        Case{R"({"retcode":7,"data":{"has_update":"true","update_type":3}})", false},
                        Case{R"({"retcode":0,"data":{"has_update":true,"update_type":3}})", true}}) {
    SCOPED_TRACE(c.json);
    const LauncherAppModel p = Parse<LauncherAppModel>(c.json);
    EXPECT_EQ(p.has_update, c.hasUpdate);
    // Without an offer the type is 1, whatever the reply says: the 3 in the refused cases is not
    // taken over.
    EXPECT_EQ(p.update_type, c.hasUpdate ? 3 : 1);
  }
  // A JSON number is rounded to the nearest byte count, 2049.6 to 2050, but a text must be a whole
  // number and "20.5" gives 0.
  EXPECT_EQ(Parse<LauncherAppModel>(R"({"data":{"has_update":true,"package_size":2049.6}})").package_size, 2050);
  EXPECT_EQ(Parse<LauncherAppModel>(R"({"data":{"has_update":true,"package_size":"20.5"}})").package_size, 0);
}

TEST(LauncherAppModel, NoResetAndUserDefinedText) {
  LauncherAppModel m = Parse<LauncherAppModel>(R"({"data":{"has_update":true,"package_name":"a","user_defined":"{\"k\":\"v\"}"}})");
  // A reply without an update changes nothing, so the earlier offer "a" stays in force and the new
  // name "b" is ignored.
  m.InitDataByJson(R"({"data":{"has_update":false,"package_name":"b"}})");
  EXPECT_TRUE(m.has_update);
  EXPECT_EQ(m.package_name, QString("a"));
  m.InitDataByJson("not json");
  EXPECT_EQ(m.package_name, QString("a"));

  // An accepted offer replaces the plain fields, so the missing package name becomes empty. The
  // user-defined values are replaced only if their text can be read, and can therefore date from
  // an earlier offer.
  m.InitDataByJson(R"({"data":{"has_update":true,"user_defined":"not json"}})");
  EXPECT_EQ(m.GetUserDefined().value("k"), QString("v")) << "unreadable text keeps the values";
  EXPECT_TRUE(m.package_name.isEmpty());
  m.InitDataByJson(R"({"data":{"has_update":true,"user_defined":{"k":"obj"}}})");
  EXPECT_EQ(m.GetUserDefined().value("k"), QString("v")) << "an object is not a text";
  // An array is readable JSON, so in contrast to the two cases before it clears the old values.
  m.InitDataByJson(R"({"data":{"has_update":true,"user_defined":"[1]"}})");
  EXPECT_TRUE(m.GetUserDefined().isEmpty());
  m.InitDataByJson(QByteArray(R"({"data":{"has_update":true,"user_defined":"{\"n\":1}\u0000junk"}})"));
  EXPECT_EQ(m.GetUserDefined().value("n"), QString("1")) << "read up to the first NUL";

  // A new model has no earlier values to keep, so an object in place of the text leaves the map
  // empty.
  EXPECT_TRUE(Parse<LauncherAppModel>(R"({"data":{"has_update":true,"user_defined":{"a":"x"}}})").GetUserDefined().isEmpty());
}

TEST(LauncherResModel, BackgroundAndFaq) {
  const LauncherResModel m = Parse<LauncherResModel>(R"({"retcode":0,"data":{"adv":{"background":"https://cdn/bg%201.png?v=2",
      "bg_checksum":"c1"},"links":{"faq":"https://faq"}}})");
  EXPECT_EQ(m.background, QString("https://cdn/bg%201.png?v=2"));
  // The local name is decoded and loses its query: "bg%201.png?v=2" becomes "bg 1.png". The
  // address itself stays encoded.
  EXPECT_EQ(m.GetBackgroundFileName(), QString("bg 1.png"));
  EXPECT_EQ(m.bg_checksum, QString("c1"));
  EXPECT_EQ(m.faq, QString("https://faq"));

  // A checksum without a background is dropped, so the two are filled together or not at all.
  const LauncherResModel noBg = Parse<LauncherResModel>(R"({"retcode":0,"data":{"adv":{"bg_checksum":"c1"}}})");
  EXPECT_TRUE(noBg.background.isEmpty() && noBg.bg_checksum.isEmpty() && noBg.faq.isEmpty());

  LauncherResModel failed = m;
  // A failed reply still records its retcode but clears the content of the previous one.
  failed.InitDataByJson(R"({"retcode":9,"data":{"adv":{"background":"x"}}})");
  EXPECT_EQ(failed.retcode, 9);
  EXPECT_TRUE(failed.background.isEmpty());

  LauncherResModel other = m;
  // Equality covers the content only; a different retcode or game slug does not count as a change.
  other.retcode = 4;
  other.gameSlug = "else";
  EXPECT_TRUE(m == other);
  other.faq = "f";
  EXPECT_FALSE(m == other);
}

TEST(UrlShowModel, ShowFlagAndAgreementVersion) {
  const UrlShowModel hidden = Parse<UrlShowModel>(R"({"retcode":0,"data":{"is_show":"false"}})");
  EXPECT_FALSE(hidden.is_show);
  EXPECT_TRUE(hidden.agreement_version.isEmpty());
  // The number 1 is enough to show the page, unlike the update flag above.
  UrlShowModel shown = Parse<UrlShowModel>(R"({"retcode":0,"data":{"is_show":1,"agreement_version":"3"}})");
  EXPECT_TRUE(shown.is_show);
  EXPECT_EQ(shown.agreement_version, QString("3"));

  // A failure hides the page but keeps agreement version "3", and the "4" of the failed reply is
  // not taken.
  shown.InitDataByJson(R"({"retcode":2,"data":{"is_show":true,"agreement_version":"4"}})");
  EXPECT_FALSE(shown.is_show);
  EXPECT_EQ(shown.retcode, 2);
  EXPECT_EQ(shown.agreement_version, QString("3")) << "not reset by a parse";

  UrlShowModel a = Parse<UrlShowModel>(R"({"retcode":0,"data":{"is_show":true,"agreement_version":"3"}})");
  UrlShowModel b = a;
  b.retcode = 5;
  EXPECT_TRUE(a == b);
  b.agreement_version = "4";
  EXPECT_FALSE(a == b);
}

// A login resource reply shaped like the server's.
const char* const kLogin = R"({"retcode":0,"data":{
  "game":{"latest":{"md5":"g1","url":"https://cdn/x/pkg%201.zip",
            "voice_packs":[{"md5":"v1","path":"https://cdn/v/en.zip","name":"en.zip"}],
            "segments":[{"md5":"s1","url":"https://cdn/s/1.zip"},{"url":"https://cdn/s/nomd5.zip"}]},
          "diffs":[{"md5":"d1","path":"https://p/d.zip","url":"https://u/other.zip"}, "bad"]},
  "pre_download_game":null,
  "plugin":{"plugins":[{"md5":"p1","url":"https://cdn/p/a.zip","name":"alias.zip"}]},
  "sdk":{"md5":"k1","url":"https://cdn/k/sdk.zip"}}})";

// Files are gathered from the nested parts of the reply and looked up by md5 and name together.
// Both must match, and an unknown pair gives an empty address.
TEST(LoginGameDataModel, ResourcesByMd5AndName) {
  const LoginGameDataModel m = Parse<LoginGameDataModel>(kLogin);
  EXPECT_EQ(m.raw, QByteArray(kLogin));
  EXPECT_EQ(m.GetValue("g1", "pkg 1.zip"), QString("https://cdn/x/pkg%201.zip"));
  EXPECT_EQ(m.GetValue("v1", "en.zip"), QString("https://cdn/v/en.zip"));
  EXPECT_EQ(m.GetValue("s1", "1.zip"), QString("https://cdn/s/1.zip"));
  // "path" wins over "url", so the name is d.zip and not other.zip.
  EXPECT_EQ(m.GetValue("d1", "d.zip"), QString("https://p/d.zip"));
  // A given "name" wins over the one in the address, so this file is not found as a.zip.
  EXPECT_EQ(m.GetValue("p1", "alias.zip"), QString("https://cdn/p/a.zip"));
  EXPECT_EQ(m.GetValue("k1", "sdk.zip"), QString("https://cdn/k/sdk.zip"));
  EXPECT_TRUE(m.GetValue("g1", "other.zip").isEmpty());
  EXPECT_TRUE(m.GetValue("zz", "pkg 1.zip").isEmpty());
  // The six are g1, v1, s1, d1, p1 and k1. The text "bad" among the diffs and the null
  // pre-download add nothing.
  EXPECT_EQ(m.resources.size(), 6) << "a file without md5 is not stored";

  const LoginGameDataModel failed = Parse<LoginGameDataModel>(R"({"retcode":1,"data":{"sdk":{"md5":"k","url":"u/a"}}})");
  // The raw bytes are kept even if the retcode reports a failure; only text that is not JSON
  // leaves them empty.
  EXPECT_FALSE(failed.raw.isEmpty());
  EXPECT_TRUE(failed.resources.isEmpty());
  EXPECT_TRUE(Parse<LoginGameDataModel>("not json").raw.isEmpty());
}

// Both texts hold the same data with the keys in another order. They count as different because
// the bytes are compared.
TEST(LoginGameDataModel, RawBytesDecideEquality) {
  const QByteArray a = R"({"retcode":0,"data":{"sdk":{"md5":"k","url":"u/a.zip"}}})";
  const QByteArray b = R"({"data":{"sdk":{"url":"u/a.zip","md5":"k"}},"retcode":0})";
  EXPECT_TRUE(Parse<LoginGameDataModel>(a) == Parse<LoginGameDataModel>(a));
  EXPECT_FALSE(Parse<LoginGameDataModel>(a) == Parse<LoginGameDataModel>(b));
}

TEST(LoginGameDataModel, DumpsItsResourcesAtDebug) {
  nr::test::TempEnv env;
  // The log must be open before the parse, since the dump is written during it; closing it below
  // hands back the lines.
  nr::test::LogLines log(env.makeDir("logs"));
  Parse<LoginGameDataModel>(R"({"retcode":0,"data":{"game":{"latest":{"md5":"m2","url":"https://c/b.zip",
      "segments":[{"md5":"m1","url":"https://c/a.zip"},{"md5":"m2","url":"https://c/c.zip"}]}}}})");
  const std::string tag = "[LoginGameDataModel::InitDataByJson]";
  std::vector<std::string> ours;
  for (std::string line : log.close()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines of other origin are skipped, and what stands before the tag is cut off so that the
    // comparison does not depend on it.
    const size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    EXPECT_NE(line.find("[debug]"), std::string::npos) << line;
    ours.push_back(line.substr(at + tag.size()));
  }
  // The dump is sorted by md5 and then by name: m1 comes first though the reply names m2 first.
  // The two files sharing m2 are listed under one md5 line.
  EXPECT_EQ(ours, (std::vector<std::string>{" print logindatamodel", " md5: m1", " url: https://c/a.zip, name: a.zip",
                                            " md5: m2", " url: https://c/b.zip, name: b.zip",
                                            " url: https://c/c.zip, name: c.zip"}));
}

}  // namespace
