/*
 * Checks the shortcut, autorun, protocol handler, file move and app id helpers of WinUtils. Most
 * tests call a helper, then read the outcome back through nrplatform or the file system instead of
 * trusting the returned bool. The fixture supplies a temporary environment and a captured log, and
 * many tests compare the entire log in order, so adding, dropping or reordering a helper call also
 * changes the expected lines. The numbers in those lines are Windows codes: plain ones such as 2
 * (not found), 5 (access denied) and 183 (already exists), or HRESULTs printed as signed decimals.
 */
#include "Common/WinUtils.h"

#include <gmock/gmock.h>

#include <QGuiApplication>

#include <filesystem>
#include <functional>
#include <thread>

#include "CapturedLog.h"
#include "nrplatform/AppUserModel.h"
#include "nrplatform/ComApartment.h"
#include "nrplatform/Registry.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/TempEnv.h"

namespace {

namespace wu = Nerith::Common::WinUtils;
namespace reg = nr::platform::registry;
using ::testing::Contains;
using ::testing::ElementsAre;
using nrlog::Line;

const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr reg::Hive kCU = reg::Hive::CurrentUser;

class WinUtilsTest : public nr::test::TempEnvTest {
 protected:
  // The text of a string value (UTF-16LE data) or "<missing>".
  std::string stringValue(const std::string& key, const std::string& name) {
    // Any nonzero query result becomes "<missing>", so this text alone does not tell an absent
    // value from one that could not be read.
    reg::Value v;
    if (reg::queryValue(kCU, key, name, v) != 0) return "<missing>";
    std::string s;
    // The checks here are EXPECT because googletest's ASSERT macros return without a value and so
    // do not compile in a function returning a string.
    EXPECT_EQ(v.type, reg::kSz);
    EXPECT_TRUE(reg::stringFromData(v.data, s));
    return s;
  }
  // Plants an entry without going through the helpers, so a test can hold values they would not
  // write, such as a path with arguments or an empty text. A failing ASSERT here leaves only this
  // function, and the calling test goes on.
  void setRaw(const std::string& name, const std::string& text) {
    std::vector<uint8_t> d = reg::stringData(text);
    ASSERT_EQ(reg::setValue(kCU, kRun, name, reg::kSz, d.data(), d.size()), 0);
  }
  // Built from env, which belongs to the base class and therefore exists before this member is
  // initialised.
  nrlog::CapturedLog log{env.path("logs")};
};

TEST_F(WinUtilsTest, CreateShortcutWritesTheLinkAtTheExactPath) {
  env.makeDir("Desktop");
  const std::string full = env.path("Desktop/Game One.lnk"), bare = env.path("Desktop/bare.lnk");
  // The arguments are target, program arguments, link path, description, show command, working
  // directory, icon path and icon index, as the checks below read them back.
  ASSERT_TRUE(wu::CreateShortcut("/opt/nerith/launcher", "--game=42", full, "Play Game One", 1, "/opt/nerith",
                                 "/opt/nerith/icons/42.ico", 0));
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(full, link));
  EXPECT_EQ(link.target, "/opt/nerith/launcher");
  EXPECT_EQ(link.arguments, "--game=42");
  EXPECT_EQ(link.description, "Play Game One");
  EXPECT_EQ(link.showCommand, 1);
  EXPECT_EQ(link.workingDirectory, "/opt/nerith");
  EXPECT_EQ(link.iconPath, "/opt/nerith/icons/42.ico");
  EXPECT_EQ(link.iconIndex, 0);

  // Reading into the same link object also shows that a read overwrites old fields: the arguments
  // held "--game=42" and must now be empty.
  ASSERT_TRUE(wu::CreateShortcut("/opt/nerith/launcher", "", bare, "", 0, "", "", -1));
  ASSERT_TRUE(nr::platform::readShellLink(bare, link));
  EXPECT_EQ(link.target, "/opt/nerith/launcher");
  EXPECT_EQ(link.arguments, "");
  EXPECT_EQ(link.showCommand, 0);
  EXPECT_EQ(link.iconPath, "");

