#include "AppendedData.h"

#include "FileOperator.h"

#include <QDebug>
#include <QFile>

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
  QByteArray peek = file.peek(8);
  if (peek.size() == 8)
    for (int i = 7; i >= 0; --i) data.textLength = data.textLength << 8 | static_cast<quint8>(peek.at(i));
  data.text = FileOperator::ReadText(file, FileOperator::kTrailerWindow, &textOk);
  if (!textOk) {
    qCritical() << "the configuration text is cut short or too long, ReadConfig failed";
    data.text.clear();
  } else if (!data.text.isEmpty()) {
    data.configRead = data.config.LoadFromCipherText(data.text) && needOk;
  }
  qInfo() << "read Config " << data.config;
  file.close();
  return data;
}
