#pragma once
// Small utilities of NRQComm: a pacing interval, byte-unit texts and the
// shell's icon cache.
#include "NRQComm/NRQCommExport.h"

#include <QElapsedTimer>
#include <QString>

// Tells whether an interval has passed since the last Reset, on a steady clock.
class NRQCOMM_EXPORT IntervalOperator {
 public:
  explicit IntervalOperator(qint64 intervalMs = 0) : interval_(intervalMs) { timer_.start(); }
  void SetInterval(qint64 ms) { interval_ = ms; }
  qint64 GetInterval() const { return interval_; }
  void Reset() { timer_.restart(); }
  // True once the interval passed since Reset; the interval then starts over.
  bool IsTimeout();

 private:
  qint64 interval_;
  QElapsedTimer timer_;
};

class NRQCOMM_EXPORT BytesUnitOperator {
 public:
  // "1.50MB/S" for 1.5 MiB/s, "512.00KB/S" below one MiB/s (0 gives "0.00KB/S").
  static QString FormatSpeedString(qint64 bytesPerSecond, const QString& mbUnit, const QString& kbUnit,
                                   const QString& perSecond);
};

class NRQCOMM_EXPORT WinMessageOperator {
 public:
  // Asks the shell to refresh its icons; the desktop has no icon cache here,
  // so this only counts the requests.
  static void refreshIconCache();
  static int iconCacheRefreshes();
};
