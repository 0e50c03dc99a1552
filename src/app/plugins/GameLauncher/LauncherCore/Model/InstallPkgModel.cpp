/*
 * Adds up what a game job has to download and unpack, and subtracts the package files already on
 * disk. The totals come from the job's list, with segments standing in for a segmented package.
 * The deduction looks up the same list's files in the downloads folder under the context's config
 * folder, so the game must be set first; otherwise nothing is deducted. The count of downloaded
 * bytes uses the context's install list instead.
 */
#include "Model/InstallPkgModel.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Files/PackageFolder.h"
#include "JsonReader.h"
#include "Model/GameContext.h"

using Nerith::Common::Log::Outside;

void InstallPkgModel::AddPkg(const DownloadFileModel& pkg) {
  // The comparison ignores version and segments: a package that differs just there is not added,
  // and the listed one stays.
  if (!pkgList.contains(pkg)) pkgList.append(pkg);
}

namespace {
// Sum of one size field over the list; a segmented package counts its
// segments (all of them, valid or not).
qint64 SumOf(const QList<DownloadFileModel>& list, qint64 DownloadFileModel::*field) {
  // A package of size 10 with segments of 4 and 5 adds 9, as its own value is passed over.
  qint64 sum = 0;
  for (const DownloadFileModel& p : list) {
    if (p.segments.isEmpty()) {
      sum = ModelJson::SaturatingAdd(sum, p.*field);
    } else {
      for (const DownloadFileModel& s : p.segments) sum = ModelJson::SaturatingAdd(sum, s.*field);
    }
  }
  return sum;
}
}  // namespace

qint64 InstallPkgModel::GetDownloadSize() const { return SumOf(pkgList, &DownloadFileModel::size); }

qint64 InstallPkgModel::GetTotalSize() const {
  const qint64 sum = SumOf(pkgList, &DownloadFileModel::decompressedSize);
  if (sum > 0) return sum;
  NR_LOG_WARN << " " << Outside(gameSlug.toStdString()) << " total size invalid, " << sum;
  return sum;
}

namespace {
// Size of an existing regular file, or -1.
qint64 FileSize(const QString& path) {
  const QFileInfo info(path);
  // -1 keeps a missing file apart from an existing empty one, which has size 0.
  return info.isFile() ? info.size() : -1;
}
}  // namespace

qint64 InstallPkgModel::OnDiskDeduction() const {
  const QString folder = context ? context->ConfigDir() : QString();
  if (folder.isEmpty()) return 0;
  // The package files lie in the game folder's own downloads folder.
  const QString dir = PackageFolder::DownloadDir(folder) + QLatin1Char('/');
  qint64 deduction = 0;
  for (const DownloadFileModel& p : pkgList) {
    qint64 n = FileSize(dir + p.fileName);
    // The partial file counts just when the finished one is missing: 100 finished bytes beside a
    // 40-byte partial file count as 100.
    if (n < 0) n = FileSize(dir + p.GetTmpFileName());
    if (n >= 0) {
      deduction = ModelJson::SaturatingAdd(deduction, n);
      // A file found for the package itself settles it; its segments are not added on top.
      continue;
    }
    for (const DownloadFileModel& s : p.segments) {
      qint64 m = FileSize(dir + s.fileName);
      if (m < 0) m = FileSize(dir + s.GetTmpFileName());
      if (m > 0) deduction = ModelJson::SaturatingAdd(deduction, m);
    }
  }
  return deduction;
}

qint64 InstallPkgModel::GetRemainingDownloadSize() const {
  // The files may outweigh the list: 500 listed and 620 on disk gives 0, not -120.
  return std::max<qint64>(0, ModelJson::SaturatingSub(GetDownloadSize(), OnDiskDeduction()));
}

qint64 InstallPkgModel::GetRemainingUnzipSize() const {
  return std::max<qint64>(0, ModelJson::SaturatingSub(GetTotalSize(), OnDiskDeduction()));
}

qint64 InstallPkgModel::GetDownloadedSize() const {
  const QString folder = context ? context->ConfigDir() : QString();
  if (folder.isEmpty()) return 0;
  // The package files lie in the game folder's own downloads folder.
  const QString dir = PackageFolder::DownloadDir(folder) + QLatin1Char('/');
  qint64 sum = 0;
  // context cannot be null here, since a null one gave an empty folder and returned above.
  for (const DownloadFileModel& p : context->InstallList()) {
    const qint64 n = FileSize(dir + p.fileName);
    if (n >= 0) {
      sum = ModelJson::SaturatingAdd(sum, n);
      continue;
    }
    for (const DownloadFileModel& s : p.segments) {
      const qint64 m = FileSize(dir + s.fileName);
      if (m > 0) sum = ModelJson::SaturatingAdd(sum, m);
    }
  }
  return sum;
}

QString InstallPkgModel::ToString() const {
  QStringList urls;
  for (const DownloadFileModel& p : pkgList) urls << p.url;
  return QStringLiteral("[%1]").arg(urls.join(QLatin1Char(',')));
}

QString InstallPkgModel::GetVersion() const { return pkgList.isEmpty() ? QString() : pkgList.first().version; }
