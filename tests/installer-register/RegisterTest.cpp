// Registration of an unpacked folder: the uninstall entry and launcher key,
// autorun, config.ini, the shortcuts of every rule, the clean-up of an
// earlier installation, unsafe configured names, URL protocol and profile.
#include "DataCenter.h"
#include "InstallerFixture.h"
#include "InstallerRegistry.h"
#include "MachineState.h"
#include "MainWindow.h"
#include "RegistrySettings.h"
#include "ShortcutRecord.h"
#include "UnpackTask.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/DriverSettings.h"
#include "nrplatform/Registry.h"
#include "nrplatform/ShellLink.h"
#include "nrplatform/StandIns.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStackedWidget>
#include <QTranslator>

#include <filesystem>
#include <fstream>
#include <set>

namespace reg = nr::platform::registry;
namespace fs = std::filesystem;

namespace {

// Key whose values Windows runs at logon, used here under the current user's hive. Tests place a
// foreign value named "other" beside the installer's own, so that a change to the whole key would
// show.
const char* const kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// The names of all entries of a folder, not only of .lnk files, as a set so that directory order
// does not matter. The error_code form of the iterator gives an empty set for a folder that is not
// there instead of throwing, so an empty result does not tell a missing folder from an empty one.
std::set<std::string> linksIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Gives every test a known configuration, an empty install folder and an empty desktop inside the
// temporary environment. Tests change dc first and then call install(), which runs the finishing
// step of a new MainWindow; they may call it several times to act out reinstallations over the
// same registry and folders.
class RegisterTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override {
    dc = DataCenter::instance();
    // The DataCenter is one object shared by all tests of the process, so the configuration is
    // reset whole. The other members of dc are set one by one below; a further member that a test
    // changes needs its own line here, or the value leaks into the next test.
    dc->config = InstallerConfig{};
    InstallerConfig& c = dc->config;
    c.ProductName = "QLT";
    c.Region = "global";
    c.EnvValue = "production";
    c.Channel = "1";
    c.SubChannel = "0";
    c.LauncherExeName = "launcher.exe";
    c.LauncherVersion = "1.2.3";
    c.Publisher = "Nerith Ltd";
    c.WebSiteUrl = "https://nerith.invalid";
    c.PrimaryGame = "game_a";
    c.CPS = "cps7";
    c.CompanyName = "Nerith";
    c.StartMenuDir = "Nerith Games";
    c.SupportLanguage = QStringList{"zh-cn"};
    // Shortcuts take the zh-cn name because that language is active. "Game A" is the name an
    // installation in the other language would have used, which the clean-up test relies on.
    c.I18nName = {{"zh-cn", QString::fromUtf8("游戏A")}, {"en-us", "Game A"}};
    dc->installPath = QString::fromStdString(env.makeDir("install/QLT"));
    // 6143 bytes, one short of 6 KiB. The uninstall entry must show 5, since 6143 / 1024 is cut
    // down and not rounded.
    dc->needSpace = 5 * 1024 + 1023;
    dc->utag = "u1";
    dc->source = "src";
    dc->createDesktopShortcut = true;
    dc->autoRun = false;
    dc->retryTimes = 0;
    LanguageOperator* op = dc->GetLanguageOperator();
    op->SetDefaultLang("zh-cn");
    op->SetSupportLanges({"zh-cn"});
    ASSERT_TRUE(op->InitTranslator(&translator, "zh-cn"));
    // The application only refers to the translator, which is a member of the fixture, so TearDown
    // takes it out before the fixture is destroyed.
    QCoreApplication::installTranslator(&translator);
    desktop = env.makeDir("home/Desktop");
    // Only the path is set here. Unlike the desktop, this folder is not created, so the
    // installation has to make it.
    startMenu = env.path("home/.local/share/applications/Nerith Games");
    // Derived once from installPath. A test that moves or canonicalises installPath has to set
    // this again if it still compares against it.
    launcher = dc->installPath.toStdString() + "/launcher.exe";
  }
  void TearDown() override { QCoreApplication::removeTranslator(&translator); }

  // Registers the folder as one whose unpack run listed `payload` (and put
  // the record of installed files in place with its files).
  void install(const QStringList& payload = {}) {
    MainWindow w;
    nr::platform::RootedFolder folder = nr::platform::RootedFolder::open(dc->installPath.toStdString());
    // The list has to be in the folder before onInstallFinished runs, as it would be after a real
    // unpack run. An empty text means success. A failed ASSERT leaves only this helper, so the
    // calling test goes on and fails at its later checks as well.
    ASSERT_EQ(UnpackJob::WriteInstallList(folder, folder, w.SetupFilesOfTheRun(), payload), "");
    w.onInstallFinished();
    EXPECT_EQ(w.pageState, 2);
    EXPECT_EQ(w.findChild<QStackedWidget*>("stackedWidget")->currentIndex(), 2);
  }

  // Reads a string value; an empty name reads the key's default value. A missing key, a missing
  // value and any other query error all give "<missing>". The type is not looked at, so a DWORD
  // such as EstimatedSize is queried directly instead.
  std::string value(reg::Hive hive, const std::string& key, const std::string& name) {
    reg::Value v;
    if (reg::queryValue(hive, key, name, v) != reg::kOk) return "<missing>";
    std::string out;
    reg::stringFromData(v.data, out);
    return out;
  }

  DataCenter* dc = nullptr;
  QTranslator translator;
  std::string desktop, startMenu, launcher;
};