  // Four refusals in the order of the log below: an empty link path, an empty target, a folder
  // that does not exist, and a 5000-character target. The first two stop at the argument check.
  // The third gets as far as Save, which gives 0x80070003, path not found. The last is already
  // refused by SetPath with 0x80070057, invalid argument, so no link is saved.
  EXPECT_FALSE(wu::CreateShortcut("/opt/nerith/launcher", "", "", "", 0, "", "", -1));
  EXPECT_FALSE(wu::CreateShortcut("", "", env.path("Desktop/x.lnk"), "", 0, "", "", -1));
  EXPECT_FALSE(wu::CreateShortcut("/opt/nerith/launcher", "", env.path("NoFolder/x.lnk"), "", 0, "", "", -1));
  EXPECT_FALSE(wu::CreateShortcut(std::string(5000, 'p'), "", env.path("Desktop/long.lnk"), "", 0, "", "", -1));
  EXPECT_FALSE(std::filesystem::exists(env.path("Desktop/x.lnk")));
  EXPECT_FALSE(std::filesystem::exists(env.path("Desktop/long.lnk")));
  EXPECT_THAT(log.lines(), ElementsAre(Line{"error", "Invalid arguments"}, Line{"error", "Invalid arguments"},
                                       Line{"error", "Failed at IPersistFile::Save. HRESULT:-2147024893"},
                                       Line{"error", "Failed at IShellLinkW::SetPath. HRESULT:-2147024809"}));
}

// A shortcut goes only where nothing of its name is, or over a shortcut to
// the same target with the same arguments; whatever else is there is left
// byte for byte, and no temporary file stays beside it.
TEST_F(WinUtilsTest, CreateShortcutNeverReplacesWhatIsNotTheSameShortcut) {
  namespace fs = std::filesystem;
  const std::string desktop = env.makeDir("Desktop");
  const std::string at = desktop + "/Outer Game.lnk";
  nr::platform::ShellLink own;
  own.target = "/home/user/bin/outer";
  int error = 0;
  // Each maker puts a different occupant at the same path, and the loop runs it after clearing
  // that path. The binary file's text is given its length, 19 (4 bytes up to the last null plus 15
  // letters), because a plain C string would end after the "L".
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"the user's link to another program", [&] { ASSERT_TRUE(nr::platform::writeShellLink(at, own, error)); }},
      {"a link to the same program with other arguments",
       [&] {
         nr::platform::ShellLink other;
         other.target = "/opt/nerith/launcher";
         other.arguments = "--game=other";
         ASSERT_TRUE(nr::platform::writeShellLink(at, other, error));
       }},
      {"a file that is no link file", [&] { env.writeFile("Desktop/Outer Game.lnk", std::string("L\0\0\0binary shortcut", 19)); }},
      {"a symbolic link", [&] { fs::create_symlink(env.writeFile("elsewhere.txt", "kept"), at); }},
      {"a folder", [&] { fs::create_directory(at); }},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symbolic link itself and not its target, and a path that is not there
    // is no error, so the first round works too.
    fs::remove_all(at);
    c.make();
    const auto before = nr::test::fileTree(desktop, {"Outer Game.lnk"});
    // is_symlink looks at the name without following it, so a link swapped for a regular file is
    // noticed even where the content reads the same.
    const bool wasLink = fs::is_symlink(at);
    EXPECT_FALSE(wu::CreateShortcut("/opt/nerith/launcher", "--game=42", at, "", 1, "", "", -1)) << c.what;
    EXPECT_EQ(nr::test::fileTree(desktop, {"Outer Game.lnk"}), before) << c.what;
    EXPECT_EQ(fs::is_symlink(at), wasLink) << c.what;
  }
  const Line kept{"error", "Failed at IPersistFile::Save. HRESULT:-2147024816, '" + at +
                               "' is there and is no shortcut to this target: kept"};
  // One identical line per case, five in all, since the path never changes. The code is
  // 0x80070050, file exists. The parentheses matter: they select the vector constructor taking a
  // count and a value.
  EXPECT_EQ(log.lines(), std::vector<Line>(std::size(cases), kept));
  // Its own shortcut (same target and arguments) is written again.
  fs::remove_all(at);
  // The first call writes to a free name, the second over its own result. Only the icon differs
  // between them, so the icon is no part of what makes two shortcuts the same.
  ASSERT_TRUE(wu::CreateShortcut("/opt/nerith/launcher", "--game=42", at, "", 1, "", "/old.ico", 0));
  ASSERT_TRUE(wu::CreateShortcut("/opt/nerith/launcher", "--game=42", at, "", 1, "", "/new.ico", 0));
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(at, link));
  EXPECT_EQ(link.iconPath, "/new.ico");
  // A single entry on the desktop means the rewrite left no temporary file next to the link.
  EXPECT_EQ(nr::test::fileTree(desktop).size(), 1u);
}

