#include "PcInfo.h"

#include "nrplatform/Drives.h"
#include "nrplatform/MachineFacts.h"

#include <QStringList>
#include <sys/statvfs.h>

qint64 PcInfo::GetDiskMemory(QString path, bool free) {
  const std::string drive = nr::platform::driveOf(path.toStdString());
  if (drive.empty()) return -1;
  struct statvfs st {};
  if (::statvfs(drive.c_str(), &st) != 0) return -1;
  const qint64 unit = qint64(st.f_frsize ? st.f_frsize : st.f_bsize);
  return qint64(free ? st.f_bavail : st.f_blocks) * unit;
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
