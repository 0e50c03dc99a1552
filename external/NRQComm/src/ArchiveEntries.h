#pragma once
// Entries of a 7-Zip technical listing (`7z l -slt`) and the check that
// keeps an unpacking inside its target folder.
#include <QString>
#include <QVector>

namespace nrqcomm {

struct ArchiveEntry {
  QString path;
  bool link = false;    // a symbolic or hard link
  bool hard = false;    // a hard link: its target is a path inside the archive
  QString linkTarget;   // when the listing names it
};

// Entries after the "----------" line (the archive's own block is skipped).
QVector<ArchiveEntry> parseSltListing(const QString& listing);

// Why the entry would leave the target folder ("" when it stays inside);
// `target` is the link's target for a link.
QString unsafeReason(const ArchiveEntry& entry, const QString& target);

}  // namespace nrqcomm
