#pragma once
// Shared set-up of the install page and custom install dialog tests: a fresh
// machine, a configuration in the data center (restored afterwards), fixture
// volumes, uninstall entries, the reports queued by the page and an answerer
// for the page's blocking message boxes.
#include "DataCenter.h"
#include "InstallerAppManager.h"
#include "InstallerRegistry.h"
#include "RegistrySettings.h"
#include "Reporter.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <fstream>
#include <memory>

// Readable texts in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pages {

// Saves a screenshot into `folder` (the test's own) and, when
// NR_SCREENSHOT_DIR names a folder to keep pictures in, there too.
inline void KeepPicture(const QImage& image, const std::string& folder, const std::string& name) {
  QStringList files{QDir(QString::fromStdString(folder)).filePath(QString::fromStdString(name))};
  const QByteArray chosen = qgetenv("NR_SCREENSHOT_DIR");
  if (!chosen.isEmpty()) files << QDir(QString::fromLocal8Bit(chosen)).filePath(QString::fromStdString(name));
  for (const QString& file : files) {
    EXPECT_TRUE(image.save(file)) << file.toStdString();
    std::printf("screenshot: %s\n", qPrintable(file));
  }
}

constexpr qint64 kReserve = 10485760;
constexpr qint64 kTiB = 1099511627776LL;

class PagesTest : public ::testing::Test {
 public:
  void SetUp() override {
    DataCenter* dc = DataCenter::instance();
    savedConfig = dc->config;
    savedNeed = dc->needSpace;
    savedRead = dc->HasConfig();
    savedSize = dc->archiveSize;
    savedOffset = dc->compressDatapos;
    // A configuration and a payload as if read from the appended data.
    dc->SetConfigRead(true);
    dc->archiveSize = 1;
    dc->compressDatapos = 1;
    dc->failCode = 0;
    dc->retryTimes = 0;
    dc->installPath.clear();
    dc->createDesktopShortcut = true;
    dc->autoRun = false;
    InstallerConfig& c = dc->config;
    c.ProductName = QStringLiteral("Quaylight");
    c.Channel = QStringLiteral("1");
    c.SubChannel = QStringLiteral("0");
    c.Region = QStringLiteral("os");
    c.EnvValue = QStringLiteral("production");
    c.InstallAppendPath = QStringLiteral("Nerith Launcher");
    c.LauncherExeName = QStringLiteral("launcher.exe");
    c.LauncherVersion = QStringLiteral("1.0.0.0");
    c.ProtocolUrl = QStringLiteral("https://legal.example/{lang}/terms");
    c.PrivacyProtocolUrl = QStringLiteral("https://legal.example/{lang}/privacy");
    c.ChildPrivacyProtocolUrl = QStringLiteral("https://legal.example/{lang}/child");
    SetLanguages({QStringLiteral("zh-cn"), QStringLiteral("en-us")}, QStringLiteral("en-us"));
    dc->needSpace = 0;
    // The whole test folder is one large volume unless a test lists more.
    volumes = {{env.dir(), kTiB, kTiB}};
    WriteVolumes();
    InstallerAppManager::instance()->GetReporter()->SetUploadEnabled(false);
  }

  void TearDown() override {
    DataCenter* dc = DataCenter::instance();
    dc->config = savedConfig;
    dc->needSpace = savedNeed;
    dc->SetConfigRead(savedRead);
    dc->archiveSize = savedSize;
    dc->compressDatapos = savedOffset;
    dc->GetLanguageOperator()->SetSupportLanges(savedConfig.SupportLanguage);
    InstallerAppManager::instance()->GetReporter()->SetUploadEnabled(false);
  }

  // The supported languages and the current one.
  void SetLanguages(const QStringList& codes, const QString& current) {
    DataCenter* dc = DataCenter::instance();
    dc->config.SupportLanguage = codes;
    dc->GetLanguageOperator()->SetSupportLanges(codes);
    dc->GetLanguageOperator()->SetDefaultLang(codes.value(0));
    QTranslator unused;
    dc->GetLanguageOperator()->InitTranslator(&unused, current);
  }

  struct Volume {
    std::string folder;
    qint64 total;
    qint64 available;  // -1: cannot be measured
  };
  // A folder below the test folder made a volume with `available` bytes.
  std::string AddVolume(const std::string& rel, qint64 available) {
    const std::string folder = env.makeDir(rel);
    volumes.push_back({folder, kTiB, available});
    WriteVolumes();
    return folder;
  }
  void WriteVolumes() {
    env.makeDir("platform/system");
    std::ofstream out(env.path("platform/system/volumes"));
    for (const Volume& v : volumes) {
      out << v.folder << '\t' << v.total << '\t';
      if (v.available < 0)
        out << "-";
      else
        out << v.available;
      out << '\n';
    }
  }

  static QString UninstallKey(const QString& name) {
    return QStringLiteral("%1\\%2").arg(QLatin1String(InstallerRegistry::kUninstallRoot), name);
  }
  // An uninstall entry of another program.
  static void AddUninstallEntry(const QString& name, const QString& marker, const QString& installPath) {
    RegistrySettings s(UninstallKey(name));
    s.setValue(QStringLiteral("Quaylight"), marker);
    s.setValue(QStringLiteral("InstallPath"), installPath);
  }
  static RegistrySettings OwnUninstallKey() { return RegistrySettings(UninstallKey(InstallerRegistry::UninstallKeyName())); }

  static Reporter* reporter() { return InstallerAppManager::instance()->GetReporter(); }
  // c_body of the last queued report, with its action name as "action".
  static QJsonObject LastReport() {
    const QList<QJsonObject>& records = reporter()->PendingRecords();
    if (records.isEmpty()) return {};
    const QJsonObject info = records.last().value("uploadContent").toObject().value("logInfo").toObject();
    QJsonObject body = info.value("c_body").toObject();
    body.insert("action", info.value("action_name"));
    return body;
  }

  static QString Q(const std::string& s) { return QString::fromStdString(s); }

  nr::test::TempEnv env;
  std::vector<Volume> volumes;

 private:
  InstallerConfig savedConfig;
  qint64 savedNeed = 0;
  bool savedRead = false;
  qint64 savedSize = 0, savedOffset = 0;
};

// Answers every message box that opens modal while it lives with OK (or
// Cancel) and keeps its texts.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(const char* button = "btnOk") {
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [this, button] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal->objectName() != QLatin1String("DlgMessageBox") || !modal->isVisible()) return;
      titles << modal->findChild<QLabel*>(QStringLiteral("labelTitle"))->text();
      texts << modal->findChild<QLabel*>(QStringLiteral("textBrowser"))->text();
      modal->findChild<QPushButton*>(QString::fromLatin1(button))->click();
    });
    timer.start();
  }
  QStringList titles;
  QStringList texts;

 private:
  QTimer timer;
};

}  // namespace pages
