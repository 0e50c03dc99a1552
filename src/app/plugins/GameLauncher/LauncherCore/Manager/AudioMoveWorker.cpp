/*
 * Moves a game's voice language folders between two voice folders below the game folder by
 * renaming them. run picks one of two routes from the launch configuration: with voiceNewDir set,
 * languages go from voiceResDir to voiceNewDir, otherwise from voiceCacheDir to voiceScanDir. Each
 * route has a check that must pass before PrepareMoveFile does the renames. Configured texts go
 * through VoiceFolder before they are used as paths, so an unusable one ends as an empty name and
 * stops the move. Failures are logged, and finished carries no result.
 */
#include "Manager/AudioMoveWorker.h"

#include <algorithm>

#include "Common/Logger.h"
#include "DataCenter/DataCenter.h"
#include "DataCenter/GameEntries.h"
#include "Files/GameConfigIni.h"
#include "Files/GameNames.h"

namespace {

namespace GameFiles = Nerith::Launcher::GameFiles;
using nr::platform::EntryKind;

// A voice folder of the launch configuration as a name below the game
// folder by the one rule of names ("\" read as "/"): never the game folder
// itself ("." or empty), never one of the chunk engine's own folders (by
// identity); "" when it is not one.
QString VoiceFolder(const QString& text) {
  QString folder = text;
  while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))) folder.chop(1);
  // Trailing separators go first, so "Audio/Voice//" is handed on as "Audio/Voice". The loop above
  // stops at one character, which leaves a lone "/" for LayerName to judge.
  const QString name = GameFiles::LayerName(folder);
  // By identity: "Staging", "chunk." and "CHUNK " are the engine's too.
  const QString first = GameFiles::NameKey(name.section(QLatin1Char('/'), 0, 0));
  // Just the first part of the path is compared, because the engine's folders lie directly below
  // the game folder: "staging/voice" is refused, while "Audio/staging" passes.
  if (first == QLatin1String("staging") || first == QLatin1String("chunk")) return QString();
  return name;
}

bool IsFolder(const GameFiles::RootedFolder& root, const QString& name) {
  // The empty name is tested first because VoiceFolder returns it for a refused text; it must
  // count as no folder, not as the root itself.
  return !name.isEmpty() && root.kind(GameFiles::Encoded(name)) == EntryKind::Folder;
}

}  // namespace

AudioMoveWorker::AudioMoveWorker(QObject* parent) : QObject(parent) {}

QString AudioMoveWorker::GameRoot() const {
  return DataCenter::GetDataCenterByGame(gameSlug)->GetConfigIni()->GetDir();
}

std::string AudioMoveWorker::Tag() const { return " [" + gameSlug.toStdString() + "] "; }

void AudioMoveWorker::run() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  // The routes exclude each other: once voiceNewDir is set, the scan folder is not considered,
  // even when the check for the new one fails.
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
  GameFiles::RootedFolder root = GameFiles::Open(GameRoot());
  // One existing source folder is enough to go on. This comes before the target is created, so a
  // game with neither folder gets no empty new one.
  if (!IsFolder(root, VoiceFolder(info.voiceResDir)) && !IsFolder(root, VoiceFolder(info.voiceCacheDir))) return false;
  const QString newDir = VoiceFolder(info.voiceNewDir);
  if (newDir.isEmpty()) {
    NR_LOG_TRACE << Tag() << "not a voice folder: " << info.voiceNewDir.toStdString();
    return false;
  }
  // The rename in PrepareMoveFile needs an existing parent for the language folder, so the target
  // voice folder is made here, before any move.
  if (!IsFolder(root, newDir) && root.makeFolders(GameFiles::Encoded(newDir)) != 0) {
    NR_LOG_TRACE << Tag() << "failed to create " << root.describe(GameFiles::Encoded(newDir));
    return false;
  }
  return true;
}

