// The interface language: the choice, the catalogues and the fonts.
#include "InstallerFixture.h"
#include "LanguageOperator.h"

#include "nrplatform/UiLanguage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFontInfo>
#include <QTranslator>

#include <cstdlib>

using installer_test::LogCapture;

namespace {

// The system language comes from these environment variables. They are cleared before each test,
// so that the locale of the machine running it cannot decide the result, and put back afterwards.
class LanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* old = std::getenv(v);
      // The text is copied, since the pointer from getenv may not outlive the unsetenv that
      // follows. An unset variable is kept as nullopt, apart from an empty one, so that TearDown
      // unsets it again instead of setting it to "".
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LanguageTest, LocalesBecomeWindowsLanguageIds) {
  // Encoding and @modifier do not matter: de_DE.UTF-8@euro gives 0x0407. A bare "zh" counts as
  // zh_CN; C, POSIX and the empty text give US English; an unknown locale gives 0x1000, which has
  // no catalogue in the next test.
  const std::pair<const char*, uint16_t> table[] = {
      {"zh_TW.UTF-8", 0x0404}, {"zh_HK", 0x0C04}, {"zh_CN.UTF-8", 0x0804}, {"zh", 0x0804},
      {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809}, {"pt_PT", 0x0816},        {"pt_BR", 0x0416},
      {"de_DE.UTF-8@euro", 0x0407}, {"ja_JP", 0x0411}, {"C", 0x0409},        {"POSIX", 0x0409},
      {"", 0x0409},            {"xx_YY", 0x1000},
  };
  for (const auto& [locale, id] : table) EXPECT_EQ(nr::platform::languageIdOfLocale(locale), id) << locale;
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // Each step adds a stronger variable and leaves the weaker ones set: LC_MESSAGES must win over
  // LANG, and LC_ALL over both.
  EXPECT_EQ(nr::platform::userDefaultUILanguage(), 0x040C);
  ::setenv("LC_MESSAGES", "ko_KR.UTF-8", 1);
  EXPECT_EQ(nr::platform::userDefaultUILanguage(), 0x0412);
  ::setenv("LC_ALL", "it_IT", 1);
  EXPECT_EQ(nr::platform::userDefaultUILanguage(), 0x0410);
}

TEST_F(LanguageTest, LanguageIdsBecomeCatalogueCodes) {
  // Several ids can share a catalogue: 0x0C04 (Hong Kong) gets zh-cn, not zh-tw, and both
  // Portuguese ids get pt-pt. An id without a catalogue gives an empty code.
  const std::pair<quint16, const char*> table[] = {
      {0x0404, "zh-tw"}, {0x0C04, "zh-cn"}, {0x0804, "zh-cn"}, {0x0409, "en-us"}, {0x0816, "pt-pt"},
      {0x0416, "pt-pt"}, {0x0407, "de-de"}, {0x0C0A, "es-es"}, {0x040C, "fr-fr"}, {0x0410, "it-it"},
      {0x0411, "ja-jp"}, {0x0412, "ko-kr"}, {0x0419, "ru-ru"}, {0x041E, "th-th"}, {0x041F, "tr-tr"},
      {0x0421, "id-id"}, {0x042A, "vi-vn"}, {0x0413, ""},      {0x1000, ""},
  };
  for (const auto& [id, code] : table) EXPECT_EQ(LanguageOperator::CodeOfLanguageId(id), code) << std::hex << id;
  EXPECT_EQ(LanguageOperator::GetQmFileName("zh-cn"), "zh-cn.qm");
}

