#pragma once
// The data service of the launcher core: knows the host's games (gameSlug
// and game id), refreshes their online information in cycles of six
// game-information requests, stores the replies in the games' data centers
// and tells the controller when a game's information is fresh (local game
// status, update check, install information). Main thread only.
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <string>

#include "LauncherExport.h"
#include "Model/DownloadConfigModel.h"
#include "Model/InstallPkgParams.h"

class HttpRequestManager;

namespace Nerith {
namespace Launcher {

// What the service asks of a game's install controller. The product goes
// through the launcher controller's table of install controllers, which the
// controller gives the service when the library loads; tests may put their
// own in.
class NR_LAUNCHER_EXPORT InstallControlLink {
 public:
  virtual ~InstallControlLink() = default;
  // The game's install controller: the sender of the chunk status signals
  // onUpdateChunkVersionStatus(QString,QString),
  // onUpdateChunkSizeStatus(QString,QString,bool) and
  // onUpdateChunkPreDownloadSizeStatus(QString,QString,bool).
  virtual QObject* Controller(const QString& gameSlug) = 0;
  virtual void FetchChunkVersion(const QString& gameSlug) = 0;
  virtual void FetchChunkSize(const QString& gameSlug) = 0;
  virtual void FetchPredownloadChunkSize(const QString& gameSlug) = 0;
  virtual void StopDownload(const QString& gameSlug) = 0;
  // True when no pre-download of the game had to be stopped.
  virtual bool StopPreDownload(const QString& gameSlug) = 0;
  // The servers no longer offer the game's pre-download: its fetched data
  // goes.
  virtual void DropPreDownload(const QString& gameSlug) { (void)gameSlug; }
};

class NR_LAUNCHER_EXPORT DataService : public QObject {
  Q_OBJECT
 public:
  // The bits of the six requests; all six make a complete cycle.
  enum RequestType : int {
    GetPackages = 0x1,
    GetDeprecatedFiles = 0x10,
    GetChannelSDKs = 0x100,
    GetGameConfigs = 0x1000,
    GetPlugins = 0x10000,
    GetBranches = 0x20000,
    FileAndChunkRequest = 0x31111,
  };

  // A cycle whose replies have not all come in by then ends without them.
  static constexpr int kCycleTimeoutMs = 60000;

  static DataService* instance();
  ~DataService() override;

  // Asks for a refresh of the games; the requests go out from the main loop,
  // so calls made in one handler share one cycle.
  void CheckOnlineAndNotify(const QStringList& gameSlugList);
  // Starts a cycle for the pending games unless one is in flight.
  void CheckOnlineAndNotifyInner();
  // Called by every reply slot once its reply is handled.
  void onRequestFinished(const QStringList& reqGameSlugList, int requestType, const QString& requestName, quint64 seq,
                         bool result);

  // {"games":[{"gameSlug","gameId"}]}; text that is not JSON or has no
  // "games" changes nothing.
  void SetGameIdsMap(const QString& json);
  // Known games in ascending order.
  QStringList GetGameSlugList() const;
  // [{"gameSlug","installPath","cps","subChannel","channel","utag"}]
  void UpdateLinkGameInfo(const std::string& json);

  // Beta login: games whose download failed with a token error.
  void AddResumeBecauseOf403GameSlug(const QString& gameSlug);
  void ResumeDownloadGameSlugBecauseOf403();
  void ClearResumeGameSlugs() { resumeGameSlugSet.clear(); }
  QSet<QString> GetResumeGameSlugs() const { return resumeGameSlugSet; }

  // Chunk mode only: the version query, with the controller's three chunk
  // status signals connected here (unique, queued).
  void StartChunkVersionCheck(const QString& gameSlug);
  // True when the game's "checkGameUpdate" is sent by it or by the size
  // answer it asked for.
  bool FetchChunkSizeIfNeeded(const QString& gameSlug);

  // ---- local game status ----
  // Builds the game's status and sends it, or holds it back while a
  // running pre-download of the game is told to stop.
  void notifyLocalGameStatus(const QString& gameSlug, const QString& errorCode);
  // The same decision on the game's last built status (its plug-in state
  // changed).
  void NotifyPluginUpdate(const QString& gameSlug);
  void SetLocalGameStatus(const std::string& status);
  // Sends (once) the status held back for the game, if any; run when a job
  // of the game reports "cancelled".
  void NotifyCachedLocalGameStatusByStopPreDownloadIfNeeded(const QString& gameSlug);
  // The statuses of the game named by {"gameSlug"} of `params`, or of every
  // known game, as a JSON array; starts their online refresh. "" when no
  // game can be named.
  QString GetLocalGameInfo(const QString& params);
  // JSON array of the statuses of the game (every known game for ""), of
  // games whose record has been loaded; "[]" when there is none.
  QString GetLocalInstallGameDataInfo(const QString& gameSlug);
  // As GetLocalInstallGameDataInfo, every status "waiting"; no refresh.
  QString GetWaitingLocalGameInfo(const QString& params);
  // Indented JSON array of the known games installed by this launcher.
  std::string GetNativeInstalledGameSlug();
  // True for an error text whose first number is 10001 or 10002.
  static bool IsTokenError(const QString& text);
  // A token error of the packages reply of `gameSlugList`: stored as the last
  // token error and reported to those games; every known game's download
  // is stopped.
  void HandlePackagesTokenError(const QString& text, const QStringList& gameSlugList);

