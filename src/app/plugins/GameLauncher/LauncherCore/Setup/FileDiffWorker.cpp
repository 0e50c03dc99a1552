#include "Setup/FileDiffWorker.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Common/Logger.h"
#include "Common/Process.h"
#include "Manager/CheckPkgManifestWorker.h"
#include "Manager/DataCenter.h"
#include "Model/JsonReader.h"
#include "hpatch/Format.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/Md5.h"
#include "nrplatform/RootedFolder.h"

namespace {

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;
using PackagePath::ListReader;

const char kDeleteList[] = "deletefiles.txt";
const char kPatchList[] = "patchfiles.txt";
// Time a stopped patch program has to remove its own temporary file.
constexpr int kPatchStopGraceMs = 5000;

std::string Std(const QString& text) { return text.toStdString(); }

QString Slashes(QString text) { return text.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// The part of a name before its last "/" ("" for a name at the root).
std::string ParentOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::string LeafOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The MD5 of a file below the folder as lower-case hex; "" when it cannot
// be read.
QString Md5Below(const RootedFolder& folder, const std::string& name) {
  int fd = -1;
  if (folder.openFile(name, O_RDONLY, 0, fd) != 0) return QString();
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
  return QByteArray(reinterpret_cast<const char*>(digest), 16).toHex();
}

// The header of the patch file `name`; false when it is not a patch.
bool ReadPatchHeader(const RootedFolder& folder, const std::string& name, nr::hpatch::PatchHeader* header) {
  int fd = -1;
  if (folder.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  uint8_t head[nr::hpatch::kHeaderSize];
  ssize_t n = 0;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == ssize_t(sizeof head) && nr::hpatch::parseHeader(head, sizeof head, *header);
}

}  // namespace

FileDiffWorker::FileDiffWorker(QObject* parent) : QObject(parent) {}

FileDiffWorker::~FileDiffWorker() { stopFlag.store(1); }

void FileDiffWorker::SetGameSlug(const QString& slug) {
  NR_LOG_TRACE << "gameSlug:" << Std(slug);
  gameSlug = slug;
}

void FileDiffWorker::SetModel(const DownloadFileModel& model) {
  package = DownloadFileModel();
  moveMap.clear();
  package = model;
  gameSlug = package.gameSlug;
  root = package.GetRootDir();
  folder.reset();
  folderError = 0;
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  // The launch configuration keeps these folders inside the game folder.
  voiceInside = dc->GetVoiceInsidePath();
  voiceNewInside = dc->GetNewVoiceInsidePath();
  voiceDownload = dc->GetVoiceDownloadPath();
  voiceLangs = dc->GetVoiceLangMark();
}

bool FileDiffWorker::OpenRoot() {
  if (folder) return true;
  if (root.isEmpty()) return false;
  RootedFolder opened = RootedFolder::open(Std(root), &folderError);
  if (!opened.isOpen()) return false;
  folder = std::make_shared<RootedFolder>(std::move(opened));
  return true;
}

QString FileDiffWorker::Shown(const std::string& name) const {
  return root + QLatin1Char('/') + QString::fromStdString(name);
}

void FileDiffWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

bool FileDiffWorker::NeedDiff() {
  // A root that is there but cannot be opened (a link) is an error of Run.
  if (!OpenRoot()) return !root.isEmpty() && folderError != ENOENT;
  if (folder->kind(kDeleteList) == EntryKind::File) return true;
  if (NeedMoveVoiceFiles()) return true;
  return folder->kind(kPatchList) == EntryKind::File;
}

void FileDiffWorker::Run() {
  if (!OpenRoot()) {
    if (root.isEmpty()) {
      emit diffFinished();
    } else {
      NR_LOG_ERROR << " cannot open the package folder " << Std(root) << ": " << RootedFolder::errorText(folderError);
      emit checkError(kDeleteError, QLatin1Char('[') + root + QLatin1Char(']'));
    }
    return;
  }
  if (folder->kind(kDeleteList) == EntryKind::File && !deleteFile()) return;
  if (NeedMoveVoiceFiles()) {
    const ListReader::Result read = LoadMoveFileList();
    if (read == ListReader::kTooLong) return;
    if (!moveMap.isEmpty()) {
      if (package.type == QLatin1String("game") || !voiceNewInside.isEmpty()) {
        newMoveFile();
      } else {
        oldMoveFile();
      }
    }
  }
  if (folder->kind(kPatchList) == EntryKind::File && !hdiffFile()) return;
  emit diffFinished();
}

bool FileDiffWorker::NeedMoveVoiceFiles() {
  const QString& I = voiceInside;
  const QString& N = voiceNewInside;
  const QString& D = voiceDownload;
  if (!folder) return false;
  auto isDir = [this](const QString& f) {
    const std::string name = PackagePath::LayerName(f);
    return !name.empty() && folder->kind(name) == EntryKind::Folder;
  };
  // Makes the folder R/N when missing; false when that fails.
  auto ensureDir = [this](const QString& f) {
    const std::string name = PackagePath::LayerName(f);
    return !name.empty() && folder->makeFolders(name) == 0;
  };
  if (package.type == QLatin1String("game")) {
    if (N.isEmpty() || I.isEmpty()) return false;
    if (!isDir(I)) return false;
    return ensureDir(N);
  }
  if (!voiceLangs.contains(package.type)) return false;
  if (!N.isEmpty()) {
    if (I.isEmpty() && D.isEmpty()) return false;
    const bool present = (!I.isEmpty() && isDir(I)) || (!D.isEmpty() && isDir(D));
    if (!present) return false;
    return ensureDir(N);
  }
  return !I.isEmpty() && !D.isEmpty() && isDir(I) && isDir(D);
}

ListReader::Result FileDiffWorker::LoadMoveFileList() {
  if (package.pkgManifest.isEmpty()) return ListReader::kEnd;
  ListReader list(*folder, package.pkgManifest);
  if (list.OpenError()) return ListReader::kEnd;
  moveMap.clear();
  const bool game = package.type == QLatin1String("game");
  QString line;
  ListReader::Result r = ListReader::kEnd;
  while (!Stopped() && (r = list.Next(&line)) == ListReader::kLine) {
    QString path;
    QString md5;
    if (!CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, nullptr)) continue;
    if (game && !path.contains(voiceNewInside)) continue;
    moveMap.insert(path, md5);
  }
  if (r == ListReader::kTooLong) {
    moveMap.clear();
    ListLineTooLong(Std(package.pkgManifest), list);
  }
  return r;
}

std::string FileDiffWorker::MovedFrom(const QString& target, const QString& from, const QString& to) const {
  QString relative = target.mid(root.size() + 1);
  relative.replace(from, to);
  const QString joined = PackagePath::Join(root, relative);
  return joined.isEmpty() ? std::string() : PackagePath::NameBelow(root, joined);
}

bool FileDiffWorker::newMoveFile() {
  const QString I = Slashes(voiceInside);
  const QString D = Slashes(voiceDownload);
  const QString N = Slashes(voiceNewInside);
  NR_LOG_TRACE << "model id: " << Std(package.type);
  NR_LOG_TRACE << "gameVoiceInsidePath: " << Std(I);
  NR_LOG_TRACE << "gameVoiceDownloadPath: " << Std(D);
  NR_LOG_TRACE << "gameNewVoiceInsidePath: " << Std(N);
  int count = 0;
  auto moveFrom = [&](const std::string& source, const std::string& target) {
    if (source.empty() || folder->kind(source) != EntryKind::File) {
      NR_LOG_TRACE << " The audio file to be moved is not exist: " << Std(source.empty() ? QString() : Shown(source));
      return false;
    }
    ++count;
    NR_LOG_TRACE << " Do moving the audio file: " << Std(Shown(source)) << " => " << Std(Shown(target));
    folder->rename(source, target, false);
    return true;
  };
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const std::string target = PackagePath::NameBelow(root, it.key());
    if (target.empty()) continue;
    EntryInfo info;
    if (folder->stat(target, info) != 0 || info.kind != EntryKind::None) continue;
    const std::string parent = ParentOf(target);
    if (!parent.empty()) folder->makeFolders(parent);
    if (!N.isEmpty() && moveFrom(MovedFrom(it.key(), N, I), target)) continue;
    if (package.type != QLatin1String("game") && !N.isEmpty()) moveFrom(MovedFrom(it.key(), N, D), target);
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

bool FileDiffWorker::oldMoveFile() {
  const QString I = Slashes(voiceInside);
  const QString D = Slashes(voiceDownload);
  int count = 0;
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const std::string target = PackagePath::NameBelow(root, it.key());
    if (target.empty() || I.isEmpty()) continue;
    EntryInfo info;
    if (folder->stat(target, info) != 0 || info.kind != EntryKind::None) continue;
    const std::string source = MovedFrom(it.key(), I, D);
    if (source.empty() || folder->kind(source) != EntryKind::File) continue;
    NR_LOG_TRACE << "check audio pkg_manifest move file: " << Std(Shown(source)) << " => " << Std(Shown(target));
    folder->rename(source, target, false);
    ++count;
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

FileDiffWorker::WholeList FileDiffWorker::ReadWholeList(const char* name, int readError, QStringList* lines) {
  ListReader list(*folder, name);
  if (list.OpenError()) return WholeList::kNone;
  const ListReader::Result read = list.ReadAll(lines);
  if (read == ListReader::kTooLong) {
    ListLineTooLong(name, list);
    return WholeList::kFailed;
  }
  if (read == ListReader::kReadError) {
    emit checkError(readError, QLatin1Char('[') + Shown(name) + QLatin1Char(']'));
    return WholeList::kFailed;
  }
  return WholeList::kRead;
}

void FileDiffWorker::ListLineTooLong(const std::string& name, const ListReader& list) {
  const QString why = PackagePath::LongLineText(Shown(name), list.LineNumber());
  NR_LOG_ERROR << " " << Std(why);
  emit checkError(kListLineError, why);
}

bool FileDiffWorker::ListNamesTaken(const char* list, const QStringList& names) {
  PackagePath::ListNames taken;
  QString why;
  for (const QString& name : names) {
    if (taken.Add(name, &why)) continue;
    NR_LOG_ERROR << " " << list << " refused whole: " << Std(why);
    emit checkError(kListNameError, QStringLiteral("%1: %2").arg(Shown(list), why));
    return false;
  }
  return true;
}

bool FileDiffWorker::deleteFile() {
  // The whole list is read first: a list that cannot be read, or whose
  // names refuse it, removes nothing.
  QStringList lines;
  const WholeList read = ReadWholeList(kDeleteList, kDeleteError, &lines);
  if (read != WholeList::kRead) return read == WholeList::kNone;
  QStringList names;
  for (const QString& line : lines)
    if (!line.trimmed().isEmpty()) names << line.trimmed();
  if (!ListNamesTaken(kDeleteList, names)) return false;
  for (const QString& line : lines) {
    if (Stopped()) break;
    const QString relative = line.trimmed();
    if (relative.isEmpty()) continue;
    const std::string name = PackagePath::Join(root, relative).isEmpty() ? std::string() : PackagePath::LayerName(relative);
    if (name.empty()) {
      NR_LOG_WARN << " delete list names a path outside the package folder: " << Std(relative);
      continue;
    }
    EntryInfo info;
    const int err = folder->stat(name, info);
    if (err == ELOOP) {
      NR_LOG_WARN << " delete list names a path through a link, left as it is: " << Std(Shown(name));
      continue;
    }
    // Only files are removed: a folder is never removed as a tree, a link
    // is the user's.
    if (err != 0 || info.kind != EntryKind::File) {
      if (info.kind == EntryKind::Link || info.kind == EntryKind::Folder)
        NR_LOG_WARN << " delete list names a " << (info.kind == EntryKind::Link ? "link" : "folder")
                    << ", left as it is: " << Std(Shown(name));
      continue;
    }
    const QString path = Shown(name);
    NR_LOG_TRACE << " delete file: " << Std(path);
    const int removed = folder->removeFile(name);
    if (removed != 0 && removed != ENOENT) {
      NR_LOG_ERROR << " cannot delete " << Std(path) << ": " << RootedFolder::errorText(removed);
      emit checkError(kDeleteError, QLatin1Char('[') + path + QLatin1Char(']'));
      return false;
    }
  }
  if (folder->removeFile(kDeleteList) != 0) folder->removeFile(kDeleteList);
  return true;
}

ListReader::Result FileDiffWorker::LoadManifest(QMap<std::string, Listed>* listed, bool* present) {
  *present = false;
  if (package.pkgManifest.isEmpty()) return ListReader::kEnd;
  ListReader list(*folder, package.pkgManifest);
  if (list.OpenError()) return ListReader::kEnd;
  *present = true;
  QString line;
  ListReader::Result r = ListReader::kEnd;
  while ((r = list.Next(&line)) == ListReader::kLine) {
    QString path;
    QString md5;
    qint64 size = 0;
    if (!CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, &size)) continue;
    const std::string name = PackagePath::NameBelow(root, path);
    if (!name.empty()) listed->insert(name, Listed{md5.toLower(), size});
  }
  if (r == ListReader::kTooLong) ListLineTooLong(Std(package.pkgManifest), list);
  return r;
}

bool FileDiffWorker::hdiffFile() {
  QStringList lines;
  const WholeList read = ReadWholeList(kPatchList, kPatchError, &lines);
  if (read != WholeList::kRead) return read == WholeList::kNone;
  QStringList names;
  for (const QString& line : lines) {
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.trimmed().toUtf8());
    const QString relative = doc.isObject() ? ModelJson::Text(doc.object(), QStringLiteral("remoteName")) : QString();
    if (!relative.isEmpty()) names << relative;
  }
  if (!ListNamesTaken(kPatchList, names)) return false;
  // What each file is once patched, by the package's own list: the folder
  // holds no list of an earlier version (the set-up removed it), so a list
  // here is the new one.
  QMap<std::string, Listed> listed;
  bool present = false;
  if (LoadManifest(&listed, &present) == ListReader::kTooLong) return false;
  QStringList unjudged;  // failed, and no list tells what they should be
  for (const QString& line : lines) {
    if (Stopped()) break;
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.trimmed().toUtf8());
    if (!doc.isObject()) continue;
    const QString relative = ModelJson::Text(doc.object(), QStringLiteral("remoteName"));
    const std::string name = PackagePath::Join(root, relative).isEmpty() ? std::string() : PackagePath::LayerName(relative);
    if (name.empty()) {
      if (!relative.isEmpty()) NR_LOG_WARN << " patch list names a path outside the package folder: " << Std(relative);
      continue;
    }
    const std::string patch = name + ".hdiff";
    const QString target = Shown(name);
    if (folder->kind(patch) != EntryKind::File) continue;
    const auto entry = listed.constFind(name);
    const bool named = entry != listed.constEnd();
    nr::hpatch::PatchHeader header;
    const bool isPatch = ReadPatchHeader(*folder, patch, &header);
    const QString made =
        isPatch ? QString(QByteArray(reinterpret_cast<const char*>(header.newMd5), 16).toHex()) : QString();
    QString why;
    if (folder->kind(name) == EntryKind::File && isPatch && Md5Below(*folder, name) == made) {
      // A re-run of an update whose patch went in: the file is what the
      // patch makes.
      NR_LOG_INFO << " hdiff skipped, already patched: " << Std(target);
    } else {
      const PatchOutcome outcome = folder->kind(name) == EntryKind::File
                                       ? PatchOne(name, named ? entry->size : 0, &why)
                                       : (why = QStringLiteral("no file to patch"), PatchOutcome::kFailed);
      if (outcome == PatchOutcome::kPatched) continue;
      if (outcome == PatchOutcome::kStopped) {
        NR_LOG_INFO << " hdiff stopped, kept " << Std(target) << " and " << Std(Shown(patch)) << " for a resume";
        continue;
      }
      if (named) {
        NR_LOG_ERROR << " hdiff failed for " << Std(target) << ": " << Std(why)
                     << "; the check after the setup repairs it from the package list";
      } else {
        NR_LOG_ERROR << " hdiff failed for " << Std(target) << ": " << Std(why)
                     << "; no list of the package names the file, the setup fails";
        unjudged.append(target);
      }
    }
    // The patch is spent either way.
    folder->removeFile(patch);
    if (folder->kind(patch) == EntryKind::File)
      NR_LOG_WARN << " hdiff patch could not be removed: " << Std(Shown(patch));
    else
      NR_LOG_INFO << " hdiff patch removed: " << Std(Shown(patch));
  }
  if (Stopped()) return true;
  if (!unjudged.isEmpty()) {
    emit checkError(kPatchError, QLatin1Char('[') + unjudged.join(QLatin1Char(',')) + QLatin1Char(']'));
    return false;
  }
  if (folder->removeFile(kPatchList) != 0) {
    NR_LOG_WARN << " remove " << Std(Shown(kPatchList)) << " failed";
    if (folder->removeFile(kPatchList) != 0) NR_LOG_ERROR << " remove " << Std(Shown(kPatchList)) << " failed";
  }
  return true;
}

