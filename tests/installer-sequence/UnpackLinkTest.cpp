// A link put into the install folder while the installer unpacks (as
// another user who could write there would put a junction) is never
// written through: 7-Zip writes only into the job's own folder, and what
// it wrote is moved into place through the rooted layer.
#include "MainWindow.h"
#include "PackedInstaller.h"
#include "SetupFolder.h"
#include "UnpackTask.h"
#include "nrtest/EventLoop.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace pages {
namespace {

// Runs the whole installer twice against a small packed payload and plants a symbolic link in the
// install folder at a chosen stage of the unpack. The fixture writes the payload, each case packs
// it, and the unpack hook makes the link while the window's run is under way. A timer cancels the
// message box that follows, and the checks then compare the link's target with a snapshot taken
// beforehand.
const char* const kVersion = "1.2.0.0";

class UnpackLinkTest : public PackedInstallerTest {
 public:
  // The payload must hold the names that the cases replace by links, the version folder and
  // uninstall.exe, or the run would have nothing to write at those places.
  void SetUp() override {
    PackedInstallerTest::SetUp();
    env.writeFile(std::string("payload/") + kVersion + "/launcher.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(env.path(std::string("payload/") + kVersion + "/launcher.exe"), fs::perms::owner_all);
    env.writeFile(std::string("payload/") + kVersion + "/QLT.exe", "main program");
    env.writeFile("payload/QLTHelper.exe", "helper");
    env.writeFile("payload/uninstall.exe", "uninstall");
    env.writeFile("setup.exe", std::string(4096, 's'));
    env.writeFile("config.json", std::string(R"({"ProductName":"Quaylight","Channel":"1","SubChannel":"0",
        "Region":"os","EnvValue":"production","InstallAppendPath":"Nerith Launcher","LauncherExeName":"launcher.exe","LauncherVersion":")") +
                                     kVersion + R"(","SupportLanguage":["en-us","zh-cn"],"DefaultLanguage":"en-us"})");
  }
};

TEST_F(UnpackLinkTest, ALinkSwappedInDuringTheUnpackIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    UnpackJob::Stage at;
    std::string link;    // below the install folder
    std::string target;  // what it leads to, below the test folder
  };
  const Case cases[] = {
      {"version folder, while 7-Zip runs", UnpackJob::Stage::Unpacking, kVersion, "elsewhere"},
      {"a file's name, while the files move in", UnpackJob::Stage::Moving, "uninstall.exe", "elsewhere/victim.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the link of the case before; remove_all deletes a link itself, not what it leads to.
    fs::remove_all(Folder());
    fs::remove_all(env.path("elsewhere"));
    env.makeDir("elsewhere");
    env.writeFile("elsewhere/victim.dll", "the administrator's");
    const auto before = nr::test::fileTree(env.path("elsewhere"));
    Pack();
    bool swapped = false;
    UnpackJob::hook = [&](UnpackJob::Stage stage, UnpackControl&) {
      // create_symlink throws when the name is taken, so the link is made once even if the stage
      // is reported again.
      if (stage != c.at || swapped) return;
      swapped = true;
      fs::create_symlink(env.path(c.target), Folder() + "/" + c.link);
    };
    // The hook outlives the loop body but refers to its locals, and a failed ASSERT_TRUE returns
    // early. Declared before the window, this guard clears the hook after the window is gone.
    struct ResetHook {
      ~ResetHook() { UnpackJob::hook = nullptr; }
    } resetHook;
    MainWindow w;
    QStringList texts;
    QTimer answer;
    answer.setInterval(0);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != QLatin1String("DlgMessageBox") || !modal->isVisible()) return;
      texts << modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      modal->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
    });
    answer.start();
    Start(w);
    // Page 0 alone proves nothing, as a box must also have been answered and the job ended.
    ASSERT_TRUE(nr::test::waitUntil([&] { return !texts.isEmpty() && !w.UnpackRunning() && w.pageState == 0; }, 60000));
    // Without this, a run that failed before the stage would pass with no link ever planted.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(DataCenter::instance()->failCode, 1002);
    EXPECT_EQ(nr::test::fileTree(env.path("elsewhere")), before) << "nothing written or removed through the link";
    EXPECT_FALSE(fs::exists(Folder() + "/" + SetupFolder::kName)) << "nothing of the run is left";
  }
}

}  // namespace
}  // namespace pages
