#pragma once
// Tests that install a payload packed by nr-pack through the main window:
// the data center's appended-data fields restored afterwards, the runtime
// marked installed, packing, the default install folder and a quick install.
#include "InstallPage.h"
#include "MainWindow.h"
#include "PagesFixture.h"

#include <QCheckBox>
#include <QProcess>

namespace pages {

class PackedInstallerTest : public PagesTest {
 public:
  void SetUp() override {
    PagesTest::SetUp();
    DataCenter* dc = DataCenter::instance();
    saved = {dc->executablePath, dc->needSpace, dc->archiveSize, dc->compressDatapos};
    RegistrySettings(QString::fromLatin1(MainWindow::kVcRuntimeKey)).setValue(QStringLiteral("Installed"), 1);
  }
  void TearDown() override {
    DataCenter* dc = DataCenter::instance();
    dc->executablePath = saved.exe;
    dc->needSpace = saved.need;
    dc->archiveSize = saved.size;
    dc->compressDatapos = saved.offset;
    PagesTest::TearDown();
  }

  // Packs payload/ behind setup.exe with config.json and makes the data
  // center read it.
  void Pack() {
    QProcess pack;
    pack.start(Q(nr::test::binDir() + "/nr-pack"),
               {"make", "--exe", Q(env.path("setup.exe")), "--payload", Q(env.path("payload")), "--config",
                Q(env.path("config.json")), "--out", Q(env.path("NRSetup.exe"))});
    ASSERT_TRUE(pack.waitForFinished(60000));
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAllStandardError().toStdString();
    DataCenter::instance()->Reload(Q(env.path("NRSetup.exe")));
    ASSERT_TRUE(DataCenter::instance()->HasConfig());
  }

  std::string Folder() const { return env.path("platform/Program Files/Nerith Launcher"); }

  // Quick install with the agreement given on the page.
  void Start(MainWindow& w) {
    InstallPage* page = w.GetInstallPage();
    page->findChild<QCheckBox*>(QStringLiteral("checkBox"))->setChecked(true);
    page->findChild<QPushButton*>(QStringLiteral("quickInstall"))->pressed();
  }

 private:
  struct Saved {
    QString exe;
    qint64 need, size, offset;
  } saved;
};

}  // namespace pages
