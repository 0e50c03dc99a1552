/*
 * Runs the install and pre-download jobs of one game by joining a manager per package type, a
 * context per game id and the game's DataCenter flags. Add has to come before Start: it stores the
 * parameters, picks the manager and fills the context that Start then runs. Status records come
 * back from the managers through onUpdateDownloadStatus, which updates the context and the running
 * flag before passing them on. Chunk version and size results take slots of their own, which
 * update the DataCenter and then emit the outcome. Contexts with the same package type share one
 * manager.
 */
#include "Control/InstallPkgController.h"

#include "JobCodes.h"

#include <algorithm>
#include <limits>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "JsonReader.h"
#include "Manager/AudioMoveWorker.h"
#include "Manager/BaseInstallPkgManager.h"
#include "Manager/ChunkInstallPkgManager.h"
#include "Manager/InstallPkgManager.h"
#include "Manager/PredownloadChunkInstallPkgManager.h"

using Nerith::Common::Log::Outside;

using Nerith::Launcher::DownloadStatus;

// DownloadStatus travels by value in signals, so its type is registered before a manager is
// connected; a queued delivery could not copy it otherwise.
InstallPkgController::InstallPkgController(const QString& slug) : QObject(nullptr), gameSlug(slug) {
  Nerith::Launcher::RegisterDownloadStatusMetaType();
}

InstallPkgController::~InstallPkgController() {
  if (audioMover) audioMover->deleteLater();
  for (int type : {1, 3, 2, 4})
    if (managers[type]) managers[type]->deleteLater();
}

// The interval is kept for contexts that ContextFor makes later and also pushed to those that
// exist, so it does not matter whether this call comes before or after Add.
void InstallPkgController::SetReportIntervalMs(int ms) {
  reportIntervalMs = ms;
  for (auto& [slug, context] : jobs) context->SetReportIntervalMs(ms);
}

// Looks up without inserting, unlike ContextFor, so asking about an unknown id leaves the job map
// as it was.
InstallPkgContext* InstallPkgController::GetContext(const QString& slug) const {
  const auto it = jobs.find(slug);
  return it == jobs.end() ? nullptr : it->second.get();
}

// Indexing the map puts a null pointer in for a new id, which the check then fills. The returned
// reference stays good while other ids are added, since each context lives on the heap.
InstallPkgContext& InstallPkgController::ContextFor(const QString& slug) {
  auto& slot = jobs[slug];
  if (!slot) {
    slot = std::make_unique<InstallPkgContext>();
    slot->SetReportIntervalMs(reportIntervalMs);
  }
  return *slot;
}

void InstallPkgController::Add(const InstallPkgParams& p) {
  // A running job keeps its parameters, queue and packages to its end.
  if (const InstallPkgContext* running = GetContext(p.gameSlug);
      running && running->GetManager() && running->GetManager()->IsRunning()) {
    NR_LOG_WARN << "[" << Outside(p.gameSlug.toStdString()) << "] a job is running, refused to add type: " << p.type
                << ", packageType: " << p.packageType;
    return;
  }
  // Overwritten only after the running check, because onUpdateDownloadStatus reads isPlugin and
  // isPreDownload from params when the job ends.
  params = p;
  NR_LOG_TRACE << "gameslug:" << Outside(p.gameSlug.toStdString());
  // A -1 in either field ends the call before a context is made or set up again, so a job added
  // earlier for this id keeps its context.
  if (p.type == -1 || p.packageType == -1) {
    NR_LOG_ERROR << "Invalid type or packageType, type: " << p.type << ", packageType: " << p.packageType;
    return;
  }
  // The manager goes into the member copy, which is what Init receives. For a package type outside
  // 1 to 4 it is null; HasJob then denies the job and Start answers with a failure.
  params.manager = GetInstallPkgManagerByType(p.packageType);
  // A stored context keeps its last status, timer and reported flag.
  ContextFor(p.gameSlug).Init(params);
}