TEST_F(LanguageTest, ChoosesRequestedThenSystemThenDefault) {
  LanguageOperator op;
  op.SetDefaultLang("zh-cn");
  op.SetSupportLanges({"zh-cn", "de-de"});
  // No language is current until InitTranslator has chosen one; the two setters alone do not
  // choose.
  EXPECT_EQ(op.GetCurLanguage(), "");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  QTranslator de;
  // An empty request leaves the choice to the system language, de-de from LANG, which is in the
  // supported list.
  EXPECT_TRUE(op.InitTranslator(&de, ""));
  EXPECT_EQ(op.GetCurLanguage(), "de-de");
  // Its catalogue holds no message: the English texts, not the keys.
  EXPECT_EQ(de.translate("MainWindow", "title_tip"), "Notice");

  op.SetSupportLanges({"zh-cn"});
  QTranslator zh;
  // The requested en-us is not supported, and neither is de-de, which LANG still names, so the
  // default is taken.
  EXPECT_TRUE(op.InitTranslator(&zh, "en-us"));
  EXPECT_EQ(op.GetCurLanguage(), "zh-cn");
  EXPECT_EQ(zh.translate("MainWindow", "title_tip"), QString::fromUtf8("提示"));
  EXPECT_EQ(zh.translate("InstallOverPage", "label_install_finished"), QString::fromUtf8("安装完成，欢迎使用%1"));
  EXPECT_EQ(zh.translate("MainWindow", "title_installer_program_%1"), QString::fromUtf8("%1 安装程序"));
  EXPECT_EQ(zh.translate("InstallPage", "label_connect_mark"), QString::fromUtf8("、"));
  EXPECT_EQ(zh.translate("InstallPage", "label_unit_gb"), "GB");
  EXPECT_EQ(zh.translate("DlgMessageBox", "title_tip"), QString::fromUtf8("提示"));
  // An empty result is how a QTranslator reports an unknown key; QCoreApplication::translate then
  // falls back to the key itself.
  EXPECT_EQ(zh.translate("InstallPage", "no_such_key"), "");

  // English words for the keys, with the placeholders of the Chinese texts.
  op.SetSupportLanges({"zh-cn", "en-us"});
  QTranslator en;
  EXPECT_TRUE(op.InitTranslator(&en, "en-us"));
  EXPECT_EQ(en.translate("MainWindow", "shortcut_uninstall"), "Uninstall %1");
  EXPECT_EQ(en.translate("MainWindow", "title_installer_program_%1"), "%1 Setup");
  EXPECT_EQ(en.translate("InstallOverPage", "label_install_finished"), "Installed. Welcome to %1");
  EXPECT_EQ(en.translate("InstallPage", "button_quick_install"), "Install");
  // The space at the end is part of the text.
  EXPECT_EQ(en.translate("CustomInstallBox", "label_need_space"), "Required: ");
  EXPECT_EQ(en.translate("InstallerAppManager", "message_installer_is_running"), "The installer is already running.");

  // Every supported code has a catalogue, or the English one.
  const QStringList codes = {"de-de", "en-us", "es-es", "fr-fr", "id-id", "it-it", "ja-jp", "ko-kr",
                             "pt-pt", "ru-ru", "th-th", "tr-tr", "vi-vn", "zh-cn", "zh-tw"};
  op.SetSupportLanges(codes);
  for (const QString& code : codes) {
    // A new translator for each code, so that messages loaded for an earlier one cannot make a
    // later check pass.
    QTranslator t;
    EXPECT_TRUE(op.InitTranslator(&t, code)) << code.toStdString();
    EXPECT_FALSE(t.isEmpty()) << code.toStdString();
    EXPECT_EQ(t.translate("MainWindow", "title_tip"), code == "zh-cn" ? QString::fromUtf8("提示") : QString("Notice"));
  }

  // Must exist before InitTranslator runs, since it holds only what is logged during its lifetime.
  LogCapture log;
  // With an empty list neither the requested zh-cn nor the system's de-de is accepted. That leaves
  // the default xx-xx, which has no catalogue file.
  op.SetSupportLanges({});
  op.SetDefaultLang("xx-xx");
  QTranslator none;
  EXPECT_TRUE(op.InitTranslator(&none, "zh-cn"));  // the English texts
  EXPECT_EQ(none.translate("MainWindow", "title_tip"), "Notice");
  // The chosen code stays current even though the texts shown are the English ones.
  EXPECT_EQ(op.GetCurLanguage(), "xx-xx");
  // Two spaces and quotes around the path: the form a Qt debug stream gives to a text ending in a
  // space followed by a QString.
  EXPECT_TRUE(log.contains("warning: LanguageOperator load .qm file failed, path:  \"" +
                           QCoreApplication::applicationDirPath() + "/languages/xx-xx.qm\""))
      << log.lines().join("\n").toStdString();
  EXPECT_TRUE(log.contains("debug: current language:  \"xx-xx\""));
}

TEST_F(LanguageTest, FontsByLanguageWithAFallback) {
  LanguageOperator op;
  op.SetDefaultLang("vi-vn");
  op.SetSupportLanges({"vi-vn"});
  QTranslator t;
  op.InitTranslator(&t, "vi-vn");
  QFont wanted("Segoe UI");
  wanted.setPixelSize(14);
  // Takes no language argument: it goes by the one InitTranslator chose, so that call has to come
  // first.
  const QFont font = op.GetLanguageFont();
  // Whether Segoe UI is installed depends on the machine, so the test asks Qt the same question
  // and accepts the matching outcome.
  if (QFontInfo(wanted).exactMatch()) {
    EXPECT_EQ(font.family(), "Segoe UI");
    EXPECT_EQ(font.pixelSize(), 14);
  } else {
    EXPECT_EQ(font.family(), "Microsoft YaHei");
    // Qt returns -1 when the size was not set in pixels, so the fallback font does not carry the
    // 14.
    EXPECT_EQ(font.pixelSize(), -1);
  }
}

}  // namespace