TEST_F(WinUtilsTest, AFailingOptionalShortcutStepWarnsAndTheLinkIsStillSaved) {
  const std::string path = env.path("link.lnk");
  // The description, show command, working directory and icon are each refused with 0x80070057,
  // yet the call returns true. Unlike a refused target, these give warnings, and they are logged
  // in the order the fields are set.
  ASSERT_TRUE(wu::CreateShortcut("/opt/app", "-x", path, std::string(1100, 'd'), 12, std::string(5000, 'w'),
                                 std::string(5000, 'i'), 3));
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(path, link));
  EXPECT_EQ(link.target, "/opt/app");
  EXPECT_EQ(link.arguments, "-x");
  EXPECT_EQ(link.description, "");
  const std::string e = ". HRESULT:-2147024809";
  EXPECT_THAT(log.lines(), ElementsAre(Line{"warning", "Failed at IShellLinkW::SetDescription" + e},
                                       Line{"warning", "Failed at IShellLinkW::SetShowCmd" + e},
                                       Line{"warning", "Failed at IShellLinkW::SetWorkingDirectory" + e},
                                       Line{"warning", "Failed at IShellLinkW::SetIconLocation" + e}));
}

TEST_F(WinUtilsTest, CreateShortcutNeedsASingleThreadedApartment) {
  // Starts as true so that the test also fails if the thread's ASSERT returns before the helper is
  // called.
  bool ok = true;
  // A COM apartment belongs to a thread, so the unsuitable one is set up on a thread of its own
  // and leaves the test's thread alone. The join comes before ok is read, which keeps that read
  // free of a race.
  std::thread([&] {
    ASSERT_GE(nr::platform::comInitialize(true), 0);
    ok = wu::CreateShortcut("/opt/app", "", env.path("mta.lnk"), "", 0, "", "", -1);
    nr::platform::comUninitialize();
  }).join();
  EXPECT_FALSE(ok);
  EXPECT_THAT(log.lines(), Contains(Line{"error", "Failed to initialize COM environment"}));
}

