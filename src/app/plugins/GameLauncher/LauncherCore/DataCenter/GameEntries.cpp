#include "DataCenter/GameEntries.h"

#include <QList>
#include <QString>

#include "DataCenter/DataCenter.h"
#include "Files/ChunkRecords.h"
#include "Files/ListedFiles.h"
#include "Files/OwnFolder.h"
#include "Files/OwnFolderRemoval.h"
#include "Files/PackageFolder.h"
#include "Md5Text.h"
#include "Model/DownloadFileModel.h"
#include "Model/GameDataModel.h"
#include "Model/InstallPkgModel.h"

namespace Nerith::Launcher::GameFiles {
namespace {

// The package files of a package: its archive (or segments) and its file list.
void AddPackageNames(const DownloadFileModel& pkg, QStringList& archives, QStringList& lists) {
  archives << pkg.fileName;
  for (const DownloadFileModel& segment : pkg.segments) archives << segment.fileName;
  lists << pkg.pkgManifest;
}

void AddSetNames(const GameAndVoiceModel& set, QStringList& archives, QStringList& lists) {
  AddPackageNames(set.gamePkg, archives, lists);
  for (const DownloadFileModel& voice : set.audioPkgs) AddPackageNames(voice, archives, lists);
}

// The package archives and file lists the game's data names.
void PackageNames(DataCenter* dc, QStringList& archives, QStringList& lists) {
  lists << QStringLiteral("pkg_manifest");
  for (const QString& voiceDir : DataCenter::GetVoiceLangDirMap())
    lists << QStringLiteral("Audio_%1_pkg_manifest").arg(voiceDir);
  const GameDataModel model = dc->GetGameModel();
  for (const GameVersionModel* version : {&model.main, &model.preDownload}) {
    AddSetNames(version->major, archives, lists);
    for (const GameAndVoiceModel& patch : version->patches) AddSetNames(patch, archives, lists);
  }
  for (const InstallPkgModel* job : {&dc->GetInstallPkgModel(), &dc->GetPreDownloadInstallPkgModel()})
    for (const DownloadFileModel& pkg : job->GetPkgList()) AddPackageNames(pkg, archives, lists);
}

// A name of one path element (no separator, not "." or "..").
bool PlainName(const QString& name) {
  return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

}  // namespace

QStringList ListNames(DataCenter* dc) {
  QStringList archives, lists, out;
  PackageNames(dc, archives, lists);
  for (const QString& list : lists)
    if (PlainName(list) && !out.contains(list)) out << list;
  return out;
}

QStringList PackageFileNames(DataCenter* dc) {
  QStringList archives, lists, out;
  PackageNames(dc, archives, lists);
  QList<DownloadFileModel> more = dc->GetPluginData().GetPluginMap().values();
  more.append(dc->GetChannelSDK().ToDownloadFileModel());
  for (const DownloadFileModel& pkg : more) {
    archives << pkg.fileName;
    for (const DownloadFileModel& segment : pkg.segments) archives << segment.fileName;
  }
  for (const QString& name : archives) out << name;
  out.removeAll(QString());
  out.removeDuplicates();
  return out;
}

QStringList InstalledFiles(DataCenter* dc, const RootedFolder& root) {
  QStringList archives, lists;
  PackageNames(dc, archives, lists);
  lists.removeDuplicates();
  QStringList files;
  for (const QString& list : lists)
    if (PlainName(list)) files << ListedFiles(root, list);
  files << ChunkStateFiles(root);
  files.removeDuplicates();
  return files;
}

namespace {

// The game's entries in the root; those of the own folder only when `own`
// is open (`own` null: read as it stands).
QStringList Entries(DataCenter* dc, const RootedFolder& root, const RootedFolder* own) {
  QStringList archives, lists;
  PackageNames(dc, archives, lists);
  // A game whose mode is known wrote only the lists of that mode.
  const bool packages = dc->GetLattixMode() != QLatin1String("chunk");
  const bool chunks = dc->GetLattixMode() != QLatin1String("file");
  if (!packages) archives.clear(), lists.clear();
  QStringList entries;
  for (const QString& name : archives) {
    if (!PlainName(name)) continue;
    entries << name << name + QStringLiteral("_tmp");
  }
  // A list goes after the files it names: an uninstall cut off on the way
  // leaves the list of what is still there for the next one.
  QStringList listed, listNames;
  for (const QString& name : lists) {
    if (!PlainName(name) || root.kind(Encoded(name)) != nr::platform::EntryKind::File) continue;
    listed << ListedFiles(root, name);
    listNames << name;
  }
  // A chunk game's files: those its installed builds' list names with the
  // bytes the list gives them, never a name a record alone gives.
  const QStringList chunked = chunks ? ChunkGameFiles(root) : QStringList();
  entries << listed << chunked;
  for (const QString& name : listed) entries << QStringLiteral("staging/") + name;
  if (chunks) {
    entries << ChunkEngineFiles(root);
    entries << ChunkBlobFiles(root);
  }
  // The game's plug-ins in its folder: the files their lists name and
  // their own lists.
  for (const DownloadFileModel& plugin : dc->GetPluginData().pluginMap) {
    if (!plugin.inGameDir) continue;
    // A name of the server's list goes only when the file is the one it
    // lists (its MD5), or the platform's record says the plug-in put it there.
    for (auto it = plugin.validation.constBegin(); it != plugin.validation.constEnd(); ++it) {
      const QString name = LayerName(it.key());
      if (!name.isEmpty() && Md5TextEqual(FileMd5(root, Encoded(name)), it.value().trimmed()))
        entries << name;
    }
    if (PlainName(plugin.pkgManifest) && root.kind(Encoded(plugin.pkgManifest)) == nr::platform::EntryKind::File) {
      entries << ListedFiles(root, plugin.pkgManifest);
      listNames << plugin.pkgManifest;
    }
  }
  entries << listNames;
  // What the platform's record says each package put here, and the
  // platform's own folder whole (its downloads, records and staging).
  RootedFolder read;
  // (Open writes only when the folder is missing: here it is there.)
  if (!own && root.kind(PackageFolder::kName) == nr::platform::EntryKind::Folder &&
      PackageFolder::Open(const_cast<RootedFolder&>(root), read) == 0)
    own = &read;
  if (own && own->isOpen()) {
    for (const auto& [owner, names] : PackageFolder::ReadOwned(*own))
      for (const std::string& name : names) entries << Decoded(name);
    entries << OwnEntries(*own);
  }
  entries.removeDuplicates();
  return entries;
}

}  // namespace

QStringList GameEntries(DataCenter* dc, const OwnFolder& alone) {
  static const RootedFolder none;
  return Entries(dc, alone.Target(), alone.Alone() ? &alone.Own() : &none);
}

QStringList KeptGameEntries(DataCenter* dc, const RootedFolder& root) { return Entries(dc, root, nullptr); }

}  // namespace Nerith::Launcher::GameFiles
