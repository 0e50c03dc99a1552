/*
 * Turns the two speed settings into one limit in KB/s, where 0 means unlimited, and hands it to
 * the chunk engine as a JSON policy. The start of listening and each later change of either
 * setting take the same path through currentLimit and applyDownloadPolicy, so the engine and the
 * receivers of downloadSpeedLimit get the same number. A shared_ptr must already own the object
 * when listening starts or stops, because both calls use shared_from_this.
 */
#include "Manager/LauncherSettingManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "NRQComm/LattixChunk.h"

template class Nerith::Common::HeapSingleton<Nerith::Launcher::LauncherSettingManager>;

namespace Nerith::Launcher {

namespace {

Nerith::Base::UserSettingManager& userSettings() {
  return Nerith::Common::StackSingleton<Nerith::Base::UserSettingManager>::getInstance();
}

// Largest byte count a JSON number carries exactly.
constexpr quint64 kMaxBandwidth = (quint64(1) << 53) - 1;

}  // namespace

LauncherSettingManager::LauncherSettingManager() : QObject(nullptr) {}
LauncherSettingManager::~LauncherSettingManager() = default;

quint64 LauncherSettingManager::currentLimit() const {
  return userSettings().enableDownloadSpeedLimit() ? userSettings().downloadSpeedLimit() : 0;
}

bool LauncherSettingManager::startListening() {
  const auto& fields = Nerith::Base::UserSettingManager::Fields;
  userSettings().addFieldListener(fields.enableDownloadSpeedLimit, shared_from_this());
  userSettings().addFieldListener(fields.downloadSpeedLimit, shared_from_this());
  // Applied at once, so the engine has the stored limit without waiting for a setting to change.
  applyDownloadPolicy(currentLimit());
  return true;
}

void LauncherSettingManager::stopListening() {
  const auto& fields = Nerith::Base::UserSettingManager::Fields;
  userSettings().removeFieldListener(fields.enableDownloadSpeedLimit, shared_from_this());
  userSettings().removeFieldListener(fields.downloadSpeedLimit, shared_from_this());
}

void LauncherSettingManager::fieldUpdated(const std::string& key) {
  const auto& fields = Nerith::Base::UserSettingManager::Fields;
  if (key != fields.enableDownloadSpeedLimit && key != fields.downloadSpeedLimit) return;
  // A new speed while the limit is off keeps the download unlimited.
  applyDownloadPolicy(currentLimit());
}

QString LauncherSettingManager::DownloadPolicyText(quint64 speedKBps) {
  // The comparison comes before the shift, so a huge speed cannot overflow: above 2^43 - 1 KB/s
  // the result is capped at 2^53 - 1 bytes. A limit of 500 gives 500 << 10 = 512000.
  const quint64 bytes = speedKBps > (kMaxBandwidth >> 10) ? kMaxBandwidth : speedKBps << 10;
  QJsonObject policy;
  policy.insert(QStringLiteral("download_bandwidth"), static_cast<qint64>(bytes));
  policy.insert(QStringLiteral("progress_callback_interval"), kProgressCallbackIntervalMs);
  QJsonObject root;
  root.insert(QStringLiteral("download_policy"), policy);
  return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Indented));
}

void LauncherSettingManager::applyDownloadPolicy(quint64 speedKBps) {
  LattixExporter::Instance()->SetConfig(DownloadPolicyText(speedKBps));
  emit downloadSpeedLimit(speedKBps);
}

}  // namespace Nerith::Launcher
