#include "Manager/GameFiles.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <string_view>
#include <vector>

#include "Common/Json.h"
#include "Manager/CheckPkgManifestWorker.h"
#include "Manager/DataCenter.h"
#include "Model/DownloadFileModel.h"
#include "Model/GameDataModel.h"
#include "Model/InstallPkgModel.h"
#include "Model/Md5Text.h"
#include "Setup/OwnFolder.h"
#include "Setup/PackageFolder.h"
#include "Setup/PackageStage.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/Md5.h"
#include "nrplatform/PathRules.h"

namespace Nerith::Launcher::GameFiles {
namespace {

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::FolderEntry;

constexpr std::uint64_t kMaxListBytes = std::uint64_t(256) << 20;
constexpr std::uint64_t kMaxIniBytes = std::uint64_t(16) << 20;
constexpr int kMaxWalkDepth = 256;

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

// A chunk the engine keeps: "<md5>" or "<md5>.tmp".
bool ChunkBlobName(const QString& name) {
  static const QRegularExpression blob(QStringLiteral("^[0-9a-f]{32}(\\.tmp)?$"));
  return blob.match(name).hasMatch();
}

int PartCount(const QString& name) { return name.count(QLatin1Char('/')) + 1; }


void Walk(const RootedFolder& root, const std::string& folder, int depth, QStringList& out) {
  std::vector<FolderEntry> entries;
  const int err = folder.empty() ? root.listRoot(entries) : root.list(folder, entries);
  if (err) return;
  for (const FolderEntry& e : entries) {
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    if (e.kind == EntryKind::Folder && nr::platform::plainPart(e.name)) {
      if (depth < kMaxWalkDepth) Walk(root, name, depth + 1, out);
    } else if (e.kind != EntryKind::None) {
      out << Decoded(name);
    }
  }
}

// The launcher's sections of a game's config.ini (names as the INI reader
// sees them: in any case).
bool LauncherIniSection(const QString& section) {
  return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 ||
         section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0;
}

// The keys the launcher writes into a game's config.ini.
bool LauncherIniKey(const QString& section, const QString& text) {
  const QString key = text.toLower();
  if (section.compare(QLatin1String("launcher"), Qt::CaseInsensitive) == 0)
    return key == QLatin1String("download_transaction_no");
  if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) != 0) return false;
  static const QStringList keys{QStringLiteral("game_version"), QStringLiteral("cps"), QStringLiteral("channel"),
                                QStringLiteral("sub_channel"), QStringLiteral("utag")};
  return keys.contains(key) || (key.startsWith(QLatin1String("plugin_")) && key.endsWith(QLatin1String("_version")));
}

}  // namespace

QString LayerName(const QString& text) { return LayerName(text, nullptr); }

QString LayerName(const QString& text, nr::platform::NameFault* fault) {
  // A name that ends in a separator or "." means a folder only.
  QString slashed = text;
  slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
  if (slashed.endsWith(QLatin1Char('/')) || slashed.endsWith(QLatin1String("/."))) {
    if (fault) *fault = nr::platform::NameFault::Empty;
    return QString();
  }
  return Decoded(nr::platform::relativeName(Encoded(text), fault));
}

std::string Encoded(const QString& name) { return QFile::encodeName(name).toStdString(); }

QString Decoded(const std::string& name) { return QFile::decodeName(QByteArray::fromStdString(name)); }

QString NameKey(const QString& path) { return Decoded(nr::platform::nameKey(Encoded(path))); }

RootedFolder Open(const QString& folder, int* error) {
  if (folder.isEmpty()) {
    if (error) *error = EINVAL;
    return RootedFolder();
  }
  return RootedFolder::open(Encoded(folder), error);
}

QString FileMd5(const RootedFolder& root, const std::string& name) {
  int fd = -1;
  if (name.empty() || root.openFile(name, O_RDONLY, 0, fd) != 0) return QString();
  nr::platform::Md5 md5;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    md5.add(buffer.data(), size_t(n));
  }
  ::close(fd);
  if (!ok) return QString();
  unsigned char digest[16];
  md5.finish(digest);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 16).toHex());
}

