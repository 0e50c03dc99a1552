/*
 * Holds one download's details and derives its target and temporary paths, with an empty string
 * meaning no usable name.
 */
#include "NRQComm/DownloadTaskModel.h"

#include <QUrl>

void DownloadTaskModel::Init(const QString& url, const QString& folder, const QString& md5, const QString& name,
                             qint64 size) {
  url_ = url;
  folder_ = folder;
  md5_ = md5;
  name_ = name;
  size_ = size;
}

QString DownloadTaskModel::GetFileName() const {
  QString n = name_;
  if (n.isEmpty()) {
    n = QUrl(url_).fileName(QUrl::FullyDecoded);
    if (n.contains(QLatin1Char('/'))) return QString();
  }
  // Must precede the checks below, so that "a\..\b" becomes "a/../b" and is rejected for its ".."
  // part, while "a\b" passes as "a/b".
  n.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (n.startsWith(QLatin1Char('/')) || n.endsWith(QLatin1Char('/'))) return QString();
  for (const QString& part : n.split(QLatin1Char('/')))
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return QString();
  return n;
}

QString DownloadTaskModel::GetFilePath() const {
  const QString n = GetFileName();
  if (n.isEmpty()) return QString();
  if (folder_.isEmpty()) return n;
  // Adds a slash only when missing: "dl" and "dl/" both give "dl/x.zip".
  return folder_.endsWith(QLatin1Char('/')) ? folder_ + n : folder_ + QLatin1Char('/') + n;
}

QString DownloadTaskModel::GetTempFilePath() const {
  const QString p = GetFilePath();
  // Keeps an empty path empty, otherwise callers would get a bare "_tmp".
  return p.isEmpty() ? QString() : p + QStringLiteral("_tmp");
}
