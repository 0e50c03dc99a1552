#pragma once
// Follows the user's download-speed settings and hands the resulting limit
// to the chunk engine as its download policy. Listens between startListening
// and stopListening; the user-setting manager holds it weakly.
#include <QObject>
#include <QString>

#include <memory>
#include <string>

#include "Base/UserSettingManager.h"
#include "Common/Singleton.h"
#include "LauncherExport.h"

namespace Nerith::Launcher {
class LauncherSettingManager;
}

extern template class NR_LAUNCHER_EXPORT Nerith::Common::HeapSingleton<Nerith::Launcher::LauncherSettingManager>;

namespace Nerith::Launcher {

class NR_LAUNCHER_EXPORT LauncherSettingManager
    : public QObject,
      public Nerith::Common::HeapSingleton<LauncherSettingManager>,
      public std::enable_shared_from_this<LauncherSettingManager>,
      public Nerith::Base::UserSettingManager::SettingFieldListener {
  Q_OBJECT
  friend class Nerith::Common::HeapSingleton<LauncherSettingManager>;

 public:
  static constexpr int kProgressCallbackIntervalMs = 1000;

  // Listens to both speed settings and applies the current limit (0 while
  // the limit is off). Always true.
  bool startListening();
  void stopListening();

  // Either speed setting changed: applies the limit, or 0 while it is off.
  void fieldUpdated(const std::string& key) override;

  // Hands {"download_policy": {"download_bandwidth": speed * 1024,
  // "progress_callback_interval": 1000}} to the chunk engine.
  void applyDownloadPolicy(quint64 speedKBps);

  // The policy text for a limit in KB/s (indented JSON; 0 = unlimited).
  static QString DownloadPolicyText(quint64 speedKBps);

 signals:
  // After every applied limit, in KB/s.
  void downloadSpeedLimit(quint64 speed);

 private:
  LauncherSettingManager();
  ~LauncherSettingManager() override;

  quint64 currentLimit() const;
};

}  // namespace Nerith::Launcher
