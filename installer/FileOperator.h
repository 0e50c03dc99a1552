#pragma once
// File functions of the appended-data reader and the unpack task.
#include <QByteArray>
#include <QFile>
#include <QFileDevice>
#include <QIODevice>
#include <QString>

namespace FileOperator {

// Only this many bytes at the end of a file are searched for the trailer.
constexpr qint64 kTrailerWindow = 1048576;

// Open read-only / write-only; a failure is logged at debug level and the
// caller goes on.
void OpenForRead(QFileDevice& file);
void OpenForWrite(QFileDevice& file);

// Offset of the last occurrence of the 8 little-endian bytes of `cookie`
// in the last min(size, 1 MiB) bytes of the file, or -1.
qint64 FindTrailerMark(QFile& file, qint64 cookie);

// Reads n bytes into the buffer. 0 when the device is at its end; -1 when
// it ends or fails before n bytes arrived.
qint64 ReadFully(QIODevice& dev, char* buffer, qint64 n);
// The next 8 bytes as a little-endian integer; 0 at the end. `ok`, when
// given, says whether all 8 bytes were there.
qint64 ReadInt64(QIODevice& dev, bool* ok = nullptr);
// The largest count ReadBytes takes.
constexpr qint64 kMaxReadBytes = qint64(1) << 30;
// n bytes (zero-filled where the device had no more); empty, without
// reading, for a negative count or one above kMaxReadBytes.
QByteArray ReadBytes(QIODevice& dev, qint64 n);
// A length, then that many bytes, decoded as UTF-8 up to the first zero
// byte. Empty for length 0, or when the length is negative or above
// `maxLength`, or the bytes are not all there (`ok` false then).
QString ReadText(QIODevice& dev, qint64 maxLength = kTrailerWindow, bool* ok = nullptr);

}  // namespace FileOperator
