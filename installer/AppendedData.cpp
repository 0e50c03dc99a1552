/*
 * Finds the trailer at the end of an installer executable and turns it into an AppendedData
 * record. The file is read in stored order: the cookie, three numbers, then the text, and last a
 * jump back to the archive's first bytes. The need space, archive range and configuration are
 * judged one by one, so a bad archive range does not stop the text from being read. A part that is
 * refused falls back to zeros or defaults, which callers can test.
 */
#include "AppendedData.h"

#include "FileOperator.h"

#include <QDebug>
#include <QFile>

#include <zlib.h>

namespace {

quint64 littleEndian(const QByteArray& bytes, int at, int width) {
  quint64 v = 0;
  // Starts at the highest byte and shifts down: the bytes 34 12 with width 2 give 0x1234.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<quint8>(bytes.at(at + i));
  return v;
}

}  // namespace

bool SevenZipStartHeaderFits(const QByteArray& head, qint64 size) {
  static const QByteArray signature("7z\xBC\xAF\x27\x1C", 6);
  if (size < 32 || head.size() < 32 || !head.startsWith(signature)) return false;
  // The start header's CRC, stored at byte 8, covers the 20 bytes from 12 to 31: the next header's
  // offset, size and own CRC.
  const quint32 crc = static_cast<quint32>(
      crc32(0, reinterpret_cast<const Bytef*>(head.constData() + 12), 20));
  if (crc != littleEndian(head, 8, 4)) return false;
  const quint64 nextOffset = littleEndian(head, 12, 8);
  const quint64 nextSize = littleEndian(head, 20, 8);
  // The offset counts from the end of the 32-byte start header. Subtracting keeps huge values from
  // wrapping round: with size 132 the room is 100, so offset 60 allows a next header of 40 bytes
  // but not 41.
  const quint64 room = static_cast<quint64>(size) - 32;
  return nextOffset <= room && nextSize <= room - nextOffset;
}

AppendedData ReadAppendedData(const QString& path) {
  AppendedData data;
  QFile file(path);
  FileOperator::OpenForRead(file);
  const qint64 pos = file.isOpen() ? FileOperator::FindTrailerMark(file, kTrailerCookie) : -1;
  if (pos < 0) {
    qCritical() << "can't find cookie data, ReadConfig failed";
    return data;
  }
  file.seek(pos);
  bool ok[4] = {};
  // Reads the cookie again just to step over it; the need space follows.
  FileOperator::ReadInt64(file, &ok[0]);
  const qint64 needSpace = FileOperator::ReadInt64(file, &ok[1]);
  const qint64 archiveSize = FileOperator::ReadInt64(file, &ok[2]);
  const qint64 archiveOffset = FileOperator::ReadInt64(file, &ok[3]);
  if (!(ok[0] && ok[1] && ok[2] && ok[3])) {
    qCritical() << "the trailer is cut short, ReadConfig failed";
    return data;
  }
  qInfo() << "need space: " << needSpace << "archive size: " << archiveSize << "compressDatapos: " << archiveOffset;
  data.trailerFound = true;
  data.trailerOffset = pos;
  // A need space beyond what the space checks can reckon with makes the
  // whole configuration unusable.
  const bool needOk = needSpace >= 0 && needSpace <= kMaxNeedSpace;
  if (needOk)
    data.needSpace = needSpace;
  else
    qCritical() << "the need space does not fit, the configuration is refused:" << needSpace;
  // The archive must lie in the file before the trailer.
  if (archiveSize > 0 && archiveOffset >= 0 && archiveOffset <= pos && archiveSize <= pos - archiveOffset) {
    data.archiveSize = archiveSize;
    data.compressDatapos = archiveOffset;
  } else {
    qCritical() << "the archive range lies outside the file, ReadConfig ignores it";
  }
  // The text must lie in the searched window.
  bool textOk = false;
  // peek does not move the position, so ReadText below still reads the same length field. The
  // length is thus kept in the record even when the text is refused.
  QByteArray peek = file.peek(8);
  if (peek.size() == 8)
    for (int i = 7; i >= 0; --i) data.textLength = data.textLength << 8 | static_cast<quint8>(peek.at(i));
  data.text = FileOperator::ReadText(file, FileOperator::kTrailerWindow, &textOk);
  if (!textOk) {
    qCritical() << "the configuration text is cut short or too long, ReadConfig failed";
    data.text.clear();
  } else if (!data.text.isEmpty()) {
    data.configRead = data.config.LoadFromCipherText(data.text) && needOk;
    const QString unplain = data.configRead ? data.config.UnplainName() : QString();
    if (!unplain.isEmpty()) {
      // A name that would lead elsewhere once joined to a path: nothing of
      // such a configuration is taken.
      data.refusal = unplain + QStringLiteral(" is not one plain name");
      qCritical().noquote() << "the configuration is refused:" << data.refusal;
      data.config = InstallerConfig();
      data.configRead = false;
    }
  }
  if (data.archiveSize > 0) {
    // The range must hold a 7z archive, not a part of the program.
    QByteArray head;
    // A failed seek leaves head empty, and the check below refuses fewer than 32 bytes.
    if (file.seek(data.compressDatapos)) head = file.read(32);
    if (!SevenZipStartHeaderFits(head, data.archiveSize)) {
      // A refusal already set by the configuration is kept as the first reason.
      if (data.refusal.isEmpty()) data.refusal = QStringLiteral("the archive range holds no 7z archive");
      qCritical() << "the archive range holds no 7z archive, ReadConfig ignores it";
      data.archiveSize = 0;
      data.compressDatapos = 0;
    }
  }
  qInfo() << "read Config " << data.config;
  file.close();
  return data;
}