namespace {

// Each line of a list's text that names a file: its layer name (in the
// file system's encoding) and its MD5 in lower case (as the line gives it
// otherwise; never empty).
void ForEachListedIn(const std::string& data, const std::function<void(std::string_view name, std::string_view md5)>& take) {
  // The line parser joins the names to a folder; any absolute one will do.
  const QString base = QStringLiteral("/r");
  std::string lower;
  for (size_t at = 0; at < data.size();) {
    const size_t newline = data.find('\n', at);
    const size_t end = newline == std::string::npos ? data.size() : newline;
    const std::string_view raw(data.data() + at, end - at);
    at = end + 1;
    // A plain line whose name is in the layer's form already is that name:
    // read from its bytes.
    std::string_view plainName, plainMd5;
    if (CheckPkgManifestWorker::ReadPlainAsciiLine(raw.data(), int(raw.size()), &plainName, &plainMd5) &&
        nr::platform::layerNameFault(plainName) == nr::platform::NameFault::None) {
      if (plainMd5.empty()) continue;
      lower.assign(plainMd5);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
      take(plainName, lower);
      continue;
    }
    const QString line = QString::fromUtf8(raw.data(), int(raw.size())).trimmed();
    QString path, md5;
    if (line.isEmpty() || !CheckPkgManifestWorker::ParseLine(base, line, &path, &md5, nullptr)) continue;
    const QString name = LayerName(path.mid(base.size() + 1));
    if (name.isEmpty()) continue;
    const std::string encoded = Encoded(name);
    const std::string sum = md5.toLower().toStdString();
    take(encoded, sum);
  }
}

// The same of the list `listName` of the root.
void ForEachListed(const RootedFolder& root, const QString& listName,
                   const std::function<void(std::string_view name, std::string_view md5)>& take) {
  const QString list = LayerName(listName);
  std::string data;
  if (list.isEmpty() || root.readFile(Encoded(list), data, kMaxListBytes) != 0) return;
  ForEachListedIn(data, take);
}

}  // namespace

QStringList ListedFiles(const RootedFolder& root, const QString& listName) {
  QStringList files;
  ForEachListed(root, listName, [&](std::string_view name, std::string_view) {
    files << QFile::decodeName(QByteArray(name.data(), int(name.size())));
  });
  return files;
}

std::map<std::string, std::string> ListedMd5s(const RootedFolder& root, const QString& listName) {
  std::map<std::string, std::string> files;
  ForEachListed(root, listName,
                [&](std::string_view name, std::string_view md5) { files[std::string(name)] = std::string(md5); });
  return files;
}

std::map<std::string, std::string> ListedMd5sOfText(const std::string& data) {
  std::map<std::string, std::string> files;
  ForEachListedIn(data, [&](std::string_view name, std::string_view md5) { files[std::string(name)] = std::string(md5); });
  return files;
}

bool ChunkSwitchUnderWay(const RootedFolder& root) {
  std::string text;
  if (!root.isOpen() || root.readFile("chunk/lattix-job.json", text, kMaxListBytes) != 0) return false;
  const nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  return nr::platform::JsonFields(value).textIs("format", "lattix-job") && value.contains("switch");
}

QStringList ChunkStateFiles(const RootedFolder& root) {
  QStringList files;
  std::string text;
  if (root.readFile("chunk/lattix-state.json", text, kMaxListBytes) != 0) return files;
  const nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  if (!value.is_object()) return files;
  const auto listed = value.find("files");
  if (listed == value.end() || !listed->is_object()) return files;
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    const QString name = LayerName(QString::fromStdString(it.key()));
    if (!name.isEmpty()) files << name;
  }
  return files;
}

