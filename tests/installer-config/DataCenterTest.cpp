// The installer's data center over an installer file of its own.
#include "DataCenter.h"
#include "InstallerFixture.h"
#include "InstallerRegistry.h"
#include "RegistrySettings.h"

#include <gtest/gtest.h>

#include <QTranslator>

using installer_test::Appended;

namespace {

class DataCenterTest : public nr::test::TempEnvTest {
 protected:
  // Only the JSON varies; the other fields are the fixture's defaults, which the first test
  // checks. Each call within a test writes the same setup.exe again, replacing the file of a data
  // center made earlier.
  std::unique_ptr<DataCenter> make(const QByteArray& json) {
    Appended a;
    a.json = json;
    return std::make_unique<DataCenter>(QString::fromStdString(installer_test::writeInstaller(env, "setup.exe", a)));
  }
};

TEST_F(DataCenterTest, ReadsTheInstallerItCameFrom) {
  auto dc = make(R"({"ProductName":"QLT","SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})");
  EXPECT_TRUE(dc->HasConfig());
  EXPECT_EQ(dc->needSpace, 4096);
  EXPECT_EQ(dc->archiveSize, 32);
  EXPECT_EQ(dc->compressDatapos, 1008);
  EXPECT_TRUE(dc->createDesktopShortcut);
  EXPECT_FALSE(dc->autoRun);

  // A file without a trailer still gives a working data center: no configuration, no archive
  // position, and names from the built-in defaults.
  DataCenter none(QString::fromStdString(env.writeFile("plain.exe", "no data")));
  EXPECT_FALSE(none.HasConfig());
  EXPECT_EQ(none.compressDatapos, 0);
  QTranslator t;
  // The request for en-us succeeds but ends in zh-cn, as the default record supports nothing else.
  EXPECT_TRUE(none.GetLanguageOperator()->InitTranslator(&t, "en-us"));  // only zh-cn is supported
  EXPECT_EQ(none.GetCurLanguage(), "zh-cn");
  EXPECT_EQ(none.GetProductName(), "Quaylight");
}

TEST_F(DataCenterTest, LanguageTableInItsOwnOrder) {
  // The result follows the order of the built-in table, not that of the configuration, and the
  // unknown code xx-yy is dropped without an error.
  auto dc = make(R"({"SupportLanguage":["ja-jp","en-us","xx-yy"]})");
  auto langs = dc->GetSupportLanguages();
  ASSERT_EQ(langs.size(), 2);
  EXPECT_EQ(langs[0].code, "en-us");
  EXPECT_EQ(langs[1].code, "ja-jp");
  EXPECT_EQ(langs[1].name, QString::fromUtf8("日本語"));

  auto all = make(R"({"SupportLanguage":["zh-cn","zh-tw","en-us","ko-kr","ja-jp","es-es","fr-fr","ru-ru","th-th",
                     "vi-vn","de-de","id-id","pt-pt","it-it","tr-tr"]})");
  QStringList names;
  for (const auto& e : all->GetSupportLanguages()) names << e.name;
  EXPECT_EQ(names.join("|"), QString::fromUtf8("简体中文|繁體中文|English|한국어|日本語|Español|Français|Pусский|"
                                               "ภาษาไทย|Tiếng Việt|Deutsch|Indonesia|Português|Italiano|Türkçe"));
  // The lookup by name compares exact characters. The table's entry starts with U+0050, so the
  // same word with the Cyrillic U+0420 finds nothing, and neither does "english" in lower case.
  // Correcting the spelling in one place would break the lookup from the other.
  EXPECT_EQ(names[7].at(0), QChar(0x50));  // a Latin P
  EXPECT_EQ(all->GetLanguageCodeByName(QString::fromUtf8("Pусский")), "ru-ru");
  EXPECT_EQ(all->GetLanguageCodeByName(QString::fromUtf8("\u0420усский")), "");  // Cyrillic first letter
  EXPECT_EQ(all->GetLanguageCodeByName("english"), "");
  EXPECT_EQ(all->GetLanguageCodeByName(QString::fromUtf8("Tiếng Việt")), "vi-vn");
}

