// The installer end to end, offscreen: a demo product packed by nr-pack,
// installed through the main window with reports going to a loopback
// server, then removed by its own uninstall.exe; the machine is left as it
// was.
#include "MachineState.h"
#include "PackedInstaller.h"
#include "nrplatform/Registry.h"
#include "nrplatform/ShellLink.h"
#include "nrtest/EventLoop.h"
#include "nrtest/HttpTestServer.h"

#include <QCheckBox>
#include <QProcess>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
namespace reg = nr::platform::registry;

namespace pages {
namespace {

// Names the payload folder, goes into the configuration as LauncherVersion and is expected back as
// DisplayVersion, so the three cannot drift apart.
const char* const kVersion = "1.2.0.0";

// The relative paths of everything below a folder, for comparing before and after; file contents
// are not looked at. Errors do not throw: a missing folder gives an empty set, and a failing step
// ends the walk with what was found so far.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    out.insert(fs::relative(it->path(), dir).string());
  return out;
}

class EndToEndTest : public PackedInstallerTest {
 public:
  void SetUp() override {
    PackedInstallerTest::SetUp();
    // The server has to run before config.json is written, because its address goes into
    // ReportUrl.
    ASSERT_TRUE(server.start());
    server.setFallback(nr::test::HttpRoute::json("{}"));
    const std::string v = std::string("payload/") + kVersion;
    // When started, this script leaves its arguments in a file named after itself with ".run"
    // added.
    env.writeFile(v + "/launcher.exe", "#!/bin/sh\necho \"$@\" > \"$0.run\"\n");
    fs::permissions(env.path(v + "/launcher.exe"), fs::perms::owner_all);
    env.writeFile(v + "/QLTHelper.exe", "helper");
    env.writeFile("payload/vc_redist.x64.exe", "#!/bin/sh\nexit 0\n");
    // The real uninstaller is packed, since the test later starts the installed copy.
    fs::copy_file(nr::test::binDir() + "/uninstall.exe", env.path("payload/uninstall.exe"));
    env.writeFile("setup.exe", std::string(4096, 's'));
    env.writeFile("config.json",
                  std::string(R"({"ProductName":"Quaylight","Channel":"1","SubChannel":"0","Region":"os",
        "EnvValue":"production","InstallAppendPath":"Nerith Launcher","LauncherExeName":"launcher.exe",
        "CompanyName":"Nerith","PrimaryGame":"game_a","I18nName":{"en-us":"Game A"},"StartMenuDir":"Nerith",
        "ReportUrl":")") + server.baseUrl() + R"(/report","LauncherVersion":")" + kVersion +
                      R"(","SupportLanguage":["en-us","zh-cn"],"DefaultLanguage":"en-us"})");
    // The file's presence alone makes the machine count as having an NVIDIA driver, without which
    // no profile could be created.
    env.writeFile("platform/nvidia/driver", "");
    // These folders exist before the installation, so they belong to the state that the
    // uninstaller must leave behind.
    env.makeDir("home/Desktop");
    env.makeDir("home/.local/share/applications");  // the Start menu a machine has
  }
  nr::test::HttpTestServer server;
};