TEST_F(WinUtilsTest, AutorunEntryIsTheQuotedPathAndMatchesIgnoringCase) {
  // The spaces in the path are why the stored command needs quotes: without them its end could not
  // be told from the start of arguments.
  const std::string exe = "/opt/My Games/Launcher.bin";
  ASSERT_TRUE(wu::SetEnableAutoRunOnUserLogin("NerithLauncher", true, exe));
  EXPECT_EQ(stringValue(kRun, "NerithLauncher"), "\"" + exe + "\"");
  EXPECT_TRUE(wu::IsAutoRunOnUserLoginEnabled("NerithLauncher", exe));

  setRaw("WithArgs", "\"" + exe + "\" --silent");
  const struct {
    std::string path;
    bool enabled;
  } cases[] = {
      {"/OPT/my games/LAUNCHER.BIN", true},
      {"/opt/My Games/Launcher.bix", false},  // same length, another file
      {"\"" + exe + "\"", false},             // the quotes are not part of the path
      {"/opt/My Games/Launcher.bin --silent", false},
  };
  // The stored entry carries "--silent", but only its quoted part is compared, ignoring case. The
  // caller's path is taken literally, so one with quotes or arguments added does not match.
  for (const auto& c : cases) EXPECT_EQ(wu::IsAutoRunOnUserLoginEnabled("WithArgs", c.path), c.enabled) << c.path;

  // Removal needs only the item name, so an empty path is accepted here, while enabling with one
  // is refused in the next test.
  ASSERT_TRUE(wu::SetEnableAutoRunOnUserLogin("NerithLauncher", false, ""));
  EXPECT_EQ(stringValue(kRun, "NerithLauncher"), "<missing>");
  EXPECT_TRUE(wu::SetEnableAutoRunOnUserLogin("NerithLauncher", false, exe)) << "removing what is not there";
  EXPECT_FALSE(wu::IsAutoRunOnUserLoginEnabled("NerithLauncher", exe));
  EXPECT_EQ(stringValue(kRun, "WithArgs"), "\"" + exe + "\" --silent") << "other entries stay";
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(Line{"info", "Successfully added auto run item:NerithLauncher"}));
  EXPECT_THAT(lines, Contains(Line{"info", "Reg value NerithLauncher=\"" + exe + "\""}));
  EXPECT_THAT(lines, Contains(Line{"info", "Successfully removed auto run item:NerithLauncher"}));
  EXPECT_THAT(lines, Contains(Line{"info", "Reg value:NerithLauncher not found in path:" + kRun + ", code:2"}));
}

TEST_F(WinUtilsTest, AutorunRefusesBadArgumentsAndReportsRegistryFailures) {
  EXPECT_FALSE(wu::IsAutoRunOnUserLoginEnabled("", "/opt/app"));
  EXPECT_FALSE(wu::SetEnableAutoRunOnUserLogin("", true, "/opt/app"));
  EXPECT_FALSE(wu::SetEnableAutoRunOnUserLogin("App", true, ""));
  setRaw("Empty", "");
  // /proc/self/exe is Linux's link to the running program, which gives the real path of this test
  // binary.
  EXPECT_FALSE(wu::IsAutoRunOnUserLoginEnabled("Empty", std::filesystem::read_symlink("/proc/self/exe").string()))
      << "an empty entry starts nothing, not this program";

  // A write-protected Run key: the entry can be read but not changed.
  setRaw("App", "\"/opt/app\"");
  ASSERT_EQ(reg::setWriteProtected(kCU, kRun, true), 0);
  EXPECT_TRUE(wu::IsAutoRunOnUserLoginEnabled("App", "/opt/app"));
  EXPECT_FALSE(wu::SetEnableAutoRunOnUserLogin("App", false, ""));
  EXPECT_EQ(stringValue(kRun, "App"), "\"/opt/app\"");
  // The protection is lifted first so that the key can be deleted in the next step.
  ASSERT_EQ(reg::setWriteProtected(kCU, kRun, false), 0);

  ASSERT_EQ(reg::deleteTree(kCU, kRun), 0);
  EXPECT_FALSE(wu::IsAutoRunOnUserLoginEnabled("App", "/opt/app"));
  EXPECT_FALSE(wu::SetEnableAutoRunOnUserLogin("App", true, "/opt/app"));
  EXPECT_EQ(reg::openKey(kCU, kRun), 2) << "the Run key is opened, never created";
  // Eight helper calls gave one line each: three refused arguments, two values read, a write
  // denied with 5, then a lookup and a write on the deleted key, both with 2. stringValue asks the
  // registry directly and adds no line.
  EXPECT_THAT(log.lines(),
              ElementsAre(Line{"error", "Invalid auto run item name"}, Line{"error", "Invalid auto run item name"},
                          Line{"error", "Invalid auto run item exe file path"}, Line{"info", "Reg value Empty="},
                          Line{"info", "Reg value App=\"/opt/app\""},
                          Line{"error", "Failed to create/open reg key:" + kRun + ", error:5"},
                          Line{"info", "Reg path:" + kRun + " not found, code:2"},
                          Line{"error", "Failed to create/open reg key:" + kRun + ", error:2"}));
}

