#pragma once
// The per-game state object of the launcher core: one instance for every
// game id that any part of the process has asked for, made on first use and
// kept until the process ends. Callers never own or free it. Everything but
// GetDataCenterByGame is used on the host's main thread.
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

#include "LauncherExport.h"
#include "Manager/GameConfigIni.h"
#include "Model/InstallPkgModel.h"

class NR_LAUNCHER_EXPORT DataCenter : public QObject {
  Q_OBJECT

 public:
  // The game's data center, created on first request (also for an empty
  // id); never null. Safe from any thread; the object lives on the
  // application's main thread.
  static DataCenter* GetDataCenterByGame(QString gameSlug);

  // The voice-pack folder of each voice language ("en-us" -> "English-US", ...).
  static QMap<QString, QString> GetVoiceLangDirMap();

  ~DataCenter() override;

  QString GetGameSlug() const { return m_gameSlug; }

  // "installPath" and "persistentInstallPath" of the game's record.
  QString GetInstallPath() const { return m_installPath; }
  QString GetInstallDir() const { return m_installPath; }
  QString GetPersistentInstallPath() const { return m_persistentInstallPath; }
  // Sets both paths and points config.ini at the folder.
  void SetInstallPath(const QString& path);
  // When the text differs from the install path: stores it and points the
  // config.ini accessor at that folder.
  void UpdateInstallPath(const QString& path);

  // The game's config.ini accessor, created on first use; never null.
  GameConfigIni* GetConfigIni();

  // The install or update package list of the current job.
  InstallPkgModel& GetInstallPkgModel() { return m_installPkgModel; }

  // Size recorded for a package URL, -1 when none is recorded.
  qint64 GetPackageSize(const QString& url) const;
  void SetPackageSize(const QString& url, qint64 size);

 private:
  explicit DataCenter(const QString& gameSlug, QObject* parent = nullptr);

  QString m_gameSlug;
  QString m_installPath;
  QString m_persistentInstallPath;
  std::unique_ptr<GameConfigIni> m_configIni;
  InstallPkgModel m_installPkgModel;
  QHash<QString, qint64> m_packageSizes;
};