void FileDiffWorker::RemovePatchLeftovers(const std::string& out) {
  const std::string parent = ParentOf(out);
  const std::string leaf = LeafOf(out);
  std::vector<nr::platform::FolderEntry> entries;
  if ((parent.empty() ? folder->listRoot(entries) : folder->list(parent, entries)) != 0) return;
  for (const nr::platform::FolderEntry& e : entries) {
    if (e.kind != EntryKind::File || !nr::hpatch::isTempName(e.name, leaf)) continue;
    const std::string name = parent.empty() ? e.name : parent + "/" + e.name;
    if (folder->removeFile(name) == 0) NR_LOG_INFO << " removed what a patch run left: " << Std(Shown(name));
  }
}

FileDiffWorker::PatchOutcome FileDiffWorker::PatchOne(const std::string& name, qint64 bound, QString* why) {
  const std::string patch = name + ".hdiff";
  const std::string output = name + ".hdiffnew";
  NR_LOG_TRACE << " hdiff " << Std(Shown(output));
  RemovePatchLeftovers(output);
  const EntryKind stale = folder->kind(output);
  if (stale == EntryKind::File) folder->removeFile(output);
  if (stale != EntryKind::File && stale != EntryKind::None) {
    *why = QStringLiteral("%1 is in the way").arg(Shown(output));
    return PatchOutcome::kFailed;
  }
  const QString program = QString::fromStdString(Nerith::Common::Process::resolveProgram("hpatchz.exe"));
  if (program.isEmpty()) {
    *why = QStringLiteral("no patch program");
    return PatchOutcome::kFailed;
  }
  // Names below the root, walked by the tool without following a link; the
  // output bounded by the size the package's list gives.
  QStringList args = {QStringLiteral("--root"), root};
  if (bound > 0) args << QStringLiteral("--max-size") << QString::number(bound);
  args << QStringLiteral("--") << QString::fromStdString(name) << QString::fromStdString(patch)
       << QString::fromStdString(output);
  QProcess process;
  // The program's own reason goes into the log line of a failure.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, args);
  bool ok = process.waitForStarted(-1);
  if (ok) {
    // No time limit; a stop request ends the program, which removes its
    // temporary file when it is asked to end.
    while (!process.waitForFinished(100)) {
      if (process.state() == QProcess::NotRunning) break;
      if (Stopped()) {
        process.terminate();
        if (!process.waitForFinished(kPatchStopGraceMs)) {
          process.kill();
          process.waitForFinished(-1);
        }
        break;
      }
    }
    ok = !Stopped() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
         folder->kind(output) == EntryKind::File;
  }
  // A run that was killed leaves its temporary file: it goes by the rule.
  RemovePatchLeftovers(output);
  if (!ok) {
    if (folder->kind(output) == EntryKind::File) folder->removeFile(output);
    if (Stopped()) return PatchOutcome::kStopped;
    const QString reason = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    *why = QStringLiteral("exit code %1: %2").arg(process.exitCode()).arg(reason.isEmpty() ? process.errorString() : reason);
    return PatchOutcome::kFailed;
  }
  // The patched file replaces the old one in one step.
  if (const int err = folder->rename(output, name, true)) {
    *why = QStringLiteral("cannot replace the file: %1").arg(QString::fromStdString(RootedFolder::errorText(err)));
    folder->removeFile(output);
    return PatchOutcome::kFailed;
  }
  folder->removeFile(patch);
  NR_LOG_TRACE << " hdiff - 2, " << Std(Shown(name)) << " - " << Std(Shown(patch));
  return PatchOutcome::kPatched;
}