namespace {

// A chunk engine document's JSON object; null when it cannot be read.
nlohmann::json ChunkDocument(const RootedFolder& root, const char* name) {
  std::string text;
  if (root.readFile(std::string("chunk/") + name, text, kMaxListBytes) != 0) return nlohmann::json();
  nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  return value.is_object() ? value : nlohmann::json();
}

// Whether `name` is the engine's own name in staging for `path`: the MD5 of
// the path, maybe "-<n>", then the suffix.
bool ChunkEngineName(const std::string& path, const std::string& name, const char* suffix) {
  nr::platform::Md5 md5;
  md5.add(path.data(), path.size());
  unsigned char digest[16];
  md5.finish(digest);
  const std::string base = QByteArray(reinterpret_cast<const char*>(digest), 16).toHex().toStdString();
  static const QRegularExpression serial(QStringLiteral("^(-[1-9][0-9]*)?$"));
  const std::string end(suffix);
  if (name.size() < base.size() + end.size() || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - end.size(), end.size(), end) != 0)
    return false;
  return serial.match(QString::fromStdString(name.substr(base.size(), name.size() - base.size() - end.size()))).hasMatch();
}

}  // namespace

QStringList ChunkGameFiles(const RootedFolder& root) {
  QStringList files;
  for (const char* doc : {"lattix-installed.json", "lattix-state.json"}) {
    const nlohmann::json value = ChunkDocument(root, doc);
    const auto listed = value.is_object() ? value.find("files") : value.end();
    if (!value.is_object() || listed == value.end() || !listed->is_object()) continue;
    for (auto it = listed->begin(); it != listed->end(); ++it) {
      const auto md5 = it->is_object() ? it->find("md5") : it->end();
      if (!it->is_object() || md5 == it->end() || !md5->is_string() || md5->get_ref<const std::string&>().size() != 32)
        continue;
      const QString name = LayerName(QString::fromStdString(it.key()));
      if (!name.isEmpty() && Md5TextEqual(FileMd5(root, Encoded(name)), QString::fromStdString(md5->get<std::string>())))
        files << name;
    }
    break;
  }
  return files;
}

bool ChunkGameRecorded(const RootedFolder& root) {
  for (const char* doc : {"lattix-installed.json", "lattix-state.json"}) {
    const nlohmann::json value = ChunkDocument(root, doc);
    const auto listed = value.is_object() ? value.find("files") : value.end();
    if (value.is_object() && listed != value.end() && listed->is_object() && !listed->empty()) return true;
  }
  return false;
}

QStringList ChunkEngineFiles(const RootedFolder& root) {
  QStringList files;
  const nlohmann::json job = ChunkDocument(root, "lattix-job.json");
  for (const char* key : {"staged", "backups"}) {
    const auto list = job.is_object() ? job.find(key) : job.end();
    if (!job.is_object() || list == job.end() || !list->is_object()) continue;
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->is_string() && ChunkEngineName(it.key(), it->get<std::string>(), key[0] == 's' ? ".part" : ".old") &&
          nr::platform::plainPart(it->get<std::string>()))
        files << QStringLiteral("staging/") + Decoded(it->get<std::string>());
  }
  for (const char* doc : {"lattix-state.json", "lattix-job.json", "lattix-installed.json"})
    for (const char* end : {"", ".bad"}) files << QStringLiteral("chunk/%1%2").arg(QLatin1String(doc), QLatin1String(end));
  files << QStringLiteral("chunk/lattix-state.json.tmp");
  return files;
}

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

// The files in the own folder but its lock and its mark, as names below the
// root: those two go apart, last (RemoveOwnFolder).
QStringList OwnEntries(const RootedFolder& own) {
  QStringList entries;
  const QString prefix = QLatin1String(PackageFolder::kName) + QLatin1Char('/');
  for (const QString& name : Remaining(own))
    if (name != QLatin1String(PackageFolder::kMarker) && name != QLatin1String(PackageFolder::kLock))
      entries << prefix + name;
  return entries;
}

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
    std::vector<FolderEntry> blobs;
    if (root.list("chunk/blobs", blobs) == 0) {
      for (const FolderEntry& e : blobs) {
        const QString name = Decoded(e.name);
        if (e.kind == nr::platform::EntryKind::File && ChunkBlobName(name))
          entries << QStringLiteral("chunk/blobs/") + name;
      }
    }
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

