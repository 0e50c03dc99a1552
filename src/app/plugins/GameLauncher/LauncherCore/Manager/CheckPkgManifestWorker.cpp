#include "Manager/CheckPkgManifestWorker.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QStringList>
#include <QTextStream>
#include <QtDebug>

#include "Common/Logger.h"
#include "Model/JsonReader.h"
#include "Model/Md5Text.h"
#include "NRQComm/MD5CheckWorker.h"

CheckPkgManifestWorker::CheckPkgManifestWorker(QObject* parent) : QObject(parent) {}

CheckPkgManifestWorker::~CheckPkgManifestWorker() { stopFlag.store(1); }

void CheckPkgManifestWorker::SetCheckInfo(const QString& f, const QString& name,
                                          const QMap<QString, QString>& supplied) {
  QMutexLocker lock(&mutex);
  fileMap.clear();
  errorMap.clear();
  sizeMap.clear();
  folder = f;
  listName = name;
  suppliedMap = supplied;
}

void CheckPkgManifestWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

QMap<QString, QString> CheckPkgManifestWorker::GetErrorFiles() const {
  QMutexLocker lock(&mutex);
  return errorMap;
}

qint64 CheckPkgManifestWorker::GetFileSize(const QString& path) const {
  QMutexLocker lock(&mutex);
  return sizeMap.value(path, 0);
}

bool CheckPkgManifestWorker::ParseLine(const QString& root, const QString& line, QString* path, QString* md5,
                                       qint64* size) {
  QString relative;
  QString sum;
  qint64 bytes = 0;
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
  if (error.error == QJsonParseError::NoError && doc.isObject()) {
    const QJsonObject o = doc.object();
    relative = ModelJson::Text(o, QStringLiteral("remoteName"));
    sum = ModelJson::Text(o, QStringLiteral("md5"));
    bytes = ModelJson::Int64(o, QStringLiteral("fileSize"));
  } else {
    const QStringList fields = line.split(QLatin1Char('|'));
    if (fields.size() < 2) return false;
    const QString& first = fields.at(0);
    sum = first.right(32);
    relative = first.left(first.size() - sum.size()).trimmed();
  }
  if (sum.isEmpty()) return false;
  const QString full = PackagePath::Join(root, relative);
  if (full.isEmpty()) return false;
  *path = full;
  *md5 = sum;
  if (size) *size = bytes;
  return true;
}

void CheckPkgManifestWorker::LoadFileList() {
  QMutexLocker lock(&mutex);
  if (!suppliedMap.isEmpty()) {
    fileMap = suppliedMap;
    return;
  }
  const QString listPath = folder + QLatin1Char('/') + listName;
  QFile file(listPath);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    NR_LOG_WARN << "pkg_manifest cannot be read, nothing checked: " << listPath.toStdString();
    return;
  }
  fileMap.clear();
  QTextStream in(&file);
  in.setCodec("UTF-8");
  QString line;
  while (stopFlag.load() != 1 && in.readLineInto(&line)) {
    QString path;
    QString md5;
    qint64 size = 0;
    if (!ParseLine(folder, line, &path, &md5, &size)) continue;
    fileMap.insert(path, md5);
    sizeMap.insert(path, size);
  }
}

bool CheckPkgManifestWorker::CheckFiles() {
  QMap<QString, QString> files;
  {
    QMutexLocker lock(&mutex);
    files = fileMap;
  }
  const qlonglong total = files.size();
  if (total < 1) return true;
  MD5CheckWorker md5Worker;
  qlonglong done = 0;
  for (auto it = files.constBegin(); it != files.constEnd() && stopFlag.load() != 1; ++it) {
    const QString actual = md5Worker.GetMd5(it.key());
    if (!Md5TextEqual(actual, it.value())) {
      {
        QMutexLocker lock(&mutex);
        errorMap.insert(it.key(), it.value());
      }
      if (actual.isEmpty()) {
        qInfo().noquote() << QStringLiteral("check file missing :") + it.key() + QStringLiteral(" pkg_manifest md5:") +
                                 it.value();
      } else {
        qInfo().noquote() << QStringLiteral("check file md5 error :") + it.key() +
                                 QStringLiteral(" pkg_manifest md5:") + it.value() + QStringLiteral(" file md5:") +
                                 actual;
      }
    }
    emit checkMd5Progress(++done, total);
  }
  QStringList failed;
  {
    QMutexLocker lock(&mutex);
    failed = errorMap.keys();
  }
  if (failed.isEmpty()) return true;
  emit checkError(kCheckError, QLatin1Char('[') + failed.join(QLatin1Char(',')) + QLatin1Char(']'));
  return false;
}

void CheckPkgManifestWorker::Run() {
  LoadFileList();
  qlonglong count = 0;
  {
    QMutexLocker lock(&mutex);
    count = fileMap.size();
  }
  emit checkMd5Start(count);
  if (CheckFiles()) emit checkFinished();
}
