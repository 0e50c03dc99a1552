#include "PcInfo.h"

#include "nrplatform/Drives.h"
#include "nrplatform/MachineFacts.h"

#include <QStringList>
#include <sys/statvfs.h>

bool PcInfo::QueryDisk(const QString& path, DiskSpace* space) {
  *space = DiskSpace();
  const std::string drive = nr::platform::driveOf(path.toStdString());
  if (drive.empty()) return false;
  struct statvfs st {};
  if (::statvfs(drive.c_str(), &st) != 0) return false;
  const qint64 unit = qint64(st.f_frsize ? st.f_frsize : st.f_bsize);
  space->total = qint64(st.f_blocks) * unit;
  space->available = qint64(st.f_bavail) * unit;
  space->free = qint64(st.f_bfree) * unit;
  return true;
}

qint64 PcInfo::GetDiskMemory(QString path, bool free) {
  DiskSpace space;
  if (!QueryDisk(path, &space)) return -1;
  return free ? space.available : space.total;
}

const QString& PcInfo::cpuType() {
  static QString name;
  name = QString::fromStdString(nr::platform::cpuName());
  return name;
}

const QString& PcInfo::dCard() {
  static QString adapters;
  if (!adapters.isEmpty()) return adapters;
  QStringList names;
  for (const auto& n : nr::platform::gpuNames()) names << QString::fromStdString(n);
  adapters = names.join(QLatin1Char(','));
  return adapters;
}

QString PcInfo::ipAddress() { return QString::fromStdString(nr::platform::firstIpv4Address()); }
