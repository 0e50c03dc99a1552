#pragma once
// Tests that install a payload packed by nr-pack through the main window:
// the data center's appended-data fields restored afterwards, the runtime
// marked installed, packing, the default install folder and a quick install.
#include "InstallPage.h"
#include "MainWindow.h"
#include "PagesFixture.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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

  // Packs payload/ behind setup.exe with config.json into NRSetup.exe.
  void PackFile() {
    QProcess pack;
    pack.start(Q(nr::test::binDir() + "/nr-pack"),
               {"make", "--exe", Q(env.path("setup.exe")), "--payload", Q(env.path("payload")), "--config",
                Q(env.path("config.json")), "--out", Q(env.path("NRSetup.exe"))});
    ASSERT_TRUE(pack.waitForFinished(60000));
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAllStandardError().toStdString();
  }
  // The same, and the data center reads it.
  void Pack() {
    PackFile();
    DataCenter::instance()->Reload(Q(env.path("NRSetup.exe")));
    ASSERT_TRUE(DataCenter::instance()->HasConfig());
  }
  // config.json with `key` set to `value`, packed into NRSetup.exe.
  void PackWith(const char* key, const QString& value) {
    QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(nr::test::readFile(env.path("config.json")))).object();
    json.insert(QString::fromLatin1(key), value);
    env.writeFile("config.json", QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString());
    PackFile();
  }
  // The trailer of NRSetup.exe made to name `offset` as the archive's.
  void SetArchiveOffset(qint64 offset) {
    QFile f(Q(env.path("NRSetup.exe")));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QByteArray all = f.readAll();
    QByteArray bytes;
    for (int i = 0; i < 8; ++i) bytes.append(static_cast<char>((static_cast<quint64>(offset) >> (8 * i)) & 0xFF));
    f.seek(all.lastIndexOf(QByteArray("\x15\xCD\x5B\x07\0\0\0\0", 8)) + 24);
    f.write(bytes);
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
