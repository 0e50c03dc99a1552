/*
 * Picks single facts out of text the 7-Zip console program has printed. The functions keep no
 * state between calls. Lines cuts a text up for the listing and banner readers, and ReadBlock
 * walks those lines once to gather the archive's own block. ArchiveAt decides from that block
 * alone, while TotalSize consults it only for an archive inside a larger file. Percent searches
 * the raw chunk instead.
 */
#include "SevenZipOutput.h"

#include <QRegularExpression>

namespace SevenZipOutput {

QStringList Lines(const QString& text) {
  static const QRegularExpression ends(QStringLiteral("\r?\n"));
  QStringList out = text.split(ends, Qt::SkipEmptyParts);
  // A text cut between "\r" and "\n" leaves a piece holding just "\r", which the split does not
  // count as empty.
  out.removeAll(QStringLiteral("\r"));
  return out;
}

namespace {

const char kTailWarning[] = "There are data after the end of archive";

// What the archive's block of a listing says (from its "--" line to the
// table of entries).
struct Block {
  QString type;
  qint64 offset = 0;
  // Stays -1 without a "Physical Size" line, so it cannot equal a real size in ArchiveAt.
  qint64 physical = -1;
  QStringList warnings;
  bool errors = false;
  bool readable = true;
};

Block ReadBlock(const QStringList& lines) {
  Block b;
  bool inBlock = false, inWarnings = false;
  for (const QString& line : lines) {
    // Stopping at the rule above the entries keeps their " = " lines from overwriting the
    // archive's values.
    if (line.startsWith(QLatin1String("---"))) break;
    if (line.trimmed() == QLatin1String("--")) {
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    const int eq = line.indexOf(QLatin1String(" = "));
    if (eq < 0) {
      const QString text = line.trimmed();
      if (text == QLatin1String("WARNINGS:"))
        inWarnings = true;
      else if (text == QLatin1String("ERRORS:"))
        b.errors = true;
      else if (inWarnings && !text.isEmpty())
        b.warnings << text;
      continue;
    }
    inWarnings = false;
    const QString key = line.left(eq);
    // Skips the three characters of " = ": in "Offset = 512" eq is 6 and the value starts at 9.
    const QString value = line.mid(eq + 3).trimmed();
    bool ok = true;
    if (key == QLatin1String("Type"))
      b.type = value;
    else if (key == QLatin1String("Offset"))
      b.offset = value.toLongLong(&ok, 10);
    else if (key == QLatin1String("Physical Size"))
      b.physical = value.toLongLong(&ok, 10);
    if (!ok) b.readable = false;
  }
  return b;
}

// No warning but the one that more data follows the archive.
bool OnlyTailWarning(const Block& b) {
  for (const QString& w : b.warnings)
    if (w != QLatin1String(kTailWarning)) return false;
  return true;
}

}  // namespace

qint64 TotalSize(const QString& listing, bool inPlace) {
  QStringList lines = Lines(listing);
  if (inPlace && !lines.isEmpty() && lines.last().trimmed() == QLatin1String("Warnings: 1")) {
    const Block b = ReadBlock(lines);
    // OnlyTailWarning is also true for an empty list, hence the size test. If the closing line
    // stays, its two fields make the result 0.
    if (b.warnings.size() == 1 && OnlyTailWarning(b)) lines.removeLast();
  }
  if (lines.isEmpty()) return 0;
  const QStringList fields = lines.last().trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (fields.size() < 3) return 0;
  bool ok = false;
  const qint64 size = fields[2].toLongLong(&ok, 10);
  return ok ? size : 0;
}

bool ArchiveAt(const QString& listing, qint64 offset, qint64 size) {
  const Block b = ReadBlock(Lines(listing));
  return b.readable && !b.errors && OnlyTailWarning(b) && b.type == QLatin1String("7z") && b.offset == offset &&
         b.physical == size;
}

int Percent(const QString& chunk) {
  const int at = chunk.indexOf(QLatin1Char('%'));
  if (at < 0) return -1;
  // The window shrinks near the start: in "7%" at is 1, from is 0 and "7" is read.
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
  // Starts at 1 because the program's name itself begins with a digit.
  for (int i = 1; i < words.size(); ++i)
    if (words[i].at(0).isDigit()) return words[i];
  return words[1];
}

}  // namespace SevenZipOutput