// Hands out the same manager for a type on every call, so its signals are connected once and not
// delivered twice. The package type is the array index; slot 0 stays null because 0 is refused
// here.
BaseInstallPkgManager* InstallPkgController::GetInstallPkgManagerByType(int packageType) {
  if (packageType < 1 || packageType > 4) {
    NR_LOG_ERROR << " PackageType do not support: " << packageType;
    return nullptr;
  }
  if (managers[packageType]) return managers[packageType];
  BaseInstallPkgManager* made = nullptr;
  if (packageType == InstallPkgParams::kChunkManager) {
    auto* m = new ChunkInstallPkgManager(this, gameSlug);
    connect(m, &BaseInstallPkgManager::chunkFinished, this, &InstallPkgController::onChunkFinished);
    connect(m, &BaseInstallPkgManager::versionFinished, this, &InstallPkgController::onChunkVersionFinished);
    connect(m, &BaseInstallPkgManager::totalSizeFinished, this, &InstallPkgController::onChunkTotalSizeFinished);
    made = m;
  } else if (packageType == InstallPkgParams::kChunkPreDownloadManager) {
    auto* m = new PredownloadChunkInstallPkgManager(this, gameSlug);
    // This is the one manager whose progress and speed signals are passed on directly; the others
    // are heard through the connections of ConnectManager.
    connect(m, &BaseInstallPkgManager::progress, this, &InstallPkgController::progress);
    connect(m, &BaseInstallPkgManager::speed, this, &InstallPkgController::speed);
    connect(m, &BaseInstallPkgManager::chunkFinished, this, &InstallPkgController::onChunkFinished);
    connect(m, &BaseInstallPkgManager::versionFinished, this, &InstallPkgController::onPredownloadChunkVersionFinished);
    // Pre-download sizes need their own slot, as both chunk managers emit the same signal and the
    // slot decides which size record is written.
    connect(m, &BaseInstallPkgManager::totalSizeFinished, this,
            &InstallPkgController::onChunkTotalSizeFinishedPredownload);
    made = m;
  } else {
    // Types 1 and 3 use the same class but get an object each, since the slot goes by type.
    made = new InstallPkgManager(this, gameSlug);  // package types 1 and 3
  }
  ConnectManager(made);
  managers[packageType] = made;
  return managers[packageType];
}

// Errors and relogin go signal to signal. Status records pass through a slot, because the context
// and the running flag must be up to date before listeners hear of them.
void InstallPkgController::ConnectManager(BaseInstallPkgManager* m) {
  connect(m, &BaseInstallPkgManager::downloadError, this, &InstallPkgController::downloadError);
  connect(m, &BaseInstallPkgManager::setupError, this, &InstallPkgController::setupError);
  connect(m, &BaseInstallPkgManager::relogin, this, &InstallPkgController::relogin);
  connect(m, &BaseInstallPkgManager::updateDownloadStatus, this, &InstallPkgController::onUpdateDownloadStatus);
}

// A context alone is not a job: Add stores one even when the package type has no manager.
bool InstallPkgController::HasJob(const QString& slug) const {
  const InstallPkgContext* context = GetContext(slug);
  return context && context->GetManager();
}

void InstallPkgController::Start(const QString& slug, const bool* isInterrupted) {
  if (!HasJob(slug)) {
    // The caller hears that nothing runs.
    NR_LOG_WARN << "[" << Outside(slug.toStdString()) << "] no job to start";
    // This record is emitted directly instead of through onUpdateDownloadStatus, so no context or
    // running flag changes for a job that never existed.
    DownloadStatus status;
    status.gameSlug = slug.toStdString();
    status.status = "failed";
    status.errorCode = JobCode::Text(JobCode::kRefusedNoJob);
    emit updateDownloadStatus(status);
    return;
  }
  InstallPkgContext& context = ContextFor(slug);
  if (context.GetPackageType() == InstallPkgParams::kChunkManager) {
    if (!audioMover) {
      audioMover = new AudioMoveWorker(this);
      connect(audioMover, &AudioMoveWorker::finished, this, [this] { audioMoveRunning = false; });
    }
    // The flag goes up before run(), so that a finished signal arriving inside run() can clear it.
    // Raised afterwards, it would stay true and block every later move.
    if (!audioMoveRunning) {
      audioMoveRunning = true;
      audioMover->SetGameSlug(gameSlug);
      audioMover->run();
    }
  }
  context.Start(isInterrupted);
  // Asked after Start because a job may end inside it. Its final status has then already cleared
  // the flag, and setting it regardless would leave the game marked as running.
  if (BaseInstallPkgManager* m = context.GetManager(); m && m->IsRunning())
    DataCenter::GetDataCenterByGame(gameSlug)->SetJobRunning(true);
}

