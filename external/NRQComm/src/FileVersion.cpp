#include "NRQComm/FileVersion.h"

#include "nrplatform/VersionStamp.h"

#include <QFile>

QString FileVersion::GetFileVersion(const QString& path) {
  if (path.isEmpty()) return QString();
  nr::platform::VersionStamp stamp;
  if (nr::platform::readVersionStamp(QFile::encodeName(path).toStdString(), stamp) != nr::platform::StampStatus::Ok)
    return QString();
  return QStringLiteral("%1.%2.%3.%4")
      .arg(stamp.fileVersion[0])
      .arg(stamp.fileVersion[1])
      .arg(stamp.fileVersion[2])
      .arg(stamp.fileVersion[3]);
}