namespace {
std::function<void(const QString& name)>& RemovalHook() {
  static std::function<void(const QString&)> hook;
  return hook;
}
}  // namespace

void SetRemovalHookForTest(std::function<void(const QString& name)> hook) { RemovalHook() = std::move(hook); }

void RemoveFilesAndEmptyFolders(RootedFolder& root, const QStringList& names) {
  // The folders that held a removed file.
  QStringList emptied;
  // A folder is removed as soon as the names move on from it, so that a
  // removal cut off leaves no emptied folder that no list names any more.
  QString pending;
  const auto removeEmptied = [&root](QString folder) {
    while (!folder.isEmpty() && root.removeEmptyFolder(Encoded(folder)) == 0)
      folder = folder.left(std::max(0, int(folder.lastIndexOf(QLatin1Char('/')))));
  };
  for (const QString& text : names) {
    const QString name = LayerName(text);
    if (name.isEmpty()) continue;
    const QString parent = name.left(std::max(0, int(name.lastIndexOf(QLatin1Char('/')))));
    if (!pending.isEmpty() && pending != parent) removeEmptied(pending), pending.clear();
    if (RemovalHook()) RemovalHook()(name);
    if (root.removeFile(Encoded(name)) != 0) continue;
    pending = parent;
    for (int slash = name.lastIndexOf(QLatin1Char('/')); slash > 0; slash = name.lastIndexOf(QLatin1Char('/'), slash - 1))
      emptied << name.left(slash);
  }
  emptied.removeDuplicates();
  // Deepest first; a folder that still holds something stays.
  std::stable_sort(emptied.begin(), emptied.end(),
                   [](const QString& a, const QString& b) { return PartCount(a) > PartCount(b); });
  for (const QString& folder : emptied) root.removeEmptyFolder(Encoded(folder));
}

namespace {

// Every folder below `folder` of the root, deepest first.
void FoldersBelow(const RootedFolder& root, const std::string& folder, int depth, std::vector<std::string>& out) {
  std::vector<FolderEntry> entries;
  if ((folder.empty() ? root.listRoot(entries) : root.list(folder, entries)) != 0) return;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::Folder || !nr::platform::plainPart(e.name)) continue;
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    if (depth < kMaxWalkDepth) FoldersBelow(root, name, depth + 1, out);
    out.push_back(name);
  }
}

}  // namespace

void RemoveOwnFolder(OwnFolder& alone, bool all) {
  if (!alone.Alone() || !alone.Own().isOpen()) return;
  RootedFolder& own = alone.Own();
  if (all) RemoveFilesAndEmptyFolders(alone.Target(), OwnEntries(own));
  std::vector<std::string> folders;
  FoldersBelow(own, std::string(), 0, folders);
  for (const std::string& name : folders) own.removeEmptyFolder(name);
  if (all) {
    // Nothing but the lock and the mark is left: the lock, then the mark.
    // Cut off before the mark, the folder is still the platform's and the
    // next hold takes it; with anything else left, both stay.
    std::vector<FolderEntry> left;
    if (own.listRoot(left) != 0) return;
    for (const FolderEntry& e : left)
      if (e.name != PackageFolder::kMarker && e.name != PackageFolder::kLock) return;
    for (const char* name : {PackageFolder::kLock, PackageFolder::kMarker}) {
      if (own.kind(name) == EntryKind::None) continue;
      if (RemovalHook()) RemovalHook()(QLatin1String(PackageFolder::kName) + QLatin1Char('/') + QLatin1String(name));
      if (own.removeFile(name) != 0) return;
    }
  }
  alone.Target().removeEmptyFolder(PackageFolder::kName);
}

QStringList Remaining(const RootedFolder& root) {
  QStringList out;
  if (root.isOpen()) Walk(root, std::string(), 0, out);
  out.sort();
  return out;
}

