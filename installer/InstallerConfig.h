#pragma once
// The installer's configuration record, filled from the JSON text appended
// to the installer. Member names are the JSON keys.
#include <QByteArray>
#include <QDebug>
#include <QMap>
#include <QString>
#include <QStringList>

struct InstallerConfig {
  QMap<QString, QString> I18nName;
  QString ProductName;
  QString ProductDisplayName;
  QString SrcPath;
  QString OutputPath;
  QString InstallerSingleId;
  QString InstallAppendPath;
  QString StartMenuDir;
  QString LauncherExeName;
  QString Publisher;
  QString WebSiteUrl;
  QString ProtocolUrl;
  QString PrivacyProtocolUrl;
  QString ChildPrivacyProtocolUrl;
  QString LauncherVersion;
  QString EnvValue;
  bool Preview = false;
  QString Region;
  QString ReportUrl;
  QString AppId;
  QString CPS;
  QString Channel;
  QString SubChannel;
  QStringList SupportLanguage{QStringLiteral("zh-cn")};
  QString DefaultLanguage{QStringLiteral("zh-cn")};
  QString Copyright;
  QString ExeCopyright;
  QString CompanyName;
  QString SignName;
  QString PrimaryGame;
  bool PackageType = false;

  // Deciphers the Base64 text with the built-in key and parses the JSON.
  // Whether a JSON object was read.
  bool LoadFromCipherText(const QString& text);
  // The packing side: the Base64 text of `json` enciphered with the
  // built-in key and the given flags.
  static QString CipherText(const QByteArray& json, int flags);
  // Fills the record from a JSON object; a text that does not parse leaves
  // it unchanged (false).
  bool ParseJson(const QByteArray& json);

  // The key of the first name that is given but is not one plain file or
  // folder name (InstallAppendPath, LauncherExeName, StartMenuDir,
  // CompanyName, ProductName, LauncherVersion); "" when there is none.
  QString UnplainName() const;
  // The key of the first name an installation cannot do without
  // (InstallAppendPath, LauncherExeName, LauncherVersion) that is empty.
  QString MissingInstallName() const;
};

QDebug operator<<(QDebug debug, const InstallerConfig& config);
