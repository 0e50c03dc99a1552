/*
 * Answers questions about the machine by turning facts from nr::platform and statvfs into display
 * text or byte counts, and names the network library through one shared NetlibControl.
 */
#include "NRQComm/PcInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "nrplatform/MachineFacts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

// Returns bytes, or -1 for a blank path or a failed statvfs. The path need not exist yet, so a
// planned install folder can be asked about.
qint64 PcInfo::GetDiskMemory(QString path, bool free) {
  if (path.trimmed().isEmpty()) return -1;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QString dir = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  // The nearest existing folder: the path itself or one of its parents.
  for (;;) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    const int slash = dir.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return -1;
    dir = slash == 0 ? QStringLiteral("/") : dir.left(slash);
  }
  struct statvfs vfs {};
  if (::statvfs(QFile::encodeName(dir).constData(), &vfs) != 0) return -1;
  // Block counts are in units of f_frsize; f_bsize stands in only when that is zero.
  const unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  // f_bavail leaves out the blocks reserved for root.
  const unsigned long long blocks = free ? vfs.f_bavail : vfs.f_blocks;
  return static_cast<qint64>(blocks * unit);
}

QString PcInfo::ipAddress() { return QString::fromStdString(nr::platform::firstIpv4Address()); }

QString PcInfo::cpuType() { return QString::fromStdString(nr::platform::cpuName()); }

QString PcInfo::memory() {
  const unsigned long long total = nr::platform::memoryStatus().total;
  // Shifting by 20 divides by 1048576, so 8589934592 gives 8192MB; zero gives empty text.
  return total ? QString::number(total >> 20) + QStringLiteral("MB") : QString();
}

QString PcInfo::dCard() {
  QStringList names;
  for (const std::string& name : nr::platform::gpuNames()) names << QString::fromStdString(name);
  return names.join(QLatin1Char(','));
}

NetlibControl* NetlibControl::Instance() {
  static NetlibControl control;
  return &control;
}

QString NetlibControl::GetNetlibType() const { return QStringLiteral("QtNetwork"); }
