#pragma once
// One downloadable package file: a game package (kind 1), a voice pack (2),
// the channel SDK package (3) or a plug-in package (4), optionally delivered
// as segment files. A plain value: copied freely, owns all its data.
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include "LauncherExport.h"
#include "Model/DataModel.h"

class NR_LAUNCHER_EXPORT DownloadFileModel : public DataModel {
 public:
  DownloadFileModel();

  // Reads one package object; "path" wins over "url". A text that is not
  // JSON leaves the record reset. A file name that is not a plain name
  // (holding "/", "\" or "..") leaves the record invalid.
  void InitDataByJson(const QByteArray& json) override;
  // The same from an already parsed package object.
  void InitDataByObject(const QJsonObject& object);

  // Every field back to its initial value except gameSlug, segments,
  // releaseId and rootDir.
  void Reset();

  // The folder the package's files live in: the game's install folder (as
  // its context has it; "" without one), or for a package outside the game
  // a folder of its own in the user's local data (".nr-plugins/<type>",
  // that folder made when the account has none yet; "" when the type is no
  // plain name or it cannot be made, never a folder at the machine's root).
  // Cached once found (a copy carries the cache along); an empty result is
  // not cached.
  QString GetRootDir();

  DownloadFileModel GetSegmentByUrl(const QString& url) const;
  bool HasUrl(const QString& url) const;
  bool HasValidSegment() const;
  // size, or the sum of the segments' sizes when at least one is valid.
  qint64 GetDownloadSize() const;
  // Full path of every validation file to its MD5; empty without a game id,
  // a context or a persistent install path of the game.
  QMap<QString, QString> GetPkgManifestFileMap();
  // Adds the {"path","md5"} entries of a JSON array text to validation
  // (not emptied first). Entries whose path would leave the root folder are
  // passed over; text that is not JSON changes nothing.
  void ParseValidation(const QString& json);

  // The package file (and its segments) lies in the root's downloads
  // folder (PackageFolder::DownloadDir), never in the root itself.
  // fileName + "_tmp": the partial file of an unfinished download.
  QString GetTmpFileName() const;
  bool IsDownloaded();
  bool HasTmpFile();
  // Turns the finished file (or each finished segment file) back into its
  // partial file by renaming it; its content is left as it is.
  void RestoreTmpFile();

  // Equal when md5 (any letter case) and url are equal.
  bool operator==(const DownloadFileModel& other) const;
  bool operator!=(const DownloadFileModel& other) const { return !(*this == other); }

  QList<DownloadFileModel> segments;
  bool valid;
  QString fileName;
  QString md5;
  QString url;
  QString version;
  qint64 decompressedSize;
  QString pkgManifest;
  QString command;
  QString type;
  int kind;
  int fileIndex;
  bool inGameDir;
  QString releaseId;
  qint64 size;
  QString rootDir;
  QMap<QString, QString> validation;
};
