#include "SevenZipOutput.h"

#include <QRegularExpression>

namespace SevenZipOutput {

QStringList Lines(const QString& text) {
  static const QRegularExpression ends(QStringLiteral("\r?\n"));
  QStringList out = text.split(ends, Qt::SkipEmptyParts);
  out.removeAll(QStringLiteral("\r"));
  return out;
}

qint64 TotalSize(const QString& listing) {
  const QStringList lines = Lines(listing);
  if (lines.isEmpty()) return 0;
  const QStringList fields = lines.last().trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (fields.size() < 3) return 0;
  bool ok = false;
  const qint64 size = fields[2].toLongLong(&ok, 10);
  return ok ? size : 0;
}

int Percent(const QString& chunk) {
  const int at = chunk.indexOf(QLatin1Char('%'));
  if (at < 0) return -1;
  const int from = qMax(0, at - 3);
  bool ok = false;
  const int percent = chunk.mid(from, at - from).trimmed().toInt(&ok, 10);
  return ok ? percent : 0;
}

QString Version(const QString& banner) {
  const QStringList lines = Lines(banner);
  if (lines.isEmpty()) return QString();
  const QStringList words = lines.first().trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.size() < 2) return QStringLiteral("");
  for (int i = 1; i < words.size(); ++i)
    if (words[i].at(0).isDigit()) return words[i];
  return words[1];
}

}  // namespace SevenZipOutput
