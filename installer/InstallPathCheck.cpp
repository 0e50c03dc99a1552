/*
 * Judges whether a folder can take the installation and gives the first reason why not. Run joins
 * the sub-folder, checks the form of the names, measures the target's drive, then the temporary
 * folder's drive, and last looks through the uninstall entries; a failing step returns at once, so
 * later steps can rely on the earlier ones. FailCode turns the resulting Failure into a number to
 * report. Nothing is kept between calls.
 */
#include "InstallPathCheck.h"

#include "InstallerRegistry.h"
#include "PathOperator.h"
#include "PcInfo.h"
#include "RegistrySettings.h"

#include "nrplatform/Drives.h"
#include "nrplatform/PathRules.h"

#include <QDebug>
#include <QDir>
#include <QTemporaryDir>

namespace {

// The Linux meaning of Windows' native separators on both sides: "\" and "/"
// both separate.
QString slashes(QString path) { return path.replace(QLatin1Char('\\'), QLatin1Char('/')); }

}  // namespace

// An unknown (empty) drive counts as not shared and gives 1. On a shared drive the temporary files
// and the installed ones draw on the same free space, hence the 2.
int InstallPathCheck::TempMultiple(const QString& path, const QString& tempPath) {
  const std::string drive = nr::platform::driveOf(QDir(path).absolutePath().toStdString());
  const std::string tempDrive = nr::platform::driveOf(tempPath.toStdString());
  return !drive.empty() && drive == tempDrive ? 2 : 1;
}

// The folder comes back as the registry holds it; only the comparison sees unified separators.
QString InstallPathCheck::EarlierGenerationFolder(const QString& path) {
  const QString root = QString::fromLatin1(InstallerRegistry::kUninstallRoot);
  const QString b = slashes(path + QLatin1Char('/'));
  for (const QString& child : RegistrySettings(root).childGroups()) {
    const QString key = root + QStringLiteral("\\%1").arg(child);
    qDebug() << "regPath: " << key;
    RegistrySettings settings(key);
    const QString marker = settings.value(QStringLiteral("Quaylight")).toString();
    qDebug() << "childGroup: " << child << "installedVersion: " << marker;
    if (marker != QLatin1String("V2")) continue;
    const QString installed = settings.value(QStringLiteral("InstallPath")).toString();
    qDebug() << "childGroup: " << child << "installedPath: " << installed;
    if (installed.isEmpty()) continue;
    // By identity: "oldgen", "OLDGEN", "OldGen " and "OldGen." are the
    // earlier launcher's folder as Windows opens it.
    if (nr::platform::sameOrBelow(slashes(installed).toStdString(), b.toStdString())) return installed;
  }
  return QString();
}

InstallPathCheck::Result InstallPathCheck::Run(const QString& path, const QString& appendPath, qint64 needSpace,
                                               bool withTempStep) {
  Result r;
  r.target = PathOperator::JoinInstallFolder(path, appendPath);
  if (!PathOperator::IsPlainName(appendPath)) qCritical() << "InstallAppendPath is not one folder name:" << appendPath;
  if (!PathOperator::IsPlainName(appendPath) || !PathOperator::IsValidPath(path)) {
    r.failure = InvalidPath;
    return r;
  }
  r.freeSpace = PcInfo::GetDiskMemory(r.target, true);
  // -1 has to be sorted out before the comparison below, which would take it for a full drive.
  if (r.freeSpace == -1) {
    r.failure = Unmeasurable;
    return r;
  }
  if (r.freeSpace < needSpace + kReserve) {
    r.failure = FolderSpace;
    return r;
  }
  if (withTempStep) {
    // Stays -1 when no temporary folder can be made, which the comparison below turns into
    // TempSpace for a needSpace of 0 or more.
    qint64 tempFree = -1;
    int multiple = 1;
    // Without a usable temporary folder Qt's temp path is empty and the
    // directory would be made at the file-system root: none is made then.
    if (!QDir::tempPath().isEmpty()) {
      QTemporaryDir temp;
      if (temp.isValid()) {
        tempFree = PcInfo::GetDiskMemory(temp.path(), true);
        multiple = TempMultiple(path, temp.path());
      }
    }
    qDebug() << "Multiple of the disk space that should be reserved for the temporary directory: " << multiple;
    // With needSpace at 100 MiB a shared drive must have 210 MiB free (2 * 100 + 10), a separate
    // one 110 MiB.
    if (tempFree < multiple * needSpace + kReserve) {
      r.failure = TempSpace;
      return r;
    }
  }
  if (!EarlierGenerationFolder(path).isEmpty()) r.failure = InstalledPath;
  return r;
}

// InvalidPath and Unmeasurable share 1031, so the code alone does not tell them apart.
int InstallPathCheck::FailCode(Failure failure) {
  switch (failure) {
    case None:
      return 0;
    case InvalidPath:
    case Unmeasurable:
      return 1031;
    case FolderSpace:
      return 1033;
    case TempSpace:
      return 1032;
    case InstalledPath:
      return 1034;
  }
  return 0;
}
