#pragma once
// The installer's shared state: the appended configuration and its sizes,
// the language table and language operator, the player's install choices,
// the telemetry counters, the install source and the "utag" attribution.
#include "InstallerConfig.h"
#include "LanguageOperator.h"

#include <QList>
#include <QObject>
#include <QString>

struct LanguageEntry {
  QString code;  // lower-case catalogue code, "zh-cn"
  QString name;  // the language's own name
};

class InstallerRegistry;

class DataCenter : public QObject {
  Q_OBJECT

 public:
  // The process-wide data center, made on first use from the running
  // executable's appended data.
  static DataCenter* instance();

  // A data center read from another file (tests and tools).
  explicit DataCenter(const QString& executablePath);

  QString installPath;
  // The file the appended data was read from: the running installer.
  QString executablePath;
  InstallerConfig config;
  qint64 needSpace = 0;
  qint64 archiveSize = 0;
  qint64 compressDatapos = 0;
  QString utag;
  bool createDesktopShortcut = true;
  bool autoRun = false;
  int retryTimes = 0;
  int failCode = 0;
  QString source;

  // Whether a configuration was read from the appended data; without one
  // the record holds its defaults and nothing may be installed.
  bool HasConfig() const { return m_configRead; }
  // A configuration whose names are plain, with the names an installation
  // needs, and an archive in the appended data: something to install.
  bool CanInstall() const {
    return m_configRead && archiveSize > 0 && compressDatapos > 0 && config.UnplainName().isEmpty() &&
           config.MissingInstallName().isEmpty();
  }
  // Takes the record in `config` as read (tests and tools that fill it).
  void SetConfigRead(bool read) { m_configRead = read; }
  // Reads the appended data of another file in place of the running
  // installer's (tests and tools).
  void Reload(const QString& path);

  QString GetCurLanguage() const;
  LanguageOperator* GetLanguageOperator();
  QString GetLauncherName() const;
  QString GetLocalizedProductName() const;
  QString GetProductName() const;
  QString GetStartMenuDir() const;
  QString GetProtocolUrl() const;
  QString GetPrivacyProtocolUrl() const;
  QString GetChildPrivacyProtocolUrl() const;
  QString ReplaceLangMark(QString url) const;
  QList<LanguageEntry> GetSupportLanguages() const;
  QString GetLanguageCodeByName(const QString& name) const;
  const InstallerRegistry& GetRegistryHelper() const;

  // The install source and utag from a "_ua_" mark in the executable's path
  // (QCoreApplication::applicationFilePath(), or the path given).
  void InitSourceAndUtag();
  void InitSourceAndUtag(const QString& executablePath);

 private:
  void ReadConfig(const QString& executablePath);
  void InitLanguageTable();

  LanguageOperator m_languageOperator;
  QList<LanguageEntry> m_languageTable;
  bool m_configRead = false;
};
