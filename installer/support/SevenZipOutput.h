#pragma once
// Reading what the 7-Zip console program prints: the totals line of a
// listing, where it found the archive, the percentage of a progress chunk
// and the version in its banner.
// The entries of a technical listing are read and checked by
// nrplatform/ArchiveEntries.h.
#include <QString>
#include <QStringList>

namespace SevenZipOutput {

// Lines of a text, "\r\n" or "\n" ended, empty ones dropped.
QStringList Lines(const QString& text);

// The third field of the last line (the total size in a listing's totals
// line); 0 with fewer fields or a field that is not a decimal number.
// `inPlace`: the listing of an archive inside a larger file, whose closing
// count of the one warning that data follows the archive is passed over.
qint64 TotalSize(const QString& listing, bool inPlace = false);

// Whether a listing's archive block names a 7z archive of `size` bytes at
// `offset` of the file listed (no "Offset" line: at 0), with no error and
// no warning but that data follows it.
bool ArchiveAt(const QString& listing, qint64 offset, qint64 size);

// The number in the up to three characters before the first "%"; -1 when
// the chunk has no "%", 0 when the characters are not a number.
int Percent(const QString& chunk);

// The version number of the banner's first line: the first word after the
// first that starts with a digit, else the second word; a null text without
// a line, "" when the first line holds a single word.
QString Version(const QString& banner);

}  // namespace SevenZipOutput
