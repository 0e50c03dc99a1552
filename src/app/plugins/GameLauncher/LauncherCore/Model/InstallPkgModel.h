#pragma once
// The package list of one game job with its size totals, measured against
// the package files already present in the game's folder (which its game's
// context names, Model/GameContext.h).
#include <QList>
#include <QString>

#include <memory>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"

class GameContext;

class NR_LAUNCHER_EXPORT InstallPkgModel {
 public:
  InstallPkgModel() = default;

  QList<DownloadFileModel> GetPkgList() const { return pkgList; }
  void SetPkgList(const QList<DownloadFileModel>& list) { pkgList = list; }
  void Clear() { pkgList.clear(); }
  // Appends unless an equal package (same md5 and url) is listed.
  void AddPkg(const DownloadFileModel& pkg);

  // Sum of the download sizes (all segments of a segmented package).
  qint64 GetDownloadSize() const;
  // Sum of the unpacked sizes; a total that is not positive is logged.
  qint64 GetTotalSize() const;
  // Download or unpacked total minus the package files (or their partial
  // files) present in the game's folder; never below 0. Without a context
  // no file is present.
  qint64 GetRemainingDownloadSize() const;
  qint64 GetRemainingUnzipSize() const;
  // Bytes of the game's own install list already on disk (partials left out).
  qint64 GetDownloadedSize() const;

  // "[url1,url2,...]".
  QString ToString() const;
  // The first package's version, "" for an empty list.
  QString GetVersion() const;

  // The game of `owner` (a model or a list: its id and its context) becomes
  // this list's.
  template <typename Owner>
  void SetGameOf(const Owner& owner) {
    gameSlug = owner.gameSlug;
    context = owner.context;
  }

  QString gameSlug;
  QList<DownloadFileModel> pkgList;
  // Where the game's files lie (Model/GameContext.h).
  std::shared_ptr<const GameContext> context;

 private:
  qint64 OnDiskDeduction() const;
};
