/*
 * Wraps the platform layer's disk, processor, display adapter and network queries in Qt types.
 */
#include "PcInfo.h"

#include "nrplatform/Drives.h"
#include "nrplatform/MachineFacts.h"

#include <QStringList>

bool PcInfo::QueryDisk(const QString& path, DiskSpace* space) {
  *space = DiskSpace();
  nr::platform::VolumeSpace volume;
  if (!nr::platform::volumeSpace(path.toStdString(), &volume)) return false;
  space->total = volume.total;
  space->available = volume.available;
  space->free = volume.free;
  return true;
}

qint64 PcInfo::GetDiskMemory(QString path, bool free) {
  DiskSpace space;
  if (!QueryDisk(path, &space)) return -1;
  // The flag `free` selects the `available` field, not the field named free.
  return free ? space.available : space.total;
}

const QString& PcInfo::cpuType() {
  static QString name;
  // The returned reference is to this shared text, so a caller that needs the value later has to
  // copy it.
  name = QString::fromStdString(nr::platform::cpuName());
  return name;
}

const QString& PcInfo::dCard() {
  static QString adapters;
  // An empty result is not kept: the next call asks again.
  if (!adapters.isEmpty()) return adapters;
  QStringList names;
  for (const auto& n : nr::platform::gpuNames()) names << QString::fromStdString(n);
  adapters = names.join(QLatin1Char(','));
  return adapters;
}

QString PcInfo::ipAddress() { return QString::fromStdString(nr::platform::firstIpv4Address()); }
