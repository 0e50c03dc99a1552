/*
 * Keeps one shared state object per game slug, created on first request and returned as the same
 * pointer afterwards. Each object holds the game's install path, config ini and package sizes by
 * URL. Setting a new path also points the ini at that directory.
 */
#include "Manager/DataCenter.h"

#include <QCoreApplication>
#include <QThread>

#include <mutex>

DataCenter* DataCenter::GetDataCenterByGame(QString gameSlug) {
  static std::mutex mutex;
  // Never freed: the objects live until the process ends.
  static auto* const centers = new QHash<QString, DataCenter*>();
  // Held from lookup through insert, so two threads asking for a new slug get the same object.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = centers->find(gameSlug);
  if (it != centers->end()) return it.value();
  auto* center = new DataCenter(gameSlug);
  // Made on whatever thread asked first; it belongs to the main loop.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Qt requires the move to run on the object's current thread, so it happens here, before other
    // callers can find it.
    if (center->thread() != app->thread()) center->moveToThread(app->thread());
  }
  centers->insert(gameSlug, center);
  return center;
}

QMap<QString, QString> DataCenter::GetVoiceLangDirMap() {
  static const QMap<QString, QString> map{{QStringLiteral("en-us"), QStringLiteral("English-US")},
                                          {QStringLiteral("ja-jp"), QStringLiteral("Japanese")},
                                          {QStringLiteral("ko-kr"), QStringLiteral("Korean")},
                                          {QStringLiteral("zh-cn"), QStringLiteral("Chinese")}};
  return map;
}

DataCenter::DataCenter(const QString& gameSlug, QObject* parent) : QObject(parent), m_gameSlug(gameSlug) {
  m_installPkgModel.gameSlug = gameSlug;
}

DataCenter::~DataCenter() = default;

void DataCenter::SetInstallPath(const QString& path) {
  m_installPath = path;
  m_persistentInstallPath = path;
  GetConfigIni()->SetDir(path);
}

// Leaves m_persistentInstallPath at the value SetInstallPath last stored.
void DataCenter::UpdateInstallPath(const QString& path) {
  if (path == m_installPath) return;
  m_installPath = path;
  GetConfigIni()->SetDir(path);
}

GameConfigIni* DataCenter::GetConfigIni() {
  if (!m_configIni) m_configIni = std::make_unique<GameConfigIni>();
  return m_configIni.get();
}

// Returns -1 for a URL with no stored size, distinct from a stored 0.
qint64 DataCenter::GetPackageSize(const QString& url) const { return m_packageSizes.value(url, -1); }

void DataCenter::SetPackageSize(const QString& url, qint64 size) { m_packageSizes.insert(url, size); }
