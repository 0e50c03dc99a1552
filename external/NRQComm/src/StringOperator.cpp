#include "NRQComm/StringOperator.h"

#include <QStringList>
#include <QVector>

namespace {

// A part of a version: ASCII digits only, within int.
bool toPart(const QString& text, int& out) {
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  bool ok = false;
  out = text.toInt(&ok, 10);
  return ok;
}

}  // namespace

int StringOperator::VersionCompare(const QString& a, const QString& b) {
  if (a == b) return 0;
  if (b.isEmpty()) return -2;
  if (a.isEmpty()) return 2;
  QStringList pa = a.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  QStringList pb = b.split(QLatin1Char('.'), Qt::SkipEmptyParts);
  while (pa.size() < pb.size()) pa.append(QStringLiteral("0"));
  while (pb.size() < pa.size()) pb.append(QStringLiteral("0"));
  for (int i = 0; i < pa.size(); ++i) {
    int x = 0, y = 0;
    if (!toPart(pa[i], x) || !toPart(pb[i], y)) return -2;
    if (x < y) return 1;
    if (x > y) return -1;
  }
  return 0;
}
