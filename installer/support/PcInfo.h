#pragma once
// Machine facts for the install pages and the install telemetry.
#include <QString>

class PcInfo {
 public:
  // Bytes available to the caller (free) or the total bytes of the path's
  // drive: the mount of its nearest existing folder. -1 for a relative path
  // or a drive that cannot be read.
  static qint64 GetDiskMemory(QString path, bool free);
  // The same drive's total bytes, bytes available to the caller and all
  // free bytes; false (all 0) when it cannot be read.
  struct DiskSpace {
    qint64 total = 0;
    qint64 available = 0;
    qint64 free = 0;
  };
  static bool QueryDisk(const QString& path, DiskSpace* space);
  // The processor's name, read anew on every call into a process-wide text.
  static const QString& cpuType();
  // The display adapters joined with ","; kept once not empty.
  static const QString& dCard();
  // The first IPv4 address of an interface that is up, other than
  // 127.0.0.1; "" without one.
  static QString ipAddress();
};