TEST_F(WinUtilsTest, ProtocolHandlerRegistersTheQuotedCommandLine) {
  const std::string exe = env.writeFile("bin/Nerith Launcher", "#!/bin/sh\n");
  // A missing program gives a plain false. The 300-character name at the end of the test is
  // different: the status query itself fails there, and that exception is let through.
  EXPECT_FALSE(wu::RegisterAppProtocolHandler("nerith", env.path("bin/missing")));
  EXPECT_FALSE(wu::RegisterAppProtocolHandler("", exe));
  EXPECT_EQ(reg::openKey(kCU, "Software\\Classes\\nerith"), 2) << "nothing written";

  ASSERT_TRUE(wu::RegisterAppProtocolHandler("nerith", exe));
  EXPECT_EQ(stringValue("Software\\Classes\\nerith", "URL Protocol"), "nerith");
  reg::Value v;
  ASSERT_EQ(reg::queryValue(kCU, "Software\\Classes\\nerith", "UseOriginalUrlEncoding", v), 0);
  EXPECT_EQ(v.type, reg::kDword);
  // The number 1 as a DWORD, stored in four bytes with the lowest first.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{1, 0, 0, 0}));
  // The empty name addresses the key's default value, where the shell looks up the command. It
  // puts the URL in place of %1, and the quotes keep it a single argument.
  EXPECT_EQ(stringValue("Software\\Classes\\nerith\\shell\\open\\command", ""), "\"" + exe + "\" \"--url=%1\"");
  // The two refusals above are covered as well: they return false without logging.
  EXPECT_TRUE(log.lines().empty());

  // A status that cannot be read reaches the caller.
  EXPECT_THROW(wu::RegisterAppProtocolHandler("nerith", env.path(std::string(300, 'n'))),
               std::filesystem::filesystem_error);
}

TEST_F(WinUtilsTest, ProtocolHandlerReportsEachWriteThatFails) {
  const std::string exe = env.writeFile("app", "x");
  // The whole path is created up front so that the innermost key can be protected while its
  // parents stay writable.
  ASSERT_EQ(reg::createKey(kCU, "Software\\Classes\\locked\\shell\\open\\command"), 0);
  ASSERT_EQ(reg::setWriteProtected(kCU, "Software\\Classes\\locked\\shell\\open\\command", true), 0);
  EXPECT_FALSE(wu::RegisterAppProtocolHandler("locked", exe));
  EXPECT_EQ(stringValue("Software\\Classes\\locked", "URL Protocol"), "locked") << "earlier writes stay";
  // With the outer key protected too, the second call fails there and logs only that key, which
  // shows that registration ends at the first failed write. Nothing is rolled back: the values
  // written by the first call remain.
  ASSERT_EQ(reg::setWriteProtected(kCU, "Software\\Classes\\locked", true), 0);
  EXPECT_FALSE(wu::RegisterAppProtocolHandler("locked", exe));
  EXPECT_THAT(log.lines(),
              ElementsAre(Line{"error", "Failed to create/open reg key:Software\\Classes\\locked\\shell\\open\\command, error:5"},
                          Line{"error", "Failed to create/open reg key:Software\\Classes\\locked, error:5"}));
}