TEST_F(EndToEndTest, PackInstallReportAndUninstall) {
  Pack();

  // Taken after packing and before the window exists, so that whatever the installation adds shows
  // up as a difference.
  const std::string registryBefore = registryDump();
  const auto homeBefore = entries(env.path("home"));
  const auto profilesBefore = profileNames();

  reporter()->SetUploadEnabled(true);
  const std::string folder = Folder();
  {
    // The window lives only in this block and is gone before the results are checked and the
    // uninstaller runs.
    MainWindow w;
    Start(w);
    // 2 is the finish page.
    ASSERT_TRUE(nr::test::waitUntil([&] { return w.pageState == 2; }, 60000));
    // Reports may still be queued when the finish page appears. They are pushed out here, and the
    // loop then waits until the server has received the one for the end of the installation.
    reporter()->Flush();
    ASSERT_TRUE(nr::test::waitUntil([&] {
      for (const auto& r : server.requests())
        if (r.body.find("qlt_self_install_end") != std::string::npos) return true;
      return false;
    }, 60000));
  }
  reporter()->SetUploadEnabled(false);
  // The server can have a report's body while the client still waits for the answer, so the run
  // goes on only when no upload is in flight.
  ASSERT_TRUE(nr::test::waitUntil([] { return !reporter()->UploadInFlight(); }, 60000));

  // Files, registry, links and the driver profile.
  EXPECT_TRUE(fs::is_regular_file(folder + "/launcher.exe"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/uninstall.exe"));
  EXPECT_TRUE(fs::is_regular_file(folder + "/config.ini"));
  RegistrySettings entry = OwnUninstallKey();
  EXPECT_EQ(entry.value("InstallPath").toString(), Q(folder));
  // Quoted, because the install path can contain spaces.
  EXPECT_EQ(entry.value("UninstallString").toString(), Q("\"" + folder + "/uninstall.exe\""));
  EXPECT_EQ(entry.value("DisplayVersion").toString(), kVersion);
  nr::platform::ShellLink link;
  ASSERT_TRUE(nr::platform::readShellLink(env.path("home/Desktop/Quaylight.lnk"), link));
  EXPECT_EQ(link.target, folder + "/launcher.exe");
  ASSERT_TRUE(nr::platform::readShellLink(env.path("home/Desktop/Game A.lnk"), link));
  // The second desktop link is named after the en-us text in I18nName and passes PrimaryGame to
  // the launcher.
  EXPECT_EQ(link.arguments, "--game=game_a");
  EXPECT_TRUE(fs::exists(env.path("home/.local/share/applications/Nerith/Quaylight.lnk")));
  // The key name joins product and region, "Quaylight-os". The command is the key's unnamed value,
  // and the shell puts the opened address in place of %1.
  EXPECT_EQ(RegistrySettings("HKEY_CURRENT_USER\\SOFTWARE\\Classes\\Quaylight-os\\shell\\open\\command")
                .value("Default")
                .toString(),
            Q("\"" + folder + "/launcher.exe\" \"--url=%1\""));
  const auto profiles = profileNames();
  EXPECT_NE(std::find(profiles.begin(), profiles.end(), "Nerith QLTHelper"), profiles.end());

  // The uninstaller leaves the machine as it was (the runtime key was there
  // before).
  QProcess un;
  un.start(Q(folder + "/uninstall.exe"), QStringList());
  ASSERT_TRUE(un.waitForFinished(60000));
  EXPECT_EQ(un.exitCode(), 0) << un.readAllStandardError().toStdString();
  // Whole dumps are compared instead of known keys, so a leftover of any name fails the test.
  EXPECT_EQ(registryDump(), registryBefore);
  EXPECT_EQ(entries(env.path("home")), homeBefore);
  EXPECT_EQ(profileNames(), profilesBefore);
  // Includes uninstall.exe itself, which was started from this folder.
  EXPECT_FALSE(fs::exists(folder));
}

// Installers of the demo product whose file was made hostile, each run in a
// process of its own: the box says the installer is damaged and the run
// ends; the folder around the chosen one and the home folder are as before,
// and the registry holds no trace of an installation (what every start
// writes, the remembered language and the device id, may be there).
TEST_F(EndToEndTest, AHostileInstallerIsRefusedBeforeAnythingIsWritten) {
  // Each case starts again from this text, so that one case's change does not carry over into the
  // next.
  const std::string good = nr::test::readFile(env.path("config.json"));
  struct Case {
    const char* name;
    const char* key;
    QString value;
    // When true, the archive offset is set to 16, which lies inside the program; the configuration
    // value of that case is an ordinary one.
    bool archiveIntoProgram;
  };
  // The NUL is added as a QChar, since a plain C string would end there; "..", NUL, "x" cut at the
  // NUL would be read as "..". The padding is 6 << 20 = 6291456 spaces, which compress to very
  // little, so only the inflated size is large.
  const Case cases[] = {
      {"folder name with a NUL", "InstallAppendPath", QStringLiteral("..") + QChar(0) + QStringLiteral("x"), false},
      {"launcher name with a NUL", "LauncherExeName", QStringLiteral("launcher.exe") + QChar(0), false},
      {"configuration inflating beyond its cap", "Padding", QString(6 << 20, ' '), false},
      {"archive offset into the program", "Publisher", QStringLiteral("Nerith"), true},
  };
  // Files with names the installer also uses, outside the chosen folder: a run that strayed there,
  // or cleaned up there, would change or delete them.
  env.writeFile("platform/Program Files/QLTHelper.exe", "the user's helper");
  env.writeFile("platform/Program Files/uninstall.exe", "the user's uninstaller");
  const auto around = nr::test::fileTree(env.path("platform/Program Files"));
  const auto homeBefore = entries(env.path("home"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.writeFile("config.json", good);
    PackWith(c.key, c.value);
    if (c.archiveIntoProgram) SetArchiveOffset(16);
    QProcess driver;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Leaks found at exit would change the driver's exit code. The option is appended, so
    // inherited options stay and this one, coming last, wins.
    e.insert("ASAN_OPTIONS", e.value("ASAN_OPTIONS") + ":detect_leaks=0");
    driver.setProcessEnvironment(e);
    driver.start(Q(nr::test::binDir() + "/nrsetup-driver"), {Q(env.path("NRSetup.exe")), "btnOk"});
    ASSERT_TRUE(driver.waitForFinished(60000));
    EXPECT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();
    // The full output is compared, so an extra line, such as a second box, fails as well.
    EXPECT_EQ(driver.readAllStandardOutput().toStdString(),
              "box=message_installer_damaged_download_again\npage=0\nfail=1001\nleft=none\nexited\n");
    EXPECT_EQ(nr::test::fileTree(env.path("platform/Program Files")), around);
    const std::string registry = registryDump();
    // Searched as plain text in the whole dump, so a hit in any key, name or value counts.
    for (const char* value : {"InstallPath", "DisplayIcon", "UninstallString", "ExeName", "Source", "shell"})
      EXPECT_EQ(registry.find(value), std::string::npos) << value << " in\n" << registry;
    // An empty line directly after the key's name means that the Run key holds no values.
    EXPECT_NE(registry.find("CurrentVersion\\Run\n\n"), std::string::npos) << registry;
    EXPECT_EQ(entries(env.path("home")), homeBefore);
  }
}

}  // namespace
}  // namespace pages