// With an empty job map this returns before the stopping flag goes up, as there is no job whose
// end could answer it.
void InstallPkgController::StopDownload(const QString& slug) {
  if (jobs.empty()) return;
  // Until its final status the job counts as stopping (set first: a stop
  // may end at once).
  DataCenter::GetDataCenterByGame(gameSlug)->SetJobStopping(true);
  ContextFor(slug).StopDownload();
}

bool InstallPkgController::StopPreDownload(const QString& slug) {
  if (jobs.empty()) return true;
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const bool wasStopping = dc->IsJobStopping();
  dc->SetJobStopping(true);
  const bool nothingStopped = ContextFor(slug).StopPreDownload();
  // Puts the flag back only if this call raised it. When a StopDownload had already set it,
  // wasStopping is true and the flag stays, because that job is still ending.
  if (nothingStopped && !wasStopping) dc->SetJobStopping(false);
  return nothingStopped;
}

void InstallPkgController::FetchChunkSize() {
  // The cast has no runtime check; it holds because slot 2 is filled only with a
  // ChunkInstallPkgManager.
  if (auto* m = static_cast<ChunkInstallPkgManager*>(GetInstallPkgManagerByType(InstallPkgParams::kChunkManager)))
    m->FetchChunkSize();
}

void InstallPkgController::FetchChunkVersion() {
  if (auto* m = static_cast<ChunkInstallPkgManager*>(GetInstallPkgManagerByType(InstallPkgParams::kChunkManager)))
    m->FetchChunkVersion();
  DataCenter::GetDataCenterByGame(gameSlug)->SetChunkVersionReady(false);
}

void InstallPkgController::FetchPredownloadChunkSize() {
  if (auto* m = static_cast<ChunkInstallPkgManager*>(
          GetInstallPkgManagerByType(InstallPkgParams::kChunkPreDownloadManager)))
    m->FetchChunkSize();
  DataCenter::GetDataCenterByGame(gameSlug)->SetPreDownloadChunkSizeReady(false);
}

void InstallPkgController::DeleteChunkDatabase() {
  // Asking for the manager makes it when needed, so the database can be deleted without a job
  // having been added.
  if (auto* m = GetInstallPkgManagerByType(InstallPkgParams::kChunkManager)) m->DeleteChunkDatabase();
}

void InstallPkgController::DeletePreDownloadChunkData() {
  if (auto* m = GetInstallPkgManagerByType(InstallPkgParams::kChunkPreDownloadManager)) m->DeleteChunkDatabase();
}

// The signal comes last, so a listener that reacts to a final status, for example by starting the
// next job, finds the running flag already cleared.
void InstallPkgController::onUpdateDownloadStatus(DownloadStatus status) {
  if (InstallPkgContext* context = GetContext(QString::fromStdString(status.gameSlug)))
    context->ProcessDownloadStatus(status);
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  if (dc && status.IsFinal()) dc->SetJobRunning(false);
  // Plugin and pre-download jobs also end in "success" but make no shortcut; neither does a game
  // without a shortcut name.
  if (dc && status.status == "success" && !params.isPlugin && !params.isPreDownload && dc->IsCreateShortcut() &&
      !dc->GetGameShortcutName().isEmpty()) {
    NR_LOG_INFO << "create desktop shortcut:" << dc->GetGameShortcutName().toStdString();
    dc->CreateDesktopShortcut(dc->GetGameShortcutName().toStdString());
  }
  emit updateDownloadStatus(status);
}