TEST_F(DataCenterTest, NamesAndAddressesFollowRegionTypeAndLanguage) {
  // The region counts only as exactly "cn"; "CN" gives the other names. The product takes the
  // I18nName of the current language only when PackageType is true and that name is not empty, and
  // otherwise equals the launcher's name. A given StartMenuDir is used for the start menu.
  struct Case {
    const char* json;
    const char* launcher;
    const char* product;
    const char* startMenu;
  } cases[] = {
      {R"({"Region":"cn","SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})", "Corvalo启动器", "Corvalo启动器",
       "Corvalo启动器"},
      {R"({"Region":"CN","SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})", "Quaylight", "Quaylight", "Quaylight"},
      {R"({"Region":"global","PackageType":true,"I18nName":{"en-us":"Morrow Game"},"StartMenuDir":"Nerith",
          "SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})",
       "Quaylight", "Morrow Game", "Nerith"},
      {R"({"PackageType":false,"I18nName":{"en-us":"Morrow Game"},"SupportLanguage":["en-us"],
          "DefaultLanguage":"en-us"})",
       "Quaylight", "Quaylight", "Quaylight"},
      {R"({"PackageType":true,"I18nName":{"en-us":""},"SupportLanguage":["en-us"],"DefaultLanguage":"en-us"})",
       "Quaylight", "Quaylight", "Quaylight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto dc = make(c.json);
    QTranslator t;
    // The language is chosen first, since the product name is looked up under the current
    // language.
    dc->GetLanguageOperator()->InitTranslator(&t, "en-us");
    EXPECT_EQ(dc->GetLauncherName(), QString::fromUtf8(c.launcher));
    EXPECT_EQ(dc->GetProductName(), QString::fromUtf8(c.product));
    EXPECT_EQ(dc->GetStartMenuDir(), QString::fromUtf8(c.startMenu));
  }
  // Each {lang} is replaced wherever it stands, {LANG} is not, and an address without it stays as
  // it is.
  auto dc = make(R"({"ProtocolUrl":"https://x/{lang}/a?l={lang}","PrivacyProtocolUrl":"https://x/p",
                     "ChildPrivacyProtocolUrl":"https://x/{LANG}/{lang}","SupportLanguage":["ja-jp"],
                     "DefaultLanguage":"ja-jp"})");
  QTranslator t;
  // With no language asked for, the configuration's ja-jp is used.
  dc->GetLanguageOperator()->InitTranslator(&t, "");
  EXPECT_EQ(dc->GetProtocolUrl(), "https://x/ja-jp/a?l=ja-jp");
  EXPECT_EQ(dc->GetPrivacyProtocolUrl(), "https://x/p");
  EXPECT_EQ(dc->GetChildPrivacyProtocolUrl(), "https://x/{LANG}/ja-jp");
}

TEST_F(DataCenterTest, SourceAndUtagFromTheExecutablePath) {
  const QByteArray json = R"({"ProductName":"QLT","CompanyName":"Nerith","EnvValue":"production","Channel":"1",
                              "SubChannel":"0","PrimaryGame":"morrow_global_x"})";
  // The tag is what follows "_ua_" in the whole path, without the .exe, so folder names after it
  // are included. The part of a stored utag before its first underscore is replaced by the new tag
  // wherever it occurs: "ab_xab" becomes "M7_xM7". A stored value without an underscore is
  // dropped, leaving "M7_". Without a tag, or with "_UA_", the source is the official one.
  struct Case {
    const char* path;
    const char* stored;  // nullptr: no stored utag
    const char* source;
    const char* utag;
  } cases[] = {
      {"/dl/QLT_setup_ua_M7.exe", nullptr, "deeplink_morrow", "M7_"},
      {"/dl/QLT_setup_ua_M7.exe", "P_Q", "deeplink_morrow", "M7_Q"},
      {"/dl/QLT_setup_ua_M7.exe", "_Q", "deeplink_morrow", "M7_Q"},
      {"/dl/QLT_setup_ua_M7.exe", "PQ", "deeplink_morrow", "M7_"},
      {"/dl/QLT_setup_ua_M7.exe", "ab_xab", "deeplink_morrow", "M7_xM7"},
      {"/dl/x_ua_F1/sub/setup.exe", nullptr, "deeplink_morrow", "F1/sub/setup_"},
      {"/dl/QLT_setup_ua_.exe", nullptr, "morrow_official", ""},
      {"/dl/QLT_setup.exe", "P_Q", "morrow_official", ""},
      {"/dl/QLT_setup_UA_M7.exe", nullptr, "morrow_official", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.stored ? c.stored : "-"));
    auto dc = make(json);
    // The key path depends on the configuration, so it is taken from the data center just made.
    RegistrySettings key(InstallerRegistry::LauncherRegistryPath(dc->config));
    // The stored value outlives a round of the loop, so rows without one must remove what the row
    // before them wrote.
    if (c.stored)
      key.setValue("utag", QString(c.stored));
    else
      key.remove("utag");
    // The stored utag must be in place before this call, which combines it with the tag from the
    // path.
    dc->InitSourceAndUtag(c.path);
    EXPECT_EQ(dc->source, c.source);
    EXPECT_EQ(dc->utag, c.utag);
  }
  // An update source set before stays; no game gives "_official".
  auto dc = make(R"({"PrimaryGame":""})");
  dc->InitSourceAndUtag("/dl/setup.exe");
  EXPECT_EQ(dc->source, "_official");
  auto update = make(json);
  update->source = "update";
  update->InitSourceAndUtag("/dl/setup.exe");
  EXPECT_EQ(update->source, "update");
}

}  // namespace