  // ---- install information ----
  // Package mode: sends the install information at once; chunk mode: after
  // the chunk size query the controller is asked for.
  void GetGameInstallInfo(const QString& gameSlug);
  void notifyCheckGameUpdateStatus(const QString& gameSlug);
  void notifyGameInstallInfo(const QString& gameSlug);
  // The install job of a download, pre-download or repair request.
  InstallPkgParams BuildInstallPkgParams(DownloadConfigModel request);

  // The install controllers the service asks when no other link is set:
  // the launcher controller's table (set when the library loads).
  static void SetInstallControlLinkSource(std::function<InstallControlLink&()> source);
  // Test hooks: the install controllers (null: the launcher controller's)
  // and the cycle time-out (a cycle in flight gets it from now on).
  void SetInstallControlLink(InstallControlLink* link) { m_link = link; }
  void SetCycleTimeoutMs(int ms) {
    m_cycleTimeoutMs = ms;
    if (m_cycleTimer.isActive()) m_cycleTimer.start(ms);
  }
  bool IsRequesting() const { return isRequesting; }

 signals:
  void updateLocalGameStatus(std::string status);
  void updateGameInstallInfo(std::string status);
  void updateCheckGameUpdateInfo(std::string status);
  void deleteDeprecatedFiles(QString gameSlug);
  void resumeDownloadBecauseOf403(QString gameSlug);

 public slots:
  void onGetGamePlugins(bool result, QString pluginsInfo, QStringList reqGameSlugList, quint64 seq);
  void onGetGameChannelSDKs(bool result, QString channelInfo, QStringList reqGameSlugList, quint64 seq);
  void onGetGameConfigs(bool result, QString configsInfo, QStringList reqGameSlugList, quint64 seq);
  void onGetGameDeprecatedFileConfigs(bool result, QString depredcatedInfo, QStringList reqGameSlugList, quint64 seq);
  void onGetGamePackages(bool result, QString packageInfo, QStringList reqGameSlugList, quint64 seq);
  void onGetGameBranches(bool result, QString branch_info, QStringList reqGameSlugList, quint64 seq);
  void onUpdateChunkVersionStatus(QString gameSlug, QString errCode);
  void onUpdateChunkSizeStatus(QString gameSlug, QString errCode, bool needNotify);
  void onUpdateChunkPreDownloadSizeStatus(QString gameSlug, QString errCode, bool needNotify);
  void onDeleteDeprecatedFiles(QString slug);

 private:
  DataService();
  HttpRequestManager* RequestManager();
  InstallControlLink& Link();
  // False (and logged) for a reply of a cycle that has ended.
  bool IsCurrentReply(quint64 seq, const QStringList& reqGameSlugList, const char* requestName) const;
  void OnCycleTimeout();
  void CompleteCycle(const QStringList& gameSlugList, quint64 seq);
  // Sends the status text, or holds it back (see notifyLocalGameStatus).
  void SendOrHoldBack(const QString& gameSlug, const std::string& text, bool readyWithPreDownload,
                      const std::string& status);
  bool IsTokenErrorInBetaLogin(const QString& errCode) const;
  void OnChunkSizeAnswer(const QString& gameSlug, const QString& errCode, bool needNotify, bool preDownload);
  QString LocalGameInfoArray(const QString& gameSlug, bool waiting);

  QMap<QString, QString> gameIdsMap;
  bool isRequesting = false;
  QStringList pendingGameSlugList;
  QStringList requestingGameSlugList;
  quint64 requestSeq = 0;
  int finishedRequestTypes = 0;
  int succeededRequestTypes = 0;
  QMap<QString, std::string> heldBackStatus;
  QSet<QString> resumeGameSlugSet;

  QStringList m_cycleGames;  // the filtered list of the cycle in flight
  // Games of the cycle in flight whose packages could not be refreshed, with
  // the error code the host hears at the cycle's end.
  QHash<QString, QString> m_cycleErrors;
  quint64 m_nextSeq = 0;
  QTimer m_cycleTimer;
  int m_cycleTimeoutMs = kCycleTimeoutMs;
  InstallControlLink* m_link = nullptr;
};

}  // namespace Launcher
}  // namespace Nerith
