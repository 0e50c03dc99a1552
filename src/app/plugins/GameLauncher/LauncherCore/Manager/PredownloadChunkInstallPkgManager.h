#pragma once
// Fetches a game's pre-download branch through the chunk engine while the
// installed version stays playable: one normal download, no repair pass,
// results kept in the pre-download chunk version record.
#include <QString>

#include "LauncherExport.h"
#include "Manager/ChunkInstallPkgManager.h"

class NR_LAUNCHER_EXPORT PredownloadChunkInstallPkgManager : public ChunkInstallPkgManager {
  Q_OBJECT

 public:
  PredownloadChunkInstallPkgManager(QObject* parent, const QString& gameSlug);

  // True (and nothing done) when no pre-download runs; otherwise asks the
  // engine to cancel and answers false.
  bool StopPreDownload() override;
  void StartNormalDownload() override;
  void StopNoramlDownload() override;
  void OnChunkVersionTaskFinished(LattixChunkVersionResp result) override;
  // A pre-download leaves the game's install status alone.
  void SetChunkInstallStatus(int action) override;
  QString StartChunkTask(int action) override;
  void NormalDownloadFinished(LattixChunkNormalDownloadResp result) override;
  void DownloadProgressChanged(int action, QString json, LattixChunkNormalDownloadResp result) override;
  // The pre-download branch.
  QString GetBranch() override;
  // Removes the chunks fetched for the pre-download and its record in the
  // engine (the installed game's stay); a pre-download that runs is
  // stopped first, and its data removed once it has ended.
  void DeleteChunkDatabase() override;

 protected:
  QString RequestCurrentVersion() override;
  bool RequestPreDownload() const override { return true; }

 private:
  bool deleteWhenEnded = false;
};