TEST_F(RegisterTest, RegistryAutorunAndConfigIni) {
  // Company, product, then channel and sub-channel joined by an underscore: "1" and "0" give 1_0.
  const std::string launcherKey = "SOFTWARE\\Nerith\\QLT\\1_0";
  const auto old = reg::stringData("old");
  reg::setValue(reg::Hive::CurrentUser, kRun, "other", reg::kSz, old.data(), old.size());
  // The installer's own autorun value is there beforehand, so its absence after an installation
  // with autoRun off shows a removal and not merely that nothing was written.
  reg::setValue(reg::Hive::CurrentUser, kRun, InstallerRegistry::AutoRunValueName(dc->config).toStdString(), reg::kSz,
                old.data(), old.size());
  env.writeFile("install/QLT/config.ini", "[other]\nkeep=1\n");
  // With an empty utag and an "old" one already in the launcher key, the first installation shows
  // that the registry value is kept while config.ini gets an empty entry.
  dc->utag.clear();
  reg::createKey(reg::Hive::CurrentUser, launcherKey);
  reg::setValue(reg::Hive::CurrentUser, launcherKey, "utag", reg::kSz, old.data(), old.size());
  installer_test::LogCapture log;
  install();

  const std::string uninstallKey =
      std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
      InstallerRegistry::UninstallKeyName(dc->config).toStdString();
  std::string dump;
  ASSERT_EQ(reg::dump(reg::Hive::LocalMachine, uninstallKey, dump), reg::kOk);
  const std::string dir = dc->installPath.toStdString();
  // The values in their order, then the record of the shortcuts made.
  const std::string recordLine = "    Shortcuts    REG_SZ    [{";
  // The record holds JSON that is checked in other tests, so its position is found here and the
  // text is cut off there. What remains can be compared as one exact string.
  const std::size_t record = dump.find(recordLine);
  ASSERT_NE(record, std::string::npos) << dump;
  // The first line break after the start of the record must be the last character of the dump; a
  // further value would put another line behind it.
  EXPECT_EQ(dump.find('\n', record), dump.size() - 1) << "the record is the last value";
  dump.resize(record);
  // Comparing the whole text fixes the order, types and spelling of the values together, so adding
  // or moving a value in the entry means changing this text. Only the uninstall command is in
  // quotes, which keeps a path with spaces in one piece.
  EXPECT_EQ(dump, "HKLM\\" + uninstallKey + "\n"
                  "    DisplayIcon    REG_SZ    " + launcher + "\n"
                  "    DisplayName    REG_SZ    Quaylight\n"
                  "    DisplayVersion    REG_SZ    1.2.3\n"
                  "    Publisher    REG_SZ    Nerith Ltd\n"
                  "    UninstallString    REG_SZ    \"" + dir + "/uninstall.exe\"\n"
                  "    InstallPath    REG_SZ    " + dir + "\n"
                  "    ExeName    REG_SZ    launcher.exe\n"
                  "    URLInfoAbout    REG_SZ    https://nerith.invalid\n"
                  "    language    REG_SZ    zh-cn\n"
                  "    Quaylight    REG_SZ    V10\n"
                  "    Channel    REG_SZ    1_0\n"
                  "    EstimatedSize    REG_DWORD    0x5 (5)\n"
                  "    GameSlug    REG_SZ    game_a\n"
                  "    Region    REG_SZ    global\n"
                  "    ClientEnv    REG_SZ    production\n");

  EXPECT_EQ(value(reg::Hive::CurrentUser, launcherKey, "InstallPath"), dir);
  EXPECT_EQ(value(reg::Hive::CurrentUser, launcherKey, "Source"), "src");
  EXPECT_EQ(value(reg::Hive::CurrentUser, launcherKey, "language"), "zh-cn");
  EXPECT_EQ(value(reg::Hive::CurrentUser, launcherKey, "utag"), "old") << "an empty utag leaves the old one";

  // Autorun off removes its value only.
  EXPECT_EQ(value(reg::Hive::CurrentUser, kRun, InstallerRegistry::AutoRunValueName(dc->config).toStdString()),
            "<missing>");
  EXPECT_EQ(value(reg::Hive::CurrentUser, kRun, "other"), "old");

  QSettings ini(dc->installPath + "/config.ini", QSettings::IniFormat);
  // The section that was in the file beforehand survives: the installer merges its group into an
  // existing regular config.ini.
  EXPECT_EQ(ini.value("other/keep").toString(), "1");
  ini.beginGroup("qlt");
  EXPECT_EQ(ini.childKeys(), QStringList({"channel", "cps", "sub_channel", "utag"}));  // Qt sorts them
  EXPECT_EQ(ini.value("utag").toString(), "");
  // A key that is not there also reads as an empty string, so contains() is needed to show that
  // the empty utag was really written.
  EXPECT_TRUE(ini.contains("utag"));
  EXPECT_EQ(ini.value("cps").toString(), "cps7");
  ini.endGroup();

  // The access list keeps the program files the administrators' and opens
  // only the games folder to plain users.
  EXPECT_TRUE(log.contains("AddFullControlForEveryone result: true"));
  const auto acl = nr::platform::recordedCalls("acl");
  // One installation sets the access list once. The size is asserted first because acl[0] is read
  // next.
  ASSERT_EQ(acl.size(), 1u);
  EXPECT_EQ(acl[0], (std::vector<std::string>{"install-access", dir, "games"}));
  EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::others_write | fs::perms::group_write), fs::perms::none);
  // Everyone may create files in the games folder, and the sticky bit keeps users from deleting or
  // renaming each other's. The install folder itself stays writable for its owner alone.
  EXPECT_EQ(fs::status(dir + "/games").permissions(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(log.contains("install finish"));

  // Autorun on, utag set, sizes at the kilobyte edge.
  for (const auto& [need, kb] : {std::pair<qint64, int>{1023, 0}, {1024, 1}}) {
    // Both sides of the first kilobyte: 1023 / 1024 gives 0 and 1024 / 1024 gives 1. Each pass
    // installs again over the same entry, so the value must also be replaced.
    dc->needSpace = need;
    dc->autoRun = true;
    dc->utag = "u2";
    install();
    reg::Value v;
    ASSERT_EQ(reg::queryValue(reg::Hive::LocalMachine, uninstallKey, "EstimatedSize", v), reg::kOk);
    EXPECT_EQ(v.type, reg::kDword);
    // A DWORD is stored as four bytes with the lowest first, so 1 is {1, 0, 0, 0}.
    EXPECT_EQ(v.data, (std::vector<uint8_t>{uint8_t(kb), 0, 0, 0}));
  }
  // With autorun on, the value removed by the first installation comes back as the quoted launcher
  // path.
  EXPECT_EQ(value(reg::Hive::CurrentUser, kRun, InstallerRegistry::AutoRunValueName(dc->config).toStdString()),
            "\"" + launcher + "\"");
  // A utag that is not empty does replace "old", in contrast to the first installation above.
  EXPECT_EQ(value(reg::Hive::CurrentUser, launcherKey, "utag"), "u2");
  EXPECT_EQ(QSettings(dc->installPath + "/config.ini", QSettings::IniFormat).value("qlt/utag").toString(), "u2");
}

TEST_F(RegisterTest, ShortcutsFollowChannelPackageGameAndOption) {
  // One combination of settings and the exact link names expected in each folder. A standalone
  // package gets no launcher link and names its uninstall link after the game. A game whose name
  // starts with lower-case "qlt" gets no game link in the Start menu, and on the desktop only one
  // link: the launcher's on a main channel, the game's on another.
  struct Row {
    const char* what;
    bool standalone;
    const char* subChannel;
    const char* game;
    bool desktopOption;
    std::set<std::string> onDesktop, inStartMenu;
  };
  const std::string launcherLink = "Quaylight.lnk", gameLink = "游戏A.lnk";
  const std::string uninstallLauncher = "卸载 Quaylight.lnk", uninstallGame = "卸载 游戏A.lnk";
  const Row rows[] = {
      {"main channel", false, "0", "game_a", true, {launcherLink, gameLink}, {launcherLink, gameLink, uninstallLauncher}},
      {"standalone", true, "0", "game_a", true, {gameLink}, {gameLink, uninstallGame}},
      {"other channel, qlt game", false, "5", "qltgame", true, {gameLink}, {launcherLink, uninstallLauncher}},
      {"main channel, qlt game", false, "2", "qltgame", true, {launcherLink}, {launcherLink, uninstallLauncher}},
      {"desktop option off", false, "1", "game_a", false, {}, {launcherLink, gameLink, uninstallLauncher}},
      {"upper-case QLT is no qlt game", false, "0", "QLTgame", true, {launcherLink, gameLink},
       {launcherLink, gameLink, uninstallLauncher}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Links of the row before would otherwise be counted in this one. The desktop is made again
    // empty, while the Start-menu folder is left for the installation to create. The registry is
    // not reset between rows.
    fs::remove_all(desktop);
    fs::create_directories(desktop);
    fs::remove_all(startMenu);
    // True marks the standalone package; the other rows use false.
    dc->config.PackageType = r.standalone;
    dc->config.SubChannel = r.subChannel;
    dc->config.PrimaryGame = r.game;
    dc->createDesktopShortcut = r.desktopOption;
    install();
    EXPECT_EQ(linksIn(desktop), r.onDesktop);
    EXPECT_EQ(linksIn(startMenu), r.inStartMenu);
  }

  // What the links hold (the last row): the launcher link with its working
  // folder, the game link with arguments and the icon in the install folder.
  nr::platform::ShellLink link;
  // The links read from here on come from the last row, so the game is "QLTgame" and the
  // sub-channel "0". A row added at the end of the table changes what these checks expect.
  ASSERT_TRUE(nr::platform::readShellLink(desktop + "/" + launcherLink, link));
  EXPECT_EQ(link.target, launcher);
  EXPECT_EQ(link.arguments, "");
  EXPECT_EQ(link.workingDirectory, dc->installPath.toStdString());
  ASSERT_TRUE(nr::platform::readShellLink(startMenu + "/" + gameLink, link));
  EXPECT_EQ(link.target, launcher);
  // The game link starts the launcher, not the game, and passes the configured PrimaryGame in its
  // own spelling.
  EXPECT_EQ(link.arguments, "--game=QLTgame");
  EXPECT_EQ(link.workingDirectory, "");
  EXPECT_EQ(link.description, "游戏A");
  EXPECT_EQ(link.iconPath, dc->installPath.toStdString() + "/游戏A.ico");
  // The install folder started out without an icon, so the file the link points to must have been
  // put there by the installation.
  EXPECT_TRUE(fs::is_regular_file(link.iconPath));
  ASSERT_TRUE(nr::platform::readShellLink(startMenu + "/" + uninstallLauncher, link));
  EXPECT_EQ(link.target, dc->installPath.toStdString() + "/uninstall.exe");
  EXPECT_EQ(link.workingDirectory, dc->installPath.toStdString());

  // Empty StartMenuDir: the folder is named after the product.
  dc->config.StartMenuDir.clear();
  install();
  // The folder carries the display name "Quaylight", not the configured ProductName "QLT".
  EXPECT_EQ(linksIn(env.path("home/.local/share/applications/Quaylight")).count(uninstallLauncher), 1u);
}

// Three installations follow one another on the same machine state: one that cleans up an earlier
// installation, one with names that lead out of their folders, and one with a launcher name that
// has to be refused.
TEST_F(RegisterTest, EarlierInstallationIsCleanedUpAndUnsafeNamesAreSkipped) {
  const std::string common = env.platformRoot() + "/Users/Public/Desktop";
  // Shortcuts an installation in another language made, on both desktops,
  // and an older launcher shortcut.
  nr::platform::ShellLink stale;
  // Target and arguments are those the installer gives the game link, and "Game A" is the
  // configured en-us name. The clean-up therefore has to go through the names of all languages,
  // not just the active one.
  stale.target = launcher;
  stale.arguments = "--game=game_a";
  int error = 0;
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/Game A.lnk", stale, error));
  ASSERT_TRUE(nr::platform::writeShellLink(env.makeDir("platform/Users/Public/Desktop") + "/Game A.lnk", stale, error));
  stale.arguments.clear();
  // The description marks this link as the older one; finding it empty afterwards shows that the
  // file was replaced.
  stale.description = "older";
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/Quaylight.lnk", stale, error));
  env.writeFile("install/QLT/bg/a.png", "x");
  env.writeFile("home/.config/Nerith/QLT/settings.ini", "x");
  env.writeFile("home/.config/other/keep.ini", "x");
  // Joined to the desktop, the name "../evil" set below would lead to home/evil.lnk, exactly this
  // file. A clean-up that used the name unchecked would delete it.
  env.writeFile("home/evil.lnk", "keep");
  dc->config.I18nName.insert("ja-jp", "../evil");
  installer_test::LogCapture log;
  install();
  EXPECT_FALSE(fs::exists(desktop + "/Game A.lnk"));
  EXPECT_FALSE(fs::exists(common + "/Game A.lnk"));
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(desktop + "/Quaylight.lnk", link));
  EXPECT_EQ(link.description, "") << "replaced by a new link";
  EXPECT_FALSE(fs::exists(dc->installPath.toStdString() + "/bg"));
  EXPECT_FALSE(fs::exists(env.path("home/.config/Nerith/QLT")));
  EXPECT_TRUE(fs::exists(env.path("home/.config/other/keep.ini")));
  EXPECT_TRUE(fs::exists(env.path("home/evil.lnk")));
  EXPECT_TRUE(log.contains("skipped shortcut name: \"../evil\""));

  // Names that are not one plain name ("." among them) leave the settings
  // folders alone and make nothing outside.
  env.writeFile("home/.config/keep.ini", "x");
  env.writeFile("home/.config/Nerith/keep.ini", "x");
  // With "." for both names the settings path becomes home/.config/./., which is home/.config
  // itself, and a clean-up would take the settings of every program. The two keep.ini files cover
  // that folder and the company folder below it.
  dc->config.CompanyName = ".";
  dc->config.ProductName = ".";
  // Two steps up from home/.local/share/applications is home/.local, so an unchecked name would
  // create home/.local/outside, the path tested below.
  dc->config.StartMenuDir = "../../outside";
  install();
  EXPECT_TRUE(fs::exists(env.path("home/.config/keep.ini")));
  EXPECT_TRUE(fs::exists(env.path("home/.config/Nerith/keep.ini")));
  EXPECT_FALSE(fs::exists(env.path("home/.local/outside")));
  EXPECT_TRUE(log.contains("skipped start menu, StartMenuDir: \"../../outside\""));
  EXPECT_TRUE(log.contains("skipped settings clean-up: \".\" \".\""));

  // A launcher name that is not one file name registers nothing that would
  // point elsewhere: no uninstall entry, launcher key, autorun value, URL
  // protocol or link.
  dc->config.ProductName = "QLT";
  // A sub-channel not installed before in this test gives the keys new names ending in 1_2. The
  // "<missing>" results below can then not be blurred by entries of the two installations above.
  dc->config.SubChannel = "2";
  // The backslash must count as a separator although the file system the test runs on takes it as
  // an ordinary character.
  dc->config.LauncherExeName = "..\\launcher.exe";
  dc->autoRun = true;
  fs::remove_all(desktop);
  fs::create_directories(desktop);
  // The protocol key has no sub-channel in its name, so an earlier installation in this test may
  // already have written it. The test therefore compares with the value from before and does not
  // expect it to be missing.
  const std::string protocol = value(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\QLT-global\\shell\\open\\command", "");
  install();
  EXPECT_EQ(value(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QLT_1_2_global",
                  "DisplayIcon"),
            "<missing>");
  EXPECT_EQ(value(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\QLT\\1_2", "InstallPath"), "<missing>");
  // The two installations before ran with autorun off, so a value here could only come from the
  // refused launcher name.
  EXPECT_EQ(value(reg::Hive::CurrentUser, kRun, InstallerRegistry::AutoRunValueName(dc->config).toStdString()),
            "<missing>");
  EXPECT_EQ(value(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\QLT-global\\shell\\open\\command", ""), protocol);
  EXPECT_TRUE(linksIn(desktop).empty());
  EXPECT_TRUE(log.contains("LauncherExeName is not one file name"));
}

TEST_F(RegisterTest, FilesAreReplacedWholeNeverWrittenThroughALink) {
  // config.ini and the game icon's place hold links to a user's files.
  const std::string settings = env.writeFile("home/settings.ini", "[user]\nkey=1\n");
  const std::string picture = env.writeFile("home/picture.ico", "picture");
  const std::string dir = dc->installPath.toStdString();
  // Opening config.ini for writing in place would follow the link and change the user's file. The
  // installer has to put a new file where the link is, and the same goes for the icon.
  fs::create_symlink(settings, dir + "/config.ini");
  fs::create_symlink(picture, dir + "/" + QString::fromUtf8("游戏A").toStdString() + ".ico");
  install();
  EXPECT_EQ(nr::test::readFile(settings), "[user]\nkey=1\n");
  EXPECT_EQ(nr::test::readFile(picture), "picture");
  EXPECT_FALSE(fs::is_symlink(dir + "/config.ini"));
  QSettings ini(QString::fromStdString(dir + "/config.ini"), QSettings::IniFormat);
  EXPECT_EQ(ini.value("qlt/cps").toString(), "cps7");
  // The linked file's contents are not carried over either. This differs from a regular
  // config.ini, whose other sections are kept.
  EXPECT_FALSE(ini.contains("user/key"));
  EXPECT_FALSE(fs::is_symlink(dir + "/" + QString::fromUtf8("游戏A").toStdString() + ".ico"));
  EXPECT_FALSE(fs::is_symlink(dir + "/uninstall.list"));
}

TEST_F(RegisterTest, MainChannelsRegisterTheUrlProtocolAndTheDriverProfile) {
  // Has to be there before the installation; both tests that expect a new driver profile create
  // this file first.
  env.writeFile("platform/nvidia/driver", "");
  // The helper lies in the folder named after LauncherVersion, "1.2.3".
  env.writeFile("install/QLT/1.2.3/QLTHelper.exe", "ELF");
  dc->config.SubChannel = "3";
  install();
  EXPECT_NE(reg::openKey(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\QLT-global"), reg::kOk);
  std::vector<nr::platform::drs::Profile> profiles;
  ASSERT_EQ(nr::platform::drs::readDatabase(profiles), nr::platform::NVAPI_OK);
  // Sub-channel 3 is not a main channel, so the database holds just the one profile it has without
  // the installer, and the protocol key cannot be opened.
  EXPECT_EQ(profiles.size(), 1u);

  dc->config.SubChannel = "1";
  install();
  // Windows puts the opened address in place of %1. Launcher path and argument are quoted
  // separately, so spaces in either do not split them.
  EXPECT_EQ(value(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\QLT-global\\shell\\open\\command", ""),
            "\"" + launcher + "\" \"--url=%1\"");
  ASSERT_EQ(nr::platform::drs::readDatabase(profiles), nr::platform::NVAPI_OK);
  // The same vector is read into again, so the count of 2 relies on readDatabase replacing its
  // contents. It is asserted because profiles[1] is used next.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[1].name, "Nerith QLTHelper");
}

}  // namespace

namespace {

// Compares the registry, shortcuts and driver profiles before the installation with those after
// the uninstall. The other product's entries are made first and so belong to the state that must
// come back exactly.
TEST_F(RegisterTest, UninstallerRemovesWhatPointsIntoItsFolderAndTheFolder) {
  // Another product's entries, which must stay.
  const auto otherExe = reg::stringData("\"/opt/other/other.exe\"");
  reg::createKey(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other");
  const auto otherPath = reg::stringData("/opt/other");
  reg::setValue(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other",
                "InstallPath", reg::kSz, otherPath.data(), otherPath.size());
  reg::setValue(reg::Hive::CurrentUser, kRun, "other", reg::kSz, otherExe.data(), otherExe.size());
  reg::createKey(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\other\\shell\\open\\command");
  reg::setValue(reg::Hive::CurrentUser, "SOFTWARE\\Classes\\other\\shell\\open\\command", "", reg::kSz,
                otherExe.data(), otherExe.size());
  reg::createKey(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\Other");
  reg::setValue(reg::Hive::CurrentUser, "SOFTWARE\\Nerith\\Other", "InstallPath", reg::kSz, otherPath.data(),
                otherPath.size());
  nr::platform::ShellLink foreign;
  foreign.target = "/opt/other/other.exe";
  int error = 0;
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/Other.lnk", foreign, error));
  env.writeFile("platform/nvidia/driver", "");
  // The foreign profile uses the same program name, QLTHelper.exe, with a launcher in another
  // folder. Choosing the profile to remove by program name alone would delete it.
  env.writeFile("platform/nvidia/drs.json", R"({"format":"nr-drs","version":1,"profiles":[
    {"name":"Base Profile","global":true,"predefined":true,"gpuSupport":7},
    {"name":"Foreign","applications":[{"appName":"QLTHelper.exe","launcher":"/opt/other/QLTHelper.exe"}]}]})");

  // Taken after the foreign entries and before the installation. Anything the installer adds and
  // the uninstaller forgets, in either hive, makes the later comparison fail.
  const std::string registryBefore = registryDump();
  const auto desktopBefore = linksIn(desktop);
  const auto applicationsBefore = linksIn(env.path("home/.local/share/applications"));
  const auto profilesBefore = profileNames();

  // Links in the temporary path are resolved before anything is registered, so that registered
  // paths and the location of the running uninstaller agree. The launcher path is built again
  // because SetUp derived it from the unresolved one.
  dc->installPath = QString::fromStdString(fs::canonical(dc->installPath.toStdString()).string());
  launcher = dc->installPath.toStdString() + "/launcher.exe";
  const std::string uninstaller = dc->installPath.toStdString() + "/uninstall.exe";
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", uninstaller);
  env.writeFile("install/QLT/1.2.3/QLTHelper.exe", "ELF");
  dc->autoRun = true;
  // The payload names folders as well as files, relative to the install folder. The uninstaller
  // itself has to be listed too, or it would stay behind and keep the folder from going.
  install({"uninstall.exe", "1.2.3", "1.2.3/QLTHelper.exe"});
  // Makes sure the installation changed something; otherwise the comparison after the uninstall
  // would pass without proving anything. The three profiles are the two from the JSON and the new
  // one, the three links Other.lnk, the launcher's and the game's.
  ASSERT_NE(registryDump(), registryBefore);
  ASSERT_EQ(profileNames().size(), 3u);
  ASSERT_EQ(linksIn(desktop).size(), 3u);

  QProcess p;
  p.start(QString::fromStdString(uninstaller), QStringList());
  ASSERT_TRUE(p.waitForFinished(50000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(p.readAllStandardOutput().contains("removed driver profile Nerith QLTHelper"));

  EXPECT_EQ(registryDump(), registryBefore);
  EXPECT_EQ(linksIn(desktop), desktopBefore);
  EXPECT_EQ(linksIn(env.path("home/.local/share/applications")), applicationsBefore);
  EXPECT_EQ(profileNames(), profilesBefore);
  // The folder goes completely, including the uninstall.exe that was running from it, while its
  // now empty parent stays.
  EXPECT_FALSE(fs::exists(dc->installPath.toStdString()));
  EXPECT_TRUE(fs::exists(env.path("install")));
}

TEST_F(RegisterTest, UninstallerRemovesOnlyTheListedEntriesAndSaysWhatStayed) {
  // An installation over a folder that already held other programs' files
  // (as the Program Files root would), a game's saves, a link in a listed
  // place, and listed paths that lead outside.
  const std::string dir = dc->installPath.toStdString();
  env.writeFile("install/QLT/Other/other.exe", "other vendor");
  env.writeFile("install/QLT/games/game_a/save.dat", "progress");
  env.writeFile("install/QLT/notes.txt", "mine");
  env.writeFile("install/QLT/1.2.3/QLTHelper.exe", "ELF");
  env.writeFile("install/outside.txt", "outside");
  env.writeFile("elsewhere/x.dll", "elsewhere");
  // The listed path plugins/x.dll leads through this link to elsewhere/x.dll. Following it would
  // delete a file outside the install folder.
  fs::create_directory_symlink(env.path("elsewhere"), dir + "/plugins");
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", dir + "/uninstall.exe");
  // Another product's entry naming a folder inside.
  RegistrySettings other(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other"));
  // The foreign entry's InstallPath lies below our folder, so treating every entry with a path in
  // there as ours would wrongly remove it.
  other.setValue("InstallPath", QString::fromStdString(dir + "/Other"));
  // Listed and harmless paths are mixed with ones to refuse: "../outside.txt" leads to
  // install/outside.txt and "/etc/hostname" is absolute. "games" is listed as a folder, but the
  // save inside is not, so the folder must stay.
  install({"uninstall.exe", "1.2.3", "1.2.3/QLTHelper.exe", "games", "plugins/x.dll", "../outside.txt", "/etc/hostname"});
  ASSERT_TRUE(fs::exists(dir + "/uninstall.list"));

  QProcess p;
  p.start(QString::fromStdString(dir + "/uninstall.exe"), QStringList());
  ASSERT_TRUE(p.waitForFinished(50000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  // Empty parts are skipped because the output ends in a line break, which would otherwise make
  // the last element an empty string.
  const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty());
  // The last line of output names what stayed, in sorted order and with paths relative to the
  // folder. The link appears as "plugins" itself, not as the files behind it. The uninstaller
  // prints the resolved folder, so the expected text is canonicalised while dir is not.
  EXPECT_EQ(lines.last().toStdString(), "kept " + fs::canonical(dir).string() +
                                            " with what the installation did not put there: "
                                            "Other/other.exe, games/game_a/save.dat, notes.txt, plugins");
  EXPECT_EQ(nr::test::fileTree(dir), (std::map<std::string, std::string>{{"Other/other.exe", "other vendor"},
                                                                         {"games/game_a/save.dat", "progress"},
                                                                         {"notes.txt", "mine"}}));
  // The file tree above does not show the link, so it is checked separately.
  EXPECT_TRUE(fs::is_symlink(dir + "/plugins"));
  EXPECT_EQ(nr::test::readFile(env.path("install/outside.txt")), "outside");
  EXPECT_EQ(nr::test::readFile(env.path("elsewhere/x.dll")), "elsewhere");
  EXPECT_EQ(RegistrySettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other"))
                .value("InstallPath")
                .toString()
                .toStdString(),
            dir + "/Other");
  EXPECT_EQ(value(reg::Hive::LocalMachine,
                  "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                      InstallerRegistry::UninstallKeyName(dc->config).toStdString(),
                  "DisplayVersion"),
            "<missing>");
}

}  // namespace

namespace {

TEST_F(RegisterTest, UninstallerRemovesWhatTheRecordNamesAndNeverAFolderForItsName) {
  // The installed version with the log its library writes beside it (which
  // the record names too), a newer one an update put in place and added to
  // the record, the updater's folders that an update cut off left, and the
  // user's folders named like versions.
  const std::string dir = dc->installPath.toStdString();
  env.writeFile("install/QLT/1.2.3/QLTHelper.exe", "ELF");
  // Missing from the payload passed to install() below, yet it must be gone at the end, as the
  // expected tree shows.
  env.writeFile("install/QLT/1.2.3/logs/debug.log", "log");
  env.writeFile("install/QLT/1.3.0.0/QLT.exe", "new");
  env.writeFile("install/QLT/1.3.0.0/resources/feapp.dat", "bundle");
  // This and the next three folders appear neither in the payload nor in the lines added to the
  // record. The uninstaller has to know them by their fixed names.
  env.writeFile("install/QLT/.update-staging/1.4.0.0/QLT.exe", "half unpacked");
  env.writeFile("install/QLT/.update-rollback/launcher.exe", "saved");
  env.writeFile("install/QLT/.update-package/pkg.7z", "copied package");
  env.writeFile("install/QLT/.update-elevated/home/.local/share/NRUpdater.log", "elevated run's log");
  // From here on come the user's things with version-like names: a year, a folder "1.0", a plain
  // file "1.2" and a link "2.0". None is in the record, and a name's form alone must not get
  // anything removed.
  env.writeFile("install/QLT/2023/tax-return.pdf", "tax return");
  env.writeFile("install/QLT/1.0/photos/beach.jpg", "photo");
  env.writeFile("install/QLT/1.2", "not a folder");
  env.writeFile("elsewhere/photo.png", "photo");
  fs::create_directory_symlink(env.path("elsewhere"), dir + "/2.0");
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", dir + "/uninstall.exe");
  install({"uninstall.exe", "1.2.3", "1.2.3/QLTHelper.exe"});
  {
    // Appended only after install(), which writes the list itself. The braces close the stream, so
    // the lines are on disk before the uninstaller, a separate process, reads them.
    std::ofstream record(dir + "/uninstall.list", std::ios::app);
    // One relative path per line, each folder before what it contains.
    record << "1.3.0.0\n1.3.0.0/QLT.exe\n1.3.0.0/resources\n1.3.0.0/resources/feapp.dat\n";
  }

  QProcess p;
  p.start(QString::fromStdString(dir + "/uninstall.exe"), QStringList());
  ASSERT_TRUE(p.waitForFinished(50000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  EXPECT_TRUE(p.readAllStandardOutput().contains("removed the updater's folder .update-staging"));
  EXPECT_EQ(nr::test::fileTree(dir), (std::map<std::string, std::string>{{"1.0/photos/beach.jpg", "photo"},
                                                                         {"1.2", "not a folder"},
                                                                         {"2023/tax-return.pdf", "tax return"}}));
  EXPECT_TRUE(fs::is_symlink(dir + "/2.0"));
  EXPECT_EQ(nr::test::readFile(env.path("elsewhere/photo.png")), "photo");
}

}  // namespace

namespace {

// The installation's uninstall entry.
RegistrySettings uninstallEntry() {
  // The two-argument form of arg() fills both places in one pass, so a percent sign in the first
  // text cannot be mistaken for a placeholder.
  return RegistrySettings(QStringLiteral("%1\\%2").arg(QLatin1String(InstallerRegistry::kUninstallRoot),
                                                      InstallerRegistry::UninstallKeyName()));
}

// What the uninstall entry records of the shortcuts made.
QList<ShortcutRecord::Shortcut> recorded() {
  const RegistrySettings entry = uninstallEntry();
  bool ok = false;
  const auto out = ShortcutRecord::Parse(entry.value(ShortcutRecord::ValueName()).toString(), &ok);
  // Parse reports failure for an empty text as well as a damaged one, so calling this while the
  // entry holds no record fails the test.
  EXPECT_TRUE(ok);
  return out;
}

std::set<std::string> recordedPaths() {
  std::set<std::string> out;
  for (const auto& s : recorded()) out.insert(s.path.toStdString());
  return out;
}

// Runs the installation's uninstall.exe; its standard output.
std::string uninstall(const std::string& dir) {
  QProcess p;
  p.start(QString::fromStdString(dir + "/uninstall.exe"), QStringList());
  // EXPECT is used because ASSERT works only in functions that return void. The caller must have
  // copied uninstall.exe into the folder beforehand.
  EXPECT_TRUE(p.waitForFinished(50000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return p.readAllStandardOutput().toStdString();
}

TEST_F(RegisterTest, UninstallerLeavesALinkInPlaceOfAnUpdatersFolderAndWhatItLeadsTo) {
  const std::string dir = dc->installPath.toStdString();
  env.writeFile("elsewhere/photo.png", "photo");
  const std::vector<std::string> names = {".update-staging", ".update-rollback", ".update-package", ".update-elevated"};
  // All four fixed names are taken by links to one folder of the user's. Removing them as updater
  // folders, or emptying them through the link, would delete photo.png.
  for (const std::string& name : names) fs::create_directory_symlink(env.path("elsewhere"), dir + "/" + name);
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", dir + "/uninstall.exe");
  install({"uninstall.exe"});
  EXPECT_EQ(uninstall(dir).find("removed the updater's folder"), std::string::npos);
  for (const std::string& name : names) EXPECT_TRUE(fs::is_symlink(dir + "/" + name)) << name;
  EXPECT_EQ(nr::test::readFile(env.path("elsewhere/photo.png")), "photo");
}

TEST_F(RegisterTest, AUsersFilesOfTheShortcutsNamesStayAtInstallAndAtUninstall) {
  dc->installPath = QString::fromStdString(fs::canonical(dc->installPath.toStdString()).string());
  launcher = dc->installPath.toStdString() + "/launcher.exe";
  const std::string dir = dc->installPath.toStdString();
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", dir + "/uninstall.exe");
  // The user's own: a file named like the desktop launcher shortcut, and a
  // shortcut of theirs to another program named like the game's.
  env.writeFile("home/Desktop/Quaylight.lnk", std::string("my notes\0, no shortcut\n", 23));
  nr::platform::ShellLink mine;
  mine.target = "/home/user/bin/mine";
  // The arguments equal those of the installer's game link and only the target differs, so the
  // arguments alone must not make a shortcut count as the installer's.
  mine.arguments = "--game=game_a";
  int error = 0;
  ASSERT_TRUE(nr::platform::writeShellLink(desktop + "/游戏A.lnk", mine, error));
  // Names and contents together, so overwriting a file under its old name would show as well.
  const auto users = nr::test::fileTree(desktop);

  installer_test::LogCapture log;
  install({"uninstall.exe"});
  EXPECT_EQ(nr::test::fileTree(desktop), users);
  int refused = 0;
  for (const QString& line : log.lines())
    refused += line.contains("shortcut not made: a file of its name is there and is no shortcut of ours, kept:");
  // One refusal for the launcher link and one for the game link. Neither stops the installation,
  // which still reports its end and makes the Start-menu links.
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(log.contains("install finish"));
  // The Start-menu shortcuts are made, and the record names only those.
  EXPECT_EQ(recordedPaths(), (std::set<std::string>{startMenu + "/Quaylight.lnk", startMenu + "/游戏A.lnk",
                                                     startMenu + "/卸载 Quaylight.lnk"}));

  // Later the user points the Start menu's launcher shortcut at a program
  // of theirs, and copies the game's to a name of their own.
  nr::platform::ShellLink repointed;
  ASSERT_TRUE(nr::platform::readShellLink(startMenu + "/Quaylight.lnk", repointed));
  // Only the target changes while path, name and the other fields stay as installed. The record
  // still names this path, so the uninstaller has to look at the link itself before removing it.
  repointed.target = "/home/user/bin/other";
  ASSERT_TRUE(nr::platform::writeShellLink(startMenu + "/Quaylight.lnk", repointed, error));
  const std::string repointedBytes = nr::test::readFile(startMenu + "/Quaylight.lnk");
  // The contents are those of an installed link, but the path is not in the record. The uninstall
  // must leave the copy alone.
  fs::copy_file(startMenu + "/游戏A.lnk", desktop + "/My game.lnk");
  const auto desktopBefore = nr::test::fileTree(desktop);

  const std::string out = uninstall(dir);
  EXPECT_EQ(nr::test::fileTree(desktop), desktopBefore);
  // The game and uninstall links are gone, and the repointed one is left byte for byte. Its folder
  // stays because it is not empty.
  EXPECT_EQ(nr::test::fileTree(startMenu), (std::map<std::string, std::string>{{"Quaylight.lnk", repointedBytes}}));
  EXPECT_NE(out.find("kept shortcut " + startMenu + "/Quaylight.lnk: it is no longer the launcher's"), std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(RegisterTest, AReinstallMakesItsOwnShortcutsAgainAndTheUninstallTakesThemAll) {
  const std::string applications = env.path("home/.local/share/applications");
  // Puts both shortcut folders into one map. The "menu/" prefix is needed because the launcher and
  // game links have the same file names in both, and one would overwrite the other.
  const auto made = [&] {
    auto all = nr::test::fileTree(desktop);
    for (const auto& [name, bytes] : nr::test::fileTree(startMenu)) all["menu/" + name] = bytes;
    return all;
  };
  const std::string first = fs::canonical(dc->installPath.toStdString()).string();
  dc->installPath = QString::fromStdString(first);
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", first + "/uninstall.exe");
  install({"uninstall.exe"});
  const auto once = made();
  // Two links on the desktop and three in the Start menu, as for the main channel in the table
  // test.
  ASSERT_EQ(once.size(), 5u);
  const auto record = recorded();
  ASSERT_EQ(record.size(), 5);

  // Again, as a repair would: each is written over its own, none refused.
  {
    installer_test::LogCapture log;
    install({"uninstall.exe"});
    EXPECT_FALSE(log.contains("shortcut not made"));
  }
  // Same names and same bytes: a repair neither adds links nor changes them.
  EXPECT_EQ(made(), once);
  EXPECT_EQ(recorded(), record);

  // A damaged record is not obeyed; the shortcuts of the same target are
  // still the installer's own.
  uninstallEntry().setValue(ShortcutRecord::ValueName(), QStringLiteral("[{\"path\": 1"));
  {
    installer_test::LogCapture log;
    install({"uninstall.exe"});
    EXPECT_TRUE(log.contains("the record of the shortcuts made before is damaged"));
    EXPECT_FALSE(log.contains("shortcut not made"));
  }
  // The damaged text has been replaced by a complete record, equal to the one from before the
  // damage.
  EXPECT_EQ(recorded(), record);

  // Into another folder: the earlier installation's shortcuts, recorded
  // and as made, give way to the new ones.
  const std::string second = fs::canonical(env.makeDir("install/Other")).string();
  // The configuration is unchanged, so the uninstall entry keeps its key. The second installation
  // therefore finds there the record of the links that point into the first folder.
  dc->installPath = QString::fromStdString(second);
  fs::copy_file(nr::test::binDir() + "/uninstall.exe", second + "/uninstall.exe");
  {
    installer_test::LogCapture log;
    install({"uninstall.exe"});
    EXPECT_FALSE(log.contains("shortcut not made"));
  }
  // rfind with position 0 looks only at the start of the text, so the result 0 means the target
  // lies in the second folder. The size check after the loop is needed because an empty record
  // would pass the loop.
  for (const auto& s : recorded()) EXPECT_EQ(s.target.toStdString().rfind(second + "/", 0), 0u) << s.path.toStdString();
  EXPECT_EQ(recorded().size(), 5);

  // A record that names a file elsewhere (a link file as made, in the
  // user's documents) does not make the uninstall remove it.
  nr::platform::ShellLink note;
  // The forged entry points at the real launcher and matches its link exactly. Only its place,
  // outside the desktop and Start menu, tells that the installation cannot have made it.
  note.target = second + "/launcher.exe";
  int error = 0;
  const std::string documents = env.makeDir("home/Documents") + "/Quaylight.lnk";
  ASSERT_TRUE(nr::platform::writeShellLink(documents, note, error));
  auto forged = recorded();
  forged.append({QString::fromStdString(documents), QString::fromStdString(note.target), QString()});
  uninstallEntry().setValue(ShortcutRecord::ValueName(), ShortcutRecord::Text(forged));

  const std::string out = uninstall(second);
  EXPECT_TRUE(made().empty()) << out;
  EXPECT_FALSE(fs::exists(startMenu)) << "the Start-menu folder emptied by the uninstall goes";
  // Only the product's own Start-menu folder is removed once empty; the applications folder above
  // it stays.
  EXPECT_TRUE(fs::is_directory(applications));
  EXPECT_TRUE(fs::exists(documents));
  EXPECT_NE(out.find("kept shortcut " + documents + ": not one the installation may have made"), std::string::npos)
      << out;
}

TEST_F(RegisterTest, TheRecordOfShortcutsIsReadWithItsTypesChecked) {
  // Here ok tells whether the text as a whole is a JSON array, and entries how many elements were
  // accepted. A bad element is dropped without failing the record: a missing or wrongly typed
  // field, a relative path, a name not ending in .lnk, or a null character. An object at the top,
  // cut-off text and empty text fail as a whole.
  const struct {
    const char* text;
    bool ok;
    int entries;
  } cases[] = {
      {R"([{"path":"/h/Desktop/A.lnk","target":"/i/launcher.exe","arguments":""}])", true, 1},
      {"[]", true, 0},
      {R"([{"path":"/h/Desktop/A.lnk","target":"/i/launcher.exe"}])", true, 0},
      {R"([{"path":"/h/Desktop/A.lnk","target":7,"arguments":""}])", true, 0},
      {R"([{"path":"Desktop/A.lnk","target":"/i/l","arguments":""}])", true, 0},
      {R"([{"path":"/h/Desktop/A.txt","target":"/i/l","arguments":""}])", true, 0},
      {R"([{"path":"/h/Desktop/A\u0000.lnk","target":"/i/l","arguments":""}])", true, 0},
      {R"(["/h/Desktop/A.lnk"])", true, 0},
      {R"({"path":"/h/Desktop/A.lnk"})", false, 0},
      {"[{", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so the check passes only if Parse really sets
    // it.
    bool ok = !c.ok;
    EXPECT_EQ(ShortcutRecord::Parse(QString::fromUtf8(c.text), &ok).size(), c.entries) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  // Texts with quotes, line breaks and backslashes come back as written;
  // a record holds at most its bound.
  QList<ShortcutRecord::Shortcut> many;
  // Five more than the bound. The names contain quotes, a line break and a backslash, which have
  // to be escaped in the stored text and restored on reading.
  for (int i = 0; i < ShortcutRecord::kMaxShortcuts + 5; ++i)
    many.append({QStringLiteral("/h/Desktop/\"%1\"\n\\.lnk").arg(i), QStringLiteral("/i/l"), QStringLiteral("--a=\"x\"")});
  const auto back = ShortcutRecord::Parse(ShortcutRecord::Text(many));
  // The surplus entries are dropped and the others kept, starting with the first; the whole list
  // is not rejected for being too long.
  ASSERT_EQ(back.size(), ShortcutRecord::kMaxShortcuts);
  EXPECT_EQ(back.first(), many.first());
  EXPECT_EQ(ShortcutRecord::Parse(QString(2 * 1024 * 1024, QLatin1Char(' ')) + "[]").size(), 0);
}

}  // namespace