bool AudioMoveWorker::NeedMoveToScanDir() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  if (info.voiceCacheDir.isEmpty() || info.voiceResDir.isEmpty()) return false;
  const GameFiles::RootedFolder root = GameFiles::Open(GameRoot());
  // This route needs both folders in place; unlike NeedMoveToNewDir, it creates nothing.
  return IsFolder(root, VoiceFolder(info.voiceResDir)) && IsFolder(root, VoiceFolder(info.voiceCacheDir));
}

void AudioMoveWorker::newMoveFile() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  NR_LOG_TRACE << Tag() << " start";
  PrepareMoveFile(info.voiceResDir, info.voiceNewDir);
  NR_LOG_TRACE << Tag() << " end, insidePath:" << info.voiceNewDir.toStdString()
               << ", downloadPath:" << info.voiceResDir.toStdString();
}

void AudioMoveWorker::oldMoveFile() {
  const DataCenterGameInfo info = DataCenter::GetDataCenterByGame(gameSlug)->GetGameInfo();
  NR_LOG_TRACE << Tag() << " start";
  PrepareMoveFile(info.voiceCacheDir, info.voiceScanDir);
  NR_LOG_TRACE << Tag() << " end, insidePath:" << info.voiceScanDir.toStdString()
               << ", downloadPath:" << info.voiceCacheDir.toStdString();
}

void AudioMoveWorker::PrepareMoveFile(const QString& fromDir, const QString& toDir) {
  NR_LOG_TRACE << Tag() << " start, fromDir:" << fromDir.toStdString() << ", toDir:" << toDir.toStdString();
  const QString from = VoiceFolder(fromDir), to = VoiceFolder(toDir);
  // Compared after VoiceFolder has normalized both, so two spellings of one folder, such as
  // "Voice" and "Voice/", count as equal and nothing is renamed onto itself.
  if (from.isEmpty() || to.isEmpty() || from == to) {
    NR_LOG_WARN << Tag() << "voice folders refused, not folders below the game folder: " << fromDir.toStdString()
                << ", " << toDir.toStdString();
    return;
  }
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  GameFiles::RootedFolder root = GameFiles::Open(GameRoot());
  if (!root.isOpen()) return;
  // Only a folder that holds what the game's installs wrote is the game's.
  const QStringList installed = GameFiles::InstalledFiles(dc, root);
  const QMap<QString, QString> folders = DataCenter::GetVoiceLangDirMap();
  for (const QString& lang : dc->GetVoiceLangMark()) {
    const QString name = folders.value(lang);
    if (name.isEmpty()) continue;
    const QString oldDir = from + QLatin1Char('/') + name;
    const QString newDir = to + QLatin1Char('/') + name;
    const std::string oldText = root.describe(GameFiles::Encoded(oldDir));
    const std::string newText = root.describe(GameFiles::Encoded(newDir));
    NR_LOG_TRACE << Tag() << " start, oldDir:" << oldText << ", newDir:" << newText;
    // Anything under the new name blocks the move, a plain file included. After a successful run
    // the old folder is gone as well, so running again skips that language.
    if (root.kind(GameFiles::Encoded(newDir)) != EntryKind::None || !IsFolder(root, oldDir)) continue;
    // The closing slash keeps the match to whole folder names: with "Voice/English/", an installed
    // "Voice/English2/a.pck" does not vouch for "Voice/English".
    const QString prefix = oldDir + QLatin1Char('/');
    if (std::none_of(installed.begin(), installed.end(), [&](const QString& f) { return f.startsWith(prefix); })) {
      NR_LOG_WARN << Tag() << oldText << " holds nothing the game's installs wrote, left alone";
      continue;
    }
    const int err = root.rename(GameFiles::Encoded(oldDir), GameFiles::Encoded(newDir), false);
    if (err == 0) {
      NR_LOG_TRACE << Tag() << oldText << " => " << newText;
    } else {
      // A failed rename is logged and the loop goes on, so one language that cannot be moved does
      // not hold back the others.
      NR_LOG_WARN << Tag() << "failed to move " << oldText << " to " << newText << ": "
                  << nr::platform::RootedFolder::errorText(err);
    }
  }
}
