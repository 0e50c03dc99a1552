#pragma once
// The data appended to the installer executable: 8 zero bytes, the 7z
// archive, 8 zero bytes, the trailer (little-endian 64-bit cookie 123456789,
// need space, archive size, archive offset, text length) and the Base64
// text of the enciphered configuration. The trailer is found by its cookie
// in the last mebibyte of the file.
#include "InstallerConfig.h"

#include <QString>

#include <limits>

constexpr qint64 kTrailerCookie = 123456789;
// The largest need space the installer can reckon with: twice it plus the
// 10 MiB reserve of the folder checks still fits a signed 64-bit number.
constexpr qint64 kMaxNeedSpace = (std::numeric_limits<qint64>::max() - 10485760) / 2;

struct AppendedData {
  bool trailerFound = false;  // the cookie and the four numbers after it were read
  qint64 trailerOffset = -1;
  qint64 needSpace = 0;      // 0 when the trailer's value is negative or above kMaxNeedSpace
  qint64 archiveSize = 0;      // 0 when the archive range is not inside the file
  qint64 compressDatapos = 0;  // 0 likewise
  qint64 textLength = 0;
  QString text;             // the configuration text as stored
  bool configRead = false;  // a configuration object was deciphered and parsed, with a usable need space
                            // and plain names
  InstallerConfig config;   // the defaults when none was read
  QString refusal;          // why a configuration or archive that is there was not taken
};

// Whether the `size` bytes that begin with `head` (at least its first 32
// bytes) can be a 7z archive: the signature, the start header's CRC, and
// the header it points to inside the range.
bool SevenZipStartHeaderFits(const QByteArray& head, qint64 size);

// Reads the appended data of `path`, logging as the installer does.
AppendedData ReadAppendedData(const QString& path);