TEST_F(WinUtilsTest, TransactedMoveLeavesBothFilesAloneWhenItFails) {
  const std::string src = env.writeFile("a/src", "new"), dst = env.writeFile("b/dst", "old");
  // The last argument decides whether an existing destination may be replaced. With false the move
  // fails with 183 and both files keep their content.
  EXPECT_FALSE(wu::MoveFileAsTransaction(src, dst, false));
  EXPECT_EQ(nr::test::readFile(src), "new");
  EXPECT_EQ(nr::test::readFile(dst), "old");
  EXPECT_TRUE(wu::MoveFileAsTransaction(src, dst, true));
  EXPECT_FALSE(std::filesystem::exists(src));
  EXPECT_EQ(nr::test::readFile(dst), "new");
  // The source was moved away by the call above, so this one fails with 2 although the destination
  // is free.
  EXPECT_FALSE(wu::MoveFileAsTransaction(src, env.path("b/other"), false));
  EXPECT_THAT(log.lines(), ElementsAre(Line{"error", "Failed to add file moving operation to transaction:183"},
                                       Line{"error", "Failed to add file moving operation to transaction:2"}));
}

TEST_F(WinUtilsTest, AppUserModelIdsAreKeptForTheProcessAndEachWindow) {
  EXPECT_FALSE(wu::SetProcessAppUserModelID(""));
  // One character more than the 128 Windows allows in an app id. Neither refusal of the process id
  // logs anything, as the list at the end shows.
  EXPECT_FALSE(wu::SetProcessAppUserModelID(std::string(129, 'a')));
  ASSERT_TRUE(wu::SetProcessAppUserModelID("Nerith.Launcher.Global"));
  EXPECT_EQ(nr::platform::processAppUserModelId(), "Nerith.Launcher.Global");
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "Nerith.Launcher.Global");

  // The address of this int serves as the window handle; all the test needs is a non-null value to
  // store and look up by.
  int window = 0;
  // Everything is invalid here but only hWnd is logged, so the handle is checked first and the
  // first bad argument ends the call.
  EXPECT_FALSE(wu::SetWindowAppUserModelInfo(nullptr, "", "", ""));
  EXPECT_FALSE(wu::SetWindowAppUserModelInfo(&window, "", "name", "/opt/app"));
  EXPECT_FALSE(wu::SetWindowAppUserModelInfo(&window, "id", "", "/opt/app"));
  EXPECT_FALSE(wu::SetWindowAppUserModelInfo(&window, "id", "name", ""));
  // The arguments are valid this time, so the call reaches the property store and fails with
  // 0x800401F0, COM not initialised. It has to run before the guard below exists.
  EXPECT_FALSE(wu::SetWindowAppUserModelInfo(&window, "id", "name", "/opt/app")) << "COM is not initialised";
  {
    wu::COMGuard com;
    ASSERT_TRUE(com.isInitialized());
    EXPECT_TRUE(wu::SetWindowAppUserModelInfo(&window, "Nerith.Game", "Game", "/opt/app --game=1"));
  }
  // Read after the guard has gone out of scope: the window's values outlast the COM session that
  // set them.
  nr::platform::WindowAppUserModel info;
  ASSERT_TRUE(nr::platform::windowAppUserModel(&window, info));
  EXPECT_EQ(info.id, "Nerith.Game");
  EXPECT_EQ(info.relaunchDisplayName, "Game");
  EXPECT_EQ(info.relaunchCommand, "/opt/app --game=1");
  EXPECT_THAT(log.lines(), ElementsAre(Line{"error", "Invalid arguments: hWnd"},
                                       Line{"error", "Invalid arguments: appUserModelId"},
                                       Line{"error", "Invalid arguments: appUserModelName"},
                                       Line{"error", "Invalid arguments: target"},
                                       Line{"error", "Faild to property store. HRESULT:-2147221008"}));
}

}  // namespace
