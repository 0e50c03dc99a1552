/*
 * Turns a 7-Zip technical listing into entries and judges each by its path and link target as text
 * alone, without touching the disk. parseSltListing yields the entries; unsafeReason then takes
 * one of them, with the link target passed separately because the listing may not name it, and
 * returns the first rule it breaks.
 */
#include "ArchiveEntries.h"

#include <QStringList>

namespace nrqcomm {
namespace {

bool isAbsolute(const QString& p) {
  if (p.startsWith(QLatin1Char('/'))) return true;
  return p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].isLetter();  // a drive letter
}

// Depth of a path inside the folder it is relative to, walking its parts;
// false when a ".." climbs above `start`.
bool staysInside(const QStringList& parts, int start) {
  // The depth is tested at each step, not just at the end: from start 0, "../a" fails although it
  // would finish at 0 again, while from start 2, "../../x" runs 1, 0, 1 and passes.
  int depth = start;
  for (const QString& part : parts) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

QStringList partsOf(QString p) {
  // Backslashes count as separators too, so a ".." between them is seen as a part of its own.
  p.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return p.split(QLatin1Char('/'));
}

}  // namespace

QVector<ArchiveEntry> parseSltListing(const QString& listing) {
  QVector<ArchiveEntry> out;
  const QStringList lines = listing.split(QLatin1Char('\n'));
  int i = lines.indexOf(QStringLiteral("----------"));
  if (i < 0) {
    // With CR LF line ends the exact search finds nothing, so the trimmed lines are compared.
    for (int k = 0; k < lines.size(); ++k)
      if (lines[k].trimmed() == QLatin1String("----------")) i = k;
  }
  if (i < 0) return out;
  ArchiveEntry cur;
  bool open = false;
  for (++i; i < lines.size(); ++i) {
    QString line = lines[i];
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    // The first " = " splits the line, so a value such as "a = b" stays whole.
    const int eq = line.indexOf(QLatin1String(" = "));
    if (eq < 0) continue;
    const QString key = line.left(eq);
    const QString value = line.mid(eq + 3);
    if (key == QLatin1String("Path")) {
      // A new "Path" closes the entry before it; the last entry is closed after the loop.
      if (open) out.append(cur);
      cur = ArchiveEntry();
      cur.path = value;
      open = true;
    } else if (!open) {
      continue;
    } else if (key == QLatin1String("Attributes") || key == QLatin1String("Mode")) {
      // Unix mode text: "A lrwxrwxrwx" in 7z archives, "lrwxrwxrwx" in tar.
      for (const QString& word : value.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (word.size() == 10 && word[0] == QLatin1Char('l')) cur.link = true;
    } else if (key == QLatin1String("Symbolic Link") && !value.isEmpty()) {
      cur.link = true;
      cur.linkTarget = value;
    } else if (key == QLatin1String("Hard Link") && !value.isEmpty()) {
      cur.link = true;
      cur.hard = true;
      cur.linkTarget = value;
    }
  }
  if (open) out.append(cur);
  return out;
}

QString unsafeReason(const ArchiveEntry& entry, const QString& target) {
  if (isAbsolute(entry.path)) return QStringLiteral("absolute path");
  const QStringList parts = partsOf(entry.path);
  if (parts.contains(QStringLiteral(".."))) return QStringLiteral("\"..\" in the path");
  if (!entry.link) return QString();
  if (target.isEmpty() || isAbsolute(target)) return QStringLiteral("link to %1").arg(target);
  // A symbolic link resolves beside itself, a hard link from the archive root.
  int start = 0;
  if (!entry.hard) {
    // Counts the folders above the link without its own name: "a/b/link" starts at 2, so
    // "../../../x" leaves the folder.
    for (int k = 0; k + 1 < parts.size(); ++k)
      if (!parts[k].isEmpty() && parts[k] != QLatin1String(".")) ++start;
  }
  if (!staysInside(partsOf(target), start)) return QStringLiteral("link to %1 leaves the folder").arg(target);
  return QString();
}

}  // namespace nrqcomm
