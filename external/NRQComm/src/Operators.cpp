/*
 * Holds small helpers for a polled interval timer, transfer speed text and a process-wide count of
 * icon cache refresh requests.
 */
#include "NRQComm/Operators.h"

#include <atomic>

namespace {
std::atomic<int> g_iconRefreshes{0};
}

bool IntervalOperator::IsTimeout() {
  // The next interval counts from this call, so a late poll shifts later ones.
  if (timer_.elapsed() < interval_) return false;
  timer_.restart();
  return true;
}

QString BytesUnitOperator::FormatSpeedString(qint64 bytesPerSecond, const QString& mbUnit, const QString& kbUnit,
                                             const QString& perSecond) {
  constexpr double kKb = 1024.0, kMb = 1024.0 * 1024.0;
  const double bytes = bytesPerSecond < 0 ? 0.0 : static_cast<double>(bytesPerSecond);
  // 1572864 gives 1.50 with mbUnit, 512 gives 0.50 with kbUnit.
  if (bytes >= kMb) return QString::number(bytes / kMb, 'f', 2) + mbUnit + perSecond;
  return QString::number(bytes / kKb, 'f', 2) + kbUnit + perSecond;
}

void WinMessageOperator::refreshIconCache() { ++g_iconRefreshes; }
int WinMessageOperator::iconCacheRefreshes() { return g_iconRefreshes.load(); }
