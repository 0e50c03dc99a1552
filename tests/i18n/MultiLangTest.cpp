/*
 * Checks the compiled-in language files against fixed lists of codes and keys, then how MultiLang
 * chooses and serves one of them. As the tests show, initialize tries the requested code, then the
 * system's preferred languages, then the caller's fallback; translateText answers from the table
 * loaded that way and gives back the key where it has no text. switchLanguageResource replaces the
 * table only if the new one loads. Tests run on the compiled-in files or on a temporary folder
 * with a chosen few, and those that check messages open the log before the call.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>

#include <set>
#include <string>

#include "Common/Json.h"
#include "Common/MultiLang.h"
#include "Common/Singleton.h"
#include "LogLines.h"
#include "nrtest/TempEnv.h"

using Nerith::Common::json;
using Nerith::Common::MultiLang;
using Nerith::Common::StackSingleton;
using Nerith::Common::Json::Safe;

namespace {

// The ":/" prefix makes QDir and QFile read the resources built into the program, not the disk.
const char* const kResources = ":/i18n/lang";

// File names without ".json", in lower case. The first test compares them with the folder in both
// directions, so a new language file needs its code here.
const std::set<std::string> kLanguages = {"de-de", "en-us", "es-es", "fr-fr", "id-id", "it-it", "ja-jp", "ko-kr",
                                          "pt-pt", "ru-ru", "th-th", "tr-tr", "vi-vn", "zh-cn", "zh-tw"};

// The full key set of every language file. Adding or dropping a text means changing this list, the
// count in the first test and all the files together. Keys match letter by letter, so a spelling
// such as "floder" has to stay the same here and in the files.
const std::set<std::string> kKeys = {
    "button_cancel", "button_change", "button_child_privacy_protocol", "button_close", "button_close_update",
    "button_confirm", "button_confirm_and_continue", "button_confirm_remove", "button_continue_install",
    "button_continue_update", "button_custom_install", "button_min", "button_ok", "button_open_launcher",
    "button_privacy_protocol", "button_quick_install", "button_redo", "button_run_program_now",
    "button_software_license_agreement", "button_uninstall", "button_uninstall_finished",
    "checkbox_remove_game_res", "checkbox_remove_user_data", "fe_resource_error", "label_acknowledge",
    "label_auto_run", "label_choose_path", "label_connect", "label_connect_mark", "label_file_unziping",
    "label_floder_not_enough_space", "label_free_space", "label_game_name_jxq", "label_game_name_mrvlt",
    "label_game_name_tz7m", "label_game_name_wd6", "label_install_finished", "label_installing",
    "label_license_knowledge", "label_need_space", "label_old_launcher_is_running", "label_percent_sign",
    "label_remove_game_res", "label_remove_user_data", "label_resource_downloading", "label_select_install_path",
    "label_short_open", "label_speed_second", "label_task_bar", "label_uninstall", "label_uninstall_confirm",
    "label_uninstall_title", "label_uninstalling", "label_unit_b", "label_unit_gb", "label_unit_kb",
    "label_unit_mb", "launcher_name", "launcher_name_cn", "launcher_name_os", "message_click_button_open_launcher",
    "message_client_is_running_continue_install_will_close_client",
    "message_client_is_running_continue_uninstall_will_close_client",
    "message_error_network_reply_please_check_network", "message_floder_not_enough_space",
    "message_game_exe_is_running_continue_uninstall_will_close", "message_install_path_invalid",
    "message_installed_new_version_whether_to_install_old_version",
    "message_installed_same_version_whether_continue_to_install", "message_installer_is_running",
    "message_installer_unzip_error_rechange_path_or_redownload", "message_installer_unzip_error_retry",
    "message_installer_unzip_space_not_enough", "message_main_process_parameter_abnormal",
    "message_not_use_installed_path", "message_not_use_installed_path_cn", "message_not_use_installed_path_os",
    "message_old_launcher_is_running", "message_read_and_check_software_license_agreement",
    "message_remove_game_res", "message_temp_dir_not_enough_space", "message_uninstall_check_game_multiples_tip",
    "message_uninstall_confirm", "message_uninstall_confirm_tip", "message_uninstall_finished_tip",
    "message_uninstaller_is_running", "message_uninstalling_tip", "message_update_address_abnormal",
    "message_update_unzip_error_clean_and_retry", "message_update_unzip_error_rechange_path_or_redownload",
    "message_update_unzip_error_retry", "message_update_unzip_space_not_enough", "message_updating_do_not_close",
    "message_update_needs_administrator", "message_update_not_administrators",
    "message_whether_to_exit_installer", "privacy_cancel", "product_name_cn", "product_name_global",
    "radiobutton_remove_game_res", "shortcut_uninstall", "title_download_error", "title_installer_program_%1",
    "title_privacy", "title_tip", "title_uninstall_confirm_tip", "title_uninstall_finished_tip",
    "title_uninstaller_program_%1", "title_uninstalling_tip", "title_unzip_error", "title_update_success",
    "tray_action_exit", "tray_action_open"};

// The keys whose text holds %1, in every language. Two of them also have %1 in the key itself,
// where it is part of the name and is not filled in.
const std::set<std::string> kPlaceholderKeys = {"message_installed_new_version_whether_to_install_old_version",
                                                "message_installed_same_version_whether_continue_to_install",
                                                "message_uninstall_confirm",
                                                "shortcut_uninstall",
                                                "title_installer_program_%1",
                                                "title_uninstaller_program_%1"};

// Gives the raw bytes, or an empty string if the file cannot be opened. folderWith would then
// write an empty file, so a mistyped code there shows up only as a language that does not load.
std::string resource(const std::string& name) {
  QFile file(QString::fromStdString(std::string(kResources) + "/" + name));
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// The tests run with LANGUAGE=de_DE: the system's first preferred language.
class MultiLangTest : public nr::test::TempEnvTest {
 protected:
  // Several tests expect de-de to be chosen as the system's language; under another locale they
  // would fail for no fault of MultiLang, so the run stops here. The check for an empty list comes
  // first because first() needs an element.
  void SetUp() override {
    ASSERT_FALSE(QLocale::system().uiLanguages().isEmpty());
    ASSERT_EQ(QLocale::system().uiLanguages().first(), "de-DE");
  }

  // A folder with copies of some compiled-in files and extra files.
  std::string folderWith(std::initializer_list<std::string> languages,
                         std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
    // The folder is made even if both lists are empty. Names given to env are relative to its
    // root, hence the "lang/" in front of each file, while the full path is returned for
    // initialize.
    const std::string dir = env.makeDir("lang");
    for (const auto& lang : languages) env.writeFile("lang/" + lang + ".json", resource(lang + ".json"));
    for (const auto& [name, content] : extra) env.writeFile("lang/" + name, content);
    return dir;
  }
};

TEST_F(MultiLangTest, EveryLanguageFileHoldsTheSameKeysAsText) {
  std::set<std::string> names;
  // Every file in the folder counts, so a stray one fails the comparison just as a missing one
  // does.
  for (const QString& n : QDir(kResources).entryList(QDir::Files)) names.insert(n.toStdString());
  std::set<std::string> expected;
  for (const auto& lang : kLanguages) expected.insert(lang + ".json");
  ASSERT_EQ(names, expected);
  // A set drops duplicates silently; the fixed count shows a key that was listed twice in place of
  // another.
  ASSERT_EQ(kKeys.size(), 113u);

  for (const auto& lang : kLanguages) {
    SCOPED_TRACE(lang);
    const std::string text = resource(lang + ".json");
    // Byte order mark and line ends are checked on the raw text, since they are gone once it is
    // parsed: no UTF-8 mark in front, CRLF and an indent of two spaces after the opening brace.
    EXPECT_NE(text.substr(0, 3), "\xef\xbb\xbf");
    EXPECT_NE(text.find("{\r\n  \""), std::string::npos);
    const json table = Safe::sparse(text);
    // Malformed text comes back from sparse as null, so this also catches a file that does not
    // parse.
    ASSERT_TRUE(table.is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : table.items()) {
      keys.insert(key);
      ASSERT_TRUE(value.is_string()) << key;
      const auto s = value.get<std::string>();
      EXPECT_FALSE(s.empty()) << key;
      // Both sides are true or false and must agree: a text with %1 that is not listed fails, and
      // so does a listed one that has lost it.
      EXPECT_EQ(s.find("%1") != std::string::npos, kPlaceholderKeys.count(key) == 1) << key;
    }
    EXPECT_EQ(keys, kKeys);
    // The two product names are the same in every language and are not translated. The second is
    // written as UTF-8 bytes, three for each of its last three characters.
    EXPECT_EQ(table["product_name_global"], "Quaylight");
    EXPECT_EQ(table["product_name_cn"], "Corvalo\xe5\x90\xaf\xe5\x8a\xa8\xe5\x99\xa8");
    // Qt takes a single & in a button text as the mark of a shortcut key; doubled, it shows one &.
    EXPECT_NE(table["button_run_program_now"].get<std::string>().find("&&"), std::string::npos);
  }
}

TEST_F(MultiLangTest, EnglishTextsOfTheSystemsOwnKeys) {
  MultiLang lang;
  // Asserted, because without the English table every lookup below would return its key and fail.
  ASSERT_EQ(lang.initialize("en-us", kResources, "en-us"), "en-us");
  // Compared byte for byte, line feeds included. translateText hands texts out as stored: %1 is
  // not filled in and && stays doubled, which is left to the caller.
  const std::pair<const char*, const char*> texts[] = {
      {"button_cancel", "Cancel"},
      {"button_ok", "OK"},
      {"label_old_launcher_is_running", "Old launcher still running"},
      {"message_old_launcher_is_running",
       "It has been detected that the following old version of the launcher is currently running. Please click "
       "the \"OK\" button to exit the new launcher and manually close the old launcher before attempting to run "
       "the new one again."},
      {"title_tip", "Note"},
      {"button_close", "Close"},
      {"button_close_update", "Exit"},
      {"button_continue_update", "Continue Update"},
      {"button_redo", "Retry"},
      {"label_file_unziping", "Unzipping files"},
      {"label_percent_sign", "%"},
      {"label_resource_downloading", "Downloading resources"},
      {"label_speed_second", "/S"},
      {"label_unit_kb", "KB"},
      {"label_unit_mb", "MB"},
      {"message_error_network_reply_please_check_network",
       "File download error. Check your network settings and try again."},
      {"message_update_address_abnormal", "Download error. Please uninstall the launcher and reinstall it."},
      {"message_update_unzip_error_clean_and_retry", "Please clear some storage space and try again."},
      {"message_update_unzip_error_rechange_path_or_redownload",
       "It is recommended that you change the installation path or go to the official game website to try "
       "downloading\nand installing again."},
      {"message_update_unzip_error_retry",
       "Select \"Retry\" to try again. If the error persists, please go to the official game website to try "
       "downloading and installing\nagain."},
      {"message_update_unzip_space_not_enough", "Insufficient disk space."},
      {"message_updating_do_not_close",
       "Launcher is being updated. Closing now will interrupt the launcher update. Close anyway?"},
      {"product_name_cn", "Corvalo\xe5\x90\xaf\xe5\x8a\xa8\xe5\x99\xa8"},
      {"product_name_global", "Quaylight"},
      {"title_download_error", "Download failed"},
      {"title_unzip_error", "Failed to unzip"},
      {"title_installer_program_%1", "%1 Install Program"},
      {"button_run_program_now", "Finish && Launch"},
  };
  for (const auto& [key, text] : texts) EXPECT_EQ(lang.translateText(key), text) << key;
}

TEST_F(MultiLangTest, RequestedLanguageKeepsTheCallersSpelling) {
  nr::test::LogLines log(env.path("logs"));
  MultiLang lang;
  // The file is found whatever the case of the code, but the code returned and kept is the one
  // passed in, so callers should not compare it with a file name as it stands.
  EXPECT_EQ(lang.initialize("EN-US", kResources, "zh-cn"), "EN-US");
  EXPECT_EQ(lang.currentLanguage(), "EN-US");
  EXPECT_EQ(lang.translateText("button_ok"), "OK");
  // Searches for the class name at any level: a language found at the first try logs nothing.
  EXPECT_TRUE(log.closeAndFind({"Nerith::Common::MultiLang::"}).empty());
}

TEST_F(MultiLangTest, UnsupportedLanguageFallsToTheSystemsPreferredOne) {
  nr::test::LogLines log(env.path("logs"));
  MultiLang lang;
  // The preferred language wins over the fallback, en-us. The system calls it de-DE, yet the
  // result is de-de, the file's spelling.
  EXPECT_EQ(lang.initialize("xx-yy", kResources, "en-us"), "de-de");
  EXPECT_EQ(lang.translateText("button_cancel"), "Abbrechen");
  auto lines = log.closeAndFind({"[info]", "[Nerith::Common::MultiLang::initLanguageResource]"});
  ASSERT_EQ(lines.size(), 1u);
  // The log ends its lines with CRLF and getline removes only the line feed, so the \r here proves
  // that the message ends right after the code.
  EXPECT_NE(lines[0].find("]language resource not supported: xx-yy\r"), std::string::npos) << lines[0];
}

TEST_F(MultiLangTest, FallbackWhenNoPreferredLanguageHasAFile) {
  // With no German file the search goes on to the fallback. The French file is there but matches
  // neither the request, the system nor the fallback, so it is not taken.
  const std::string dir = folderWith({"en-us", "fr-fr"});
  nr::test::LogLines log(env.path("logs"));
  MultiLang lang;
  EXPECT_EQ(lang.initialize("xx-yy", dir, "en-us"), "en-us");
  EXPECT_EQ(lang.translateText("title_tip"), "Note");
  auto lines = log.closeAndFind({"[info]", "[Nerith::Common::MultiLang::initLanguageResource]"});
  // Two lines in a fixed order, first the refused request and then the fallback. Both name the
  // requested code, not the language that is loaded in the end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("]language resource not supported: xx-yy\r"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("]fall back to built-in language: xx-yy\r"), std::string::npos) << lines[1];
}

TEST_F(MultiLangTest, MissingFallbackLeavesItsCodeAndNoTable) {
  nr::test::LogLines log(env.path("logs"));
  MultiLang lang;
  // The returned code alone does not tell a caller that loading worked: the fallback's code comes
  // back, in its own spelling, although no file exists for it. What shows the failure is the error
  // line and the keys in place of texts.
  EXPECT_EQ(lang.initialize("xx-yy", folderWith({"fr-fr"}), "QQ-qq"), "QQ-qq");
  EXPECT_EQ(lang.translateText("button_ok"), "button_ok");
  EXPECT_EQ(log.closeAndFind({"[error]", "[Nerith::Common::MultiLang::getLanguageResource]failed to read language "
                                         "resource data"})
                .size(),
            1u);
}

TEST_F(MultiLangTest, FileThatIsNotAnObjectIsPassedOverQuietly) {
  // Valid JSON, but an array, so it cannot serve as a table of texts.
  const std::string dir = folderWith({"de-de"}, {{"aa-bb.json", "[\"button_ok\"]"}});
  nr::test::LogLines log(env.path("logs"));
  MultiLang lang;
  EXPECT_EQ(lang.initialize("aa-bb", dir, "en-us"), "de-de");
  // The file exists, so the code counts as supported and the message for an unknown one must not
  // appear, even though the next choice is used.
  EXPECT_TRUE(log.closeAndFind({"language resource not supported"}).empty());
}

// Only files the folder lists are read: a code is never a path of its own.
TEST_F(MultiLangTest, CodesWithoutAFileNeverReachOtherFiles) {
  const std::string dir = folderWith({"en-us"});
  // Both files would be found if a code were simply joined to the folder: "../outside" leads to
  // lang/../outside.json, "sub/fr-fr" to the file one level down. The text "leaked" would then
  // show up in place of the key.
  env.writeFile("outside.json", R"({"button_ok":"leaked"})");
  env.writeFile("lang/sub/fr-fr.json", R"({"button_ok":"leaked"})");
  for (const std::string code : {"../outside", "sub/fr-fr", "./../outside"}) {
    SCOPED_TRACE(code);
    MultiLang fallback;
    // The code is request and fallback at once, so both ways of loading have to refuse it.
    EXPECT_EQ(fallback.initialize(code, dir, code), code);
    EXPECT_EQ(fallback.translateText("button_ok"), "button_ok");

    // Starts from a loaded table, so a refused switch can be seen to leave both the language and
    // its texts in place.
    MultiLang switched;
    ASSERT_EQ(switched.initialize("en-us", dir, "en-us"), "en-us");
    EXPECT_EQ(switched.switchLanguageResource(code), "en-us");
    EXPECT_EQ(switched.translateText("button_ok"), "OK");
  }
}

TEST_F(MultiLangTest, SwitchChangesOnlyToALoadableLanguage) {
  MultiLang lang;
  ASSERT_EQ(lang.initialize("en-us", kResources, "en-us"), "en-us");
  {
    // Two switches, one error line: asking for the current language again logs no error, and only
    // xx-yy fails to load.
    nr::test::LogLines log(env.path("logs"));
    EXPECT_EQ(lang.switchLanguageResource("en-us"), "en-us");
    EXPECT_EQ(lang.switchLanguageResource("xx-yy"), "en-us");
    EXPECT_EQ(lang.translateText("button_ok"), "OK");
    EXPECT_EQ(log.closeAndFind({"[error]", "failed to read language resource data"}).size(), 1u);
  }
  // As with initialize, a code in other case finds its file and is kept as the caller wrote it.
  EXPECT_EQ(lang.switchLanguageResource("JA-JP"), "JA-JP");
  EXPECT_EQ(lang.currentLanguage(), "JA-JP");
  // UTF-8 bytes of five katakana characters, three bytes each.
  EXPECT_EQ(lang.translateText("button_cancel"), "\xe3\x82\xad\xe3\x83\xa3\xe3\x83\xb3\xe3\x82\xbb\xe3\x83\xab");
}

TEST_F(MultiLangTest, MissingTextsShowTheirKey) {
  MultiLang lang;
  // Before initialize there is no language and no table, yet lookups are allowed and return the
  // key.
  EXPECT_EQ(lang.currentLanguage(), "");
  EXPECT_EQ(lang.translateText("button_ok"), "button_ok");
  // The file loads although two of its values are not strings. Those act like absent keys: 5 is
  // not turned into "5", and null does not become an empty text.
  const std::string dir = folderWith({}, {{"aa-bb.json", R"({"number":5,"text":"t","null":null})"}});
  ASSERT_EQ(lang.initialize("aa-bb", dir, "aa-bb"), "aa-bb");
  EXPECT_EQ(lang.translateText("text"), "t");
  EXPECT_EQ(lang.translateText("number"), "number");
  EXPECT_EQ(lang.translateText("null"), "null");
  EXPECT_EQ(lang.translateText("absent"), "absent");
}

TEST_F(MultiLangTest, ProcessWideInstance) {
  // The other tests each make a MultiLang of their own; this one sets the shared instance, which
  // keeps its language after the test ends. A later test that uses it should call initialize first
  // and not expect an empty state.
  MultiLang& first = StackSingleton<MultiLang>::getInstance();
  EXPECT_EQ(&first, &StackSingleton<MultiLang>::getInstance());
  EXPECT_EQ(first.initialize("ko-kr", kResources, "en-us"), "ko-kr");
  EXPECT_EQ(StackSingleton<MultiLang>::getInstance().currentLanguage(), "ko-kr");
}

}  // namespace