void InstallPkgController::onChunkFinished(QString slug, QString errCode) { emit onUpdateChunkVersionStatus(slug, errCode); }

// Has three ways out: a failure is reported at once with its code, a game with a pre-download
// branch starts a second query and stays silent, and otherwise the versions are final and reported
// here.
void InstallPkgController::onChunkVersionFinished(QString slug, int code, QString errorCode, QString localVersion,
                                                  QString serverVersion) {
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  if (code != 0) {
    emit onUpdateChunkVersionStatus(slug, errorCode);
    emit onChunkCheckUpdate(slug, code, localVersion, serverVersion, QString(), QString());
    return;
  }
  if (!dc->GetGameInfo().preDownloadChunkBranch.isEmpty()) {
    // The answer waits for the pre-download branch's versions.
    if (auto* m = static_cast<ChunkInstallPkgManager*>(
            GetInstallPkgManagerByType(InstallPkgParams::kChunkPreDownloadManager)))
      m->FetchChunkVersion();
    return;
  }
  // Without a pre-download branch no further answer is due, so the versions count as ready before
  // listeners are told.
  dc->SetChunkVersionReady(true);
  emit onUpdateChunkVersionStatus(slug, errorCode);
  emit onChunkCheckUpdate(slug, 0, localVersion, serverVersion, QString(), QString());
}

// Ends the check that onChunkVersionFinished left open for the second branch; errorCode carries
// the outcome to the listeners.
void InstallPkgController::onPredownloadChunkVersionFinished(QString slug, int, QString errorCode, QString,
                                                             QString) {
  DataCenter::GetDataCenterByGame(gameSlug)->SetChunkVersionReady(true);
  emit onUpdateChunkVersionStatus(slug, errorCode);
}

void InstallPkgController::StoreChunkSize(bool preDownload, int code, QString errCode, qlonglong compressedSize,
                                          qulonglong uncompressedSize) {
  NR_LOG_INFO << "[" << Outside(gameSlug.toStdString()) << "] chunk size finished, err code: " << errCode.toStdString()
              << ", compressed size: " << compressedSize << ", uncompressed size: " << uncompressedSize;
  // A failed query leaves the sizes of the last good one in place.
  if (code == 0) {
    DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
    auto& record = preDownload ? dc->GetPreDownloadChunkSize() : dc->GetChunkSize();
    // The engine's size is unsigned, and a value above the qint64 maximum would turn negative in
    // the cast, so it is capped first.
    const qint64 uncompressed =
        uncompressedSize > static_cast<qulonglong>(std::numeric_limits<qint64>::max())
            ? std::numeric_limits<qint64>::max()
            : static_cast<qint64>(uncompressedSize);
    // A compressed size of 1000 is stored as 524289000, and 0 as the bare margin of 524288000. A
    // negative size becomes 0 with no margin.
    record.downloadSize = compressedSize < 0 ? 0 : ModelJson::SaturatingAdd(compressedSize, kChunkSizeMargin);
    record.downloadUncompressedSize = ModelJson::SaturatingAdd(uncompressed, kChunkSizeMargin);
  }
}

void InstallPkgController::onChunkTotalSizeFinished(QString slug, int code, QString errCode, qlonglong compressedSize,
                                                    qulonglong uncompressedSize) {
  StoreChunkSize(false, code, errCode, compressedSize, uncompressedSize);
  // Emitted on success and failure alike, with errCode telling them apart, so whoever waits for
  // the size gets an answer.
  emit onUpdateChunkSizeStatus(slug, errCode, true);
}

void InstallPkgController::onChunkTotalSizeFinishedPredownload(QString slug, int code, QString errCode,
                                                               qlonglong compressedSize, qulonglong uncompressedSize) {
  StoreChunkSize(true, code, errCode, compressedSize, uncompressedSize);
  emit onUpdateChunkPreDownloadSizeStatus(slug, errCode, true);
}
