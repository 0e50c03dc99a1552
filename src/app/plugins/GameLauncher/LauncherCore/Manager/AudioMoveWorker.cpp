#include "Manager/AudioMoveWorker.h"

#include <QDir>
#include <QFileInfo>

#include "Common/Logger.h"
#include "Manager/DataCenter.h"
#include "Manager/GameConfigIni.h"

namespace {

QString Slashed(QString path) { return path.replace('\\', '/'); }

// "\" is a separator only on Windows; here every path is taken with "/".
bool IsDir(const QString& path) { return QFileInfo(Slashed(path)).isDir(); }

}  // namespace

AudioMoveWorker::AudioMoveWorker(QObject* parent) : QObject(parent) {}

QString AudioMoveWorker::GameRoot() const {
  return DataCenter::GetDataCenterByGame(gameSlug)->GetConfigIni()->GetDir();
}

std::string AudioMoveWorker::Tag() const { return " [" + gameSlug.toStdString() + "] "; }

void AudioMoveWorker::run() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  if (!info.voiceNewDir.isEmpty()) {
    if (NeedMoveToNewDir()) newMoveFile();
  } else if (NeedMoveToScanDir()) {
    oldMoveFile();
  }
  emit finished();
}

bool AudioMoveWorker::NeedMoveToNewDir() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  if (info.voiceResDir.isEmpty() && info.voiceCacheDir.isEmpty()) return false;
  const QString root = GameRoot();
  if (!IsDir(root + "/" + info.voiceResDir) && !IsDir(root + "/" + info.voiceCacheDir)) return false;
  const QString newDir = Slashed(root + "/" + info.voiceNewDir);
  if (!IsDir(newDir) && !QDir().mkpath(newDir)) {
    NR_LOG_TRACE << Tag() << "failed to create " << newDir.toStdString();
    return false;
  }
  return true;
}

bool AudioMoveWorker::NeedMoveToScanDir() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  if (info.voiceCacheDir.isEmpty() || info.voiceResDir.isEmpty()) return false;
  const QString root = GameRoot();
  return IsDir(root + "/" + info.voiceResDir) && IsDir(root + "/" + info.voiceCacheDir);
}

void AudioMoveWorker::newMoveFile() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  NR_LOG_TRACE << Tag() << " start";
  PrepareMoveFile(Slashed(info.voiceResDir), Slashed(info.voiceNewDir));
  NR_LOG_TRACE << Tag() << " end, insidePath:" << info.voiceNewDir.toStdString()
               << ", downloadPath:" << info.voiceResDir.toStdString();
}

void AudioMoveWorker::oldMoveFile() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  NR_LOG_TRACE << Tag() << " start";
  PrepareMoveFile(Slashed(info.voiceCacheDir), Slashed(info.voiceScanDir));
  NR_LOG_TRACE << Tag() << " end, insidePath:" << info.voiceScanDir.toStdString()
               << ", downloadPath:" << info.voiceCacheDir.toStdString();
}

void AudioMoveWorker::PrepareMoveFile(const QString& fromDir, const QString& toDir) {
  NR_LOG_TRACE << Tag() << " start, fromDir:" << fromDir.toStdString() << ", toDir:" << toDir.toStdString();
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  const QString root = GameRoot();
  const QMap<QString, QString> folders = DataCenter::GetVoiceLangDirMap();
  for (const QString& lang : dc->GetVoiceLangMark()) {
    const QString name = folders.value(lang);
    if (name.isEmpty()) continue;
    const QString oldDir = root + "/" + fromDir + "/" + name;
    const QString newDir = root + "/" + toDir + "/" + name;
    NR_LOG_TRACE << Tag() << " start, oldDir:" << oldDir.toStdString() << ", newDir:" << newDir.toStdString();
    if (QFileInfo::exists(newDir) || !IsDir(oldDir)) continue;
    if (QDir().rename(oldDir, newDir)) {
      NR_LOG_TRACE << Tag() << oldDir.toStdString() << " => " << newDir.toStdString();
    } else {
      NR_LOG_WARN << Tag() << "failed to move " << oldDir.toStdString() << " to " << newDir.toStdString();
    }
  }
}