namespace {

// What DropIniKeys leaves.
enum class IniLeft { None, Some, Unchanged };

// Takes the keys `drop` picks (by section and key) out of the folder's
// config.ini, written whole and durably (a section of the launcher's left
// without entries goes with its header); the file goes when nothing else is
// left in it, and its folder is synced then. Unchanged when there is a
// config.ini that is no file or that cannot be read or written.
IniLeft DropIniKeys(RootedFolder& root, const std::function<bool(const QString&, const QString&)>& drop) {
  EntryInfo info;
  if (root.stat("config.ini", info) != 0) return IniLeft::Unchanged;
  if (info.kind == EntryKind::None) return IniLeft::None;
  std::string data;
  if (info.kind != EntryKind::File || root.readFile("config.ini", data, kMaxIniBytes) != 0) return IniLeft::Unchanged;
  const QStringList lines = QString::fromUtf8(QByteArray::fromStdString(data)).split(QLatin1Char('\n'));
  QStringList kept;
  QString section;
  int sectionStart = -1;  // the current section's header in `kept`
  bool sectionHasOwn = false;
  const auto closeSection = [&] {
    // A section of the launcher's left without entries goes with its header.
    if (sectionStart >= 0 && !sectionHasOwn && LauncherIniSection(section))
      kept.erase(kept.begin() + sectionStart, kept.end());
  };
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
      closeSection();
      section = line.mid(1, line.size() - 2).trimmed();
      sectionStart = kept.size();
      sectionHasOwn = false;
      kept << raw;
      continue;
    }
    const int eq = line.indexOf(QLatin1Char('='));
    if (eq > 0 && drop(section, line.left(eq).trimmed())) continue;
    if (!line.isEmpty()) sectionHasOwn = true;
    kept << raw;
  }
  closeSection();
  if (std::all_of(kept.begin(), kept.end(), [](const QString& l) { return l.trimmed().isEmpty(); }))
    return root.removeFile("config.ini") == 0 && root.syncFolder() == 0 ? IniLeft::None : IniLeft::Unchanged;
  const std::string text = kept.join(QLatin1Char('\n')).toUtf8().toStdString();
  if (text == data) return IniLeft::Some;
  return root.writeFile("config.ini", text, info.mode) == 0 ? IniLeft::Some : IniLeft::Unchanged;
}

}  // namespace

bool RemoveGameVersion(RootedFolder& root) {
  EntryInfo info;
  if (root.stat("config.ini", info) != 0) return false;
  // Anything but a file there is never read as the game's config.ini.
  if (info.kind != EntryKind::File) return true;
  return DropIniKeys(root, [](const QString& section, const QString& key) {
           return section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0 &&
                  key.compare(QLatin1String("game_version"), Qt::CaseInsensitive) == 0;
         }) != IniLeft::Unchanged;
}

bool RemoveLauncherIniKeys(RootedFolder& root) { return DropIniKeys(root, LauncherIniKey) == IniLeft::None; }

GameFolderIdentity FolderIdentity(const QString& folder) {
  GameFolderIdentity identity;
  const RootedFolder root = Open(folder);
  if (!root.isOpen()) return identity;
  const EntryInfo self = root.identity();
  identity.device = std::to_string(self.device);
  identity.inode = std::to_string(self.inode);
  if (self.bornSeconds || self.bornNanoseconds)
    identity.born = std::to_string(self.bornSeconds) + "." + std::to_string(self.bornNanoseconds);
  return identity;
}

bool IsSameFolder(const QString& folder, const GameFolderIdentity& identity) {
  if (identity.empty()) return false;
  const GameFolderIdentity now = FolderIdentity(folder);
  // A folder made again in its place may get the inode back, never the
  // time it was made.
  return now.device == identity.device && now.inode == identity.inode &&
         (identity.born.empty() || now.born == identity.born);
}

}  // namespace Nerith::Launcher::GameFiles
