/*
 * Finishes an unpacked package in its stage: removes the files a list names, takes over voice
 * files from the game folder and patches files with an outside program, in that order. Run works
 * through the steps on the pool and emits diffFinished at the end; a step that fails has emitted
 * checkError, and Run returns without diffFinished. The steps change the stage or note in it what
 * the switch has to do, while the game folder is only read and linked from. SetModel must come
 * before PostRun, since it sets the package, the root and the stage. A stop request breaks off the
 * loops that delete, move and patch.
 */
#include "Setup/FileDiffWorker.h"

#include "JobCodes.h"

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

#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/Process.h"
#include "DataCenter/DataCenter.h"
#include "Files/CheckPkgManifestWorker.h"
#include "Files/GameNames.h"
#include "Files/ListedFiles.h"
#include "JsonReader.h"
#include "Setup/PackageStage.h"
#include "hpatch/Format.h"
#include "nrplatform/BoundedJsonQt.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/StagingFolder.h"

using Nerith::Common::Log::Outside;

namespace {

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;
using nr::platform::StagingFolder;
using PackagePath::ListReader;

const char kDeleteList[] = "deletefiles.txt";
const char kPatchList[] = "patchfiles.txt";
// Time a stopped patch program has to remove its own temporary file.
constexpr int kPatchStopGraceMs = 5000;

std::string Std(const QString& text) { return text.toStdString(); }

QString Slashes(QString text) { return text.replace(QLatin1Char('\\'), QLatin1Char('/')); }

// The header of the patch file `name`; false when it is not a patch.
bool ReadPatchHeader(const RootedFolder& folder, const std::string& name, nr::hpatch::PatchHeader* header) {
  int fd = -1;
  if (folder.openFile(name, O_RDONLY, 0, fd) != 0) return false;
  uint8_t head[nr::hpatch::kHeaderSize];
  ssize_t n = 0;
  // A read broken off by a signal is tried again. A file shorter than the header gives fewer bytes
  // than asked for and so counts as no patch.
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == ssize_t(sizeof head) && nr::hpatch::parseHeader(head, sizeof head, *header);
}

}  // namespace

FileDiffWorker::FileDiffWorker(QObject* parent) : QObject(parent) {}

// Run may still be at work on the pool; the flag makes its loops break off.
FileDiffWorker::~FileDiffWorker() { stopFlag.store(1); }

// SetModel later replaces this slug with the one of its package.
void FileDiffWorker::SetGameSlug(const QString& slug) {
  NR_LOG_TRACE << "gameSlug:" << Outside(Std(slug));
  gameSlug = slug;
}

void FileDiffWorker::SetModel(const DownloadFileModel& model, std::shared_ptr<PackageStage> staged) {
  package = DownloadFileModel();
  // LoadMoveFileList returns before its own clear when a package has no manifest; without this
  // line the entries of an earlier package would then be moved.
  moveMap.clear();
  package = model;
  gameSlug = package.gameSlug;
  root = package.GetRootDir();
  stage = std::move(staged);
  DataCenter* dc = DataCenter::GetDataCenterByGame(gameSlug);
  // The launch configuration keeps these folders inside the game folder.
  voiceInside = dc->GetVoiceInsidePath();
  voiceNewInside = dc->GetNewVoiceInsidePath();
  voiceDownload = dc->GetVoiceDownloadPath();
  voiceLangs = dc->GetVoiceLangMark();
}

// The path for logs and messages: always the place in the game folder, even when the file meant is
// still in the stage.
QString FileDiffWorker::Shown(const std::string& name) const {
  return root + QLatin1Char('/') + QString::fromStdString(name);
}

void FileDiffWorker::PostRun() {
  pool.Post([this]() { Run(); });
}

// Asks the same questions as Run does before its three steps, so a step added there needs its test
// here too.
bool FileDiffWorker::NeedDiff() {
  if (!stage) return false;
  if (stage->Staged().kind(kDeleteList) == EntryKind::File) return true;
  if (NeedMoveVoiceFiles()) return true;
  return stage->Staged().kind(kPatchList) == EntryKind::File;
}

void FileDiffWorker::Run() {
  if (!stage) {
    // Without a stage there is nothing to do, which counts as finished and not as an error.
    emit diffFinished();
    return;
  }
  // Deleting comes first because the later steps ask the stage which files go: a file noted for
  // removal is neither moved as a voice file nor used as the base of a patch.
  if (stage->Staged().kind(kDeleteList) == EntryKind::File && !deleteFile()) return;
  if (NeedMoveVoiceFiles()) {
    const ListReader::Result read = LoadMoveFileList();
    // checkError was emitted while the list was read. A manifest that is missing or cannot be
    // opened is no failure; the map is then empty and the patches follow.
    if (read == ListReader::kTooLong) return;
    if (!moveMap.isEmpty()) {
      // With a new voice folder the files go there; without one a voice package fills the inside
      // folder from the download folder. A game package without a new folder does not get here, as
      // NeedMoveVoiceFiles refuses it.
      if (package.type == QLatin1String("game") || !voiceNewInside.isEmpty()) {
        newMoveFile();
      } else {
        oldMoveFile();
      }
    }
  }
  if (stage->Staged().kind(kPatchList) == EntryKind::File && !hdiffFile()) return;
  emit diffFinished();
}

// Decides by the package's type. A game package needs the new folder's name and an existing inside
// folder. A voice package, whose type is one of voiceLangs, needs one of the two old folders when
// a new one is named, and both when none is, since files then go from the download folder to the
// inside one. Other types move nothing.
bool FileDiffWorker::NeedMoveVoiceFiles() {
  const QString& I = voiceInside;
  const QString& N = voiceNewInside;
  const QString& D = voiceDownload;
  if (!stage) return false;
  // The voice folders of the game's folder; the new one is made by the
  // switch, in the stage first.
  auto isDir = [this](const QString& f) {
    const std::string name = PackagePath::LayerName(f);
    return !name.empty() && stage->Target().kind(name) == EntryKind::Folder;
  };
  auto plain = [](const QString& f) { return !PackagePath::LayerName(f).empty(); };
  if (package.type == QLatin1String("game")) {
    if (N.isEmpty() || I.isEmpty()) return false;
    return isDir(I) && plain(N);
  }
  if (!voiceLangs.contains(package.type)) return false;
  if (!N.isEmpty()) {
    if (I.isEmpty() && D.isEmpty()) return false;
    const bool present = (!I.isEmpty() && isDir(I)) || (!D.isEmpty() && isDir(D));
    return present && plain(N);
  }
  return !I.isEmpty() && !D.isEmpty() && isDir(I) && isDir(D);
}

// Gives the game's file a second name in the stage and then notes the move, so the game folder
// itself is not changed here. False means that nothing was noted: the source is missing, no plain
// file or due for removal, the stage already has the target, or the link failed.
bool FileDiffWorker::MoveVoiceFile(const std::string& source, const std::string& target) {
  if (source.empty() || stage->Removes(source)) return false;
  EntryInfo info;
  if (stage->Target().stat(source, info) != 0 || info.kind != EntryKind::File) return false;
  if (stage->Staged().kind(target) != EntryKind::None) return false;
  if (const int err = stage->Unpacked().linkIn(stage->Target(), source, target)) {
    NR_LOG_WARN << " cannot move the audio file " << Std(Shown(source)) << ": " << RootedFolder::errorText(err);
    return false;
  }
  // Noted only after the link was made; a source noted as moved without it would have no file at
  // its new name.
  stage->Adopt(target);
  stage->Move(source);
  return true;
}

ListReader::Result FileDiffWorker::LoadMoveFileList() {
  if (package.pkgManifest.isEmpty()) return ListReader::kEnd;
  ListReader list(stage->Staged(), package.pkgManifest);
  if (list.OpenError()) return ListReader::kEnd;
  moveMap.clear();
  const bool game = package.type == QLatin1String("game");
  QString line;
  ListReader::Result r = ListReader::kEnd;
  // Stopped is asked first, so a stop leaves r at its last value, never kTooLong. Run then goes on
  // and the move loops end at once.
  while (!Stopped() && (r = list.Next(&line)) == ListReader::kLine) {
    QString path;
    QString md5;
    if (!CheckPkgManifestWorker::ParseLine(root, line, &path, &md5, nullptr)) continue;
    // The manifest of a game package lists the whole game; only paths with the new voice folder in
    // them matter here.
    if (game && !path.contains(voiceNewInside)) continue;
    moveMap.insert(path, md5);
  }
  if (r == ListReader::kTooLong) {
    // A list cut off in the middle must not be moved in part.
    moveMap.clear();
    ListLineTooLong(Std(package.pkgManifest), list);
  }
  return r;
}

// Works out where a listed file lies now. With root "/g", target "/g/New/a.pck", `from` "New" and
// `to` "Old", the part after the root and its slash is "New/a.pck" and the result "Old/a.pck". A
// path without `from` gives the target's own name, which the callers have found missing, so
// MoveVoiceFile refuses it. `from` must not be empty, as it would match everywhere; the callers
// test that. An empty result means a path that Join or NameBelow does not accept.
std::string FileDiffWorker::MovedFrom(const QString& target, const QString& from, const QString& to) const {
  QString relative = target.mid(root.size() + 1);
  relative.replace(from, to);
  const QString joined = PackagePath::Join(root, relative);
  return joined.isEmpty() ? std::string() : PackagePath::NameBelow(root, joined);
}

// Fills gaps only: a listed file is looked for in the old folders when neither the game folder nor
// the stage has it. The inside folder is tried first and the download folder second, and only for
// voice packages. A file found in neither is logged and is no error.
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
    if (!MoveVoiceFile(source, target)) {
      NR_LOG_TRACE << " The audio file to be moved is not exist: " << Std(source.empty() ? QString() : Shown(source));
      return false;
    }
    ++count;
    NR_LOG_TRACE << " Do moving the audio file: " << Std(Shown(source)) << " => " << Std(Shown(target));
    return true;
  };
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const std::string target = PackagePath::NameBelow(root, it.key());
    if (target.empty()) continue;
    EntryInfo info;
    // The name must be known to be free: after an error it is not clear what is there, so the
    // entry is passed over.
    if (stage->Target().stat(target, info) != 0 || info.kind != EntryKind::None) continue;
    if (stage->Staged().kind(target) != EntryKind::None) continue;
    if (!N.isEmpty() && moveFrom(MovedFrom(it.key(), N, I), target)) continue;
    if (package.type != QLatin1String("game") && !N.isEmpty()) moveFrom(MovedFrom(it.key(), N, D), target);
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

// The case without a new voice folder: the manifest names files of the inside folder, and each one
// missing there and in the stage is taken from the same place below the download folder.
bool FileDiffWorker::oldMoveFile() {
  const QString I = Slashes(voiceInside);
  const QString D = Slashes(voiceDownload);
  int count = 0;
  for (auto it = moveMap.constBegin(); it != moveMap.constEnd() && !Stopped(); ++it) {
    const std::string target = PackagePath::NameBelow(root, it.key());
    if (target.empty() || I.isEmpty()) continue;
    EntryInfo info;
    if (stage->Target().stat(target, info) != 0 || info.kind != EntryKind::None) continue;
    if (stage->Staged().kind(target) != EntryKind::None) continue;
    const std::string source = MovedFrom(it.key(), I, D);
    if (!MoveVoiceFile(source, target)) continue;
    NR_LOG_TRACE << "check audio pkg_manifest move file: " << Std(Shown(source)) << " => " << Std(Shown(target));
    ++count;
  }
  if (count > 0) NR_LOG_INFO << " check audio pkg_manifest move file count: " << count;
  return true;
}

// Reads a list to its end before its caller changes anything. kNone means it could not be opened,
// which the callers take as nothing to do; kFailed means checkError has already been emitted, so
// they only have to return false.
FileDiffWorker::WholeList FileDiffWorker::ReadWholeList(const char* name, int readError, QStringList* lines) {
  ListReader list(stage->Staged(), name);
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

// Takes the line number from the reader, so it must be called before the list is read on.
void FileDiffWorker::ListLineTooLong(const std::string& name, const ListReader& list) {
  const QString why = PackagePath::LongLineText(Shown(name), list.LineNumber());
  NR_LOG_ERROR << " " << Std(why);
  emit checkError(JobCode::kListLine, why);
}

// The first name refused refuses the whole list. The callers ask this before their first change,
// so a refused list leaves the stage as it was.
bool FileDiffWorker::ListNamesTaken(const char* list, const QStringList& names) {
  PackagePath::ListNames taken;
  QString why;
  for (const QString& name : names) {
    if (taken.Add(name, &why)) continue;
    NR_LOG_ERROR << " " << list << " refused whole: " << Std(why);
    emit checkError(JobCode::kListName, QStringLiteral("%1: %2").arg(Shown(list), why));
    return false;
  }
  return true;
}

bool FileDiffWorker::deleteFile() {
  // The whole list is read first: a list that cannot be read, or whose
  // names refuse it, removes nothing.
  QStringList lines;
  const WholeList read = ReadWholeList(kDeleteList, JobCode::kDeleteList, &lines);
  // True for a list that is not there, so that Run goes on; false after an error already emitted.
  if (read != WholeList::kRead) return read == WholeList::kNone;
  QStringList names;
  for (const QString& line : lines)
    if (!line.trimmed().isEmpty()) names << line.trimmed();
  if (!ListNamesTaken(kDeleteList, names)) return false;
  for (const QString& line : lines) {
    if (Stopped()) break;
    const QString relative = line.trimmed();
    if (relative.isEmpty()) continue;
    // The name must pass twice: Join has to accept the path below the root, and LayerName then
    // gives the form the stage works with. Either refusal leaves the name empty.
    const std::string name = PackagePath::Join(root, relative).isEmpty() ? std::string() : PackagePath::LayerName(relative);
    if (name.empty()) {
      NR_LOG_WARN << " delete list names a path outside the package folder: " << Std(relative);
      continue;
    }
    // The list works on the unpacked version: a file the package brings
    // goes too.
    stage->Unstage(name);
    EntryInfo info;
    const int err = stage->Target().stat(name, info);
    if (err == ELOOP) {
      NR_LOG_WARN << " delete list names a path through a link, left as it is: " << Std(Shown(name));
      continue;
    }
    // Only files go: a folder is never removed as a tree, a link is the
    // user's. They go with the switch, all at once.
    if (err != 0 || info.kind != EntryKind::File) {
      if (info.kind == EntryKind::Link || info.kind == EntryKind::Folder)
        NR_LOG_WARN << " delete list names a " << (info.kind == EntryKind::Link ? "link" : "folder")
                    << ", left as it is: " << Std(Shown(name));
      continue;
    }
    NR_LOG_TRACE << " delete file: " << Std(Shown(name));
    stage->Remove(name);
  }
  stage->Staged().removeFile(kDeleteList);
  return true;
}

// Maps each name below the root to its MD5 in lower case and its size; when a name is listed twice
// the later line counts. Lines that do not parse or lie outside the root are skipped.
ListReader::Result FileDiffWorker::LoadManifest(QMap<std::string, Listed>* listed, bool* present) {
  *present = false;
  if (package.pkgManifest.isEmpty()) return ListReader::kEnd;
  ListReader list(stage->Staged(), package.pkgManifest);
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

// Goes through the list twice: first only to gather the names, so that a bad one refuses the list
// before a file is patched, then to patch. A failed patch is tolerated when the manifest names the
// file; otherwise its name is gathered and the step fails at the end, after the other files had
// their turn.
bool FileDiffWorker::hdiffFile() {
  QStringList lines;
  const WholeList read = ReadWholeList(kPatchList, JobCode::kPatch, &lines);
  if (read != WholeList::kRead) return read == WholeList::kNone;
  QStringList names;
  for (const QString& line : lines) {
    const QJsonDocument doc = nr::platform::parseQJsonBounded(line.trimmed().toUtf8());
    const QString relative = doc.isObject() ? ModelJson::Text(doc.object(), QStringLiteral("remoteName")) : QString();
    if (!relative.isEmpty()) names << relative;
  }
  if (!ListNamesTaken(kPatchList, names)) return false;
  // What each file is once patched, by the package's own list (in the
  // stage: never the root's list of the version before).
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
    RootedFolder& staged = stage->Staged();
    // The patch of "data/a.pak" is "data/a.pak.hdiff". One used up by an earlier run is gone, so a
    // repeated run passes over its entry.
    if (staged.kind(patch) != EntryKind::File) continue;
    const auto entry = listed.constFind(name);
    const bool named = entry != listed.constEnd();
    nr::hpatch::PatchHeader header;
    const bool isPatch = ReadPatchHeader(staged, patch, &header);
    // The header holds the MD5 of the patched file as 16 bytes; as 32 lower-case hex digits it can
    // be compared with FileMd5.
    const QString made =
        isPatch ? QString(QByteArray(reinterpret_cast<const char*>(header.newMd5), 16).toHex()) : QString();
    // The file to patch: one the package brings, else the root's own (never
    // through a link, never one that goes).
    const RootedFolder* from = nullptr;
    if (staged.kind(name) == EntryKind::File)
      from = &staged;
    else if (stage->Target().kind(name) == EntryKind::File && !stage->Removes(name))
      from = &stage->Target();
    QString why;
    if (from && isPatch && Nerith::Launcher::GameFiles::FileMd5(*from, name) == made) {
      // A re-run of an update whose patch went in: the file is what the
      // patch makes.
      NR_LOG_INFO << " hdiff skipped, already patched: " << Std(target);
    } else {
      // A file the manifest does not name gets the bound 0, which means no size limit. Without a
      // file to patch the outcome is a failure and no program is started.
      const PatchOutcome outcome = from ? PatchOne(*from, name, named ? entry->size : 0, &why)
                                        : (why = QStringLiteral("no file to patch"), PatchOutcome::kFailed);
      // Nothing to remove here: PatchOne has moved the patch out of the stage into its own folder,
      // which is gone.
      if (outcome == PatchOutcome::kPatched) continue;
      if (outcome == PatchOutcome::kStopped) {
        NR_LOG_INFO << " hdiff stopped, " << Std(target) << " is as it was; the package stays for a resume";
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
    staged.removeFile(patch);
    if (staged.kind(patch) == EntryKind::File)
      NR_LOG_WARN << " hdiff patch could not be removed: " << Std(Shown(patch));
    else
      NR_LOG_INFO << " hdiff patch removed: " << Std(Shown(patch));
  }
  // A stop is no failure. The patch list stays in the stage, so NeedDiff finds it again on the
  // next run.
  if (Stopped()) return true;
  if (!unjudged.isEmpty()) {
    // One error for all such files, in the form "[a,b]".
    emit checkError(JobCode::kPatch, QLatin1Char('[') + unjudged.join(QLatin1Char(',')) + QLatin1Char(']'));
    return false;
  }
  stage->Staged().removeFile(kPatchList);
  return true;
}

// Patches one file in a folder of its own and puts the result into the stage under the file's
// name. `bound` is the largest size allowed for the output, 0 for none. `why` is filled only for
// kFailed; a stop needs no reason.
FileDiffWorker::PatchOutcome FileDiffWorker::PatchOne(const RootedFolder& from, const std::string& name, qint64 bound,
                                                      QString* why) {
  const std::string patch = name + ".hdiff";
  const std::string output = name + ".hdiffnew";
  NR_LOG_TRACE << " hdiff " << Std(Shown(output));
  const QString program = QString::fromStdString(Nerith::Common::Process::resolveProgram("hpatchz.exe"));
  if (program.isEmpty()) {
    *why = QStringLiteral("no patch program");
    return PatchOutcome::kFailed;
  }
  // The tool works in a fresh folder of the platform's own: the old file
  // gets a second name there (it is only read), the patch moves in, the
  // output is made there and moved into the stage.
  int err = 0;
  StagingFolder staging = stage->MakeProgramFolder("patch", &err);
  // Each step runs only when the one before succeeded, so err keeps the first failure for the
  // message.
  if (!err) err = staging.linkIn(from, name, name);
  if (!err) err = staging.moveIn(stage->Staged(), patch, patch, false);
  if (err) {
    *why = QStringLiteral("cannot stage the patch: %1").arg(QString::fromStdString(RootedFolder::errorText(err)));
    staging.discard();
    return PatchOutcome::kFailed;
  }
  // Names below the staging folder, walked by the tool without following a
  // link; the output bounded by the size the package's list gives.
  QStringList stagingArgs = {QStringLiteral("--root"), QString::fromStdString(staging.path())};
  if (bound > 0) stagingArgs << QStringLiteral("--max-size") << QString::number(bound);
  // By the usual convention "--" ends the options, so a name that begins with a dash is still read
  // as a name.
  stagingArgs << QStringLiteral("--") << QString::fromStdString(name) << QString::fromStdString(patch)
              << QString::fromStdString(output);
  // Driven by the waitFor calls alone, which need no event loop and so work on a pool thread.
  QProcess process;
  // The program's own reason goes into the log line of a failure.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.start(program, stagingArgs);
  // False when the program cannot be started; the loop is then skipped and the error text of
  // QProcess serves as the reason.
  bool ok = process.waitForStarted(-1);
  if (ok) {
    // No time limit; a stop request ends the program, which removes its
    // temporary file when it is asked to end.
    while (!process.waitForFinished(100)) {
      // waitForFinished also returns false for a process that has already ended; without this test
      // the loop could go round for good.
      if (process.state() == QProcess::NotRunning) break;
      // Asked after each wait of 100 ms, so a stop takes effect soon even during a long patch.
      if (Stopped()) {
        process.terminate();
        // The program gets 5000 ms to end by itself and is killed after that. The last wait has no
        // limit, so the process is gone before its folder is discarded.
        if (!process.waitForFinished(kPatchStopGraceMs)) {
          process.kill();
          process.waitForFinished(-1);
        }
        break;
      }
    }
    // Exit code 0 alone is not enough: the output must be there as a plain file. A stop that
    // arrives just as the program ends still counts as a stop, and its output is not used.
    ok = !Stopped() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 &&
         staging.files().kind(output) == EntryKind::File;
  }
  if (ok) {
    // The patched file takes the name in the stage.
    if ((err = stage->Unpacked().moveIn(staging.files(), output, name, true))) {
      *why = QStringLiteral("cannot stage the file: %1").arg(QString::fromStdString(RootedFolder::errorText(err)));
      staging.discard();
      return PatchOutcome::kFailed;
    }
    // Told to the stage only once the new file is in place; a failed move has returned above.
    stage->Patched(name);
  }
  // The folder goes whole, with what a run that was killed left.
  const QString reason = ok ? QString() : QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
  staging.discard();
  if (!ok) {
    // Asked before the reason is built, since a program ended on request also has a bad exit and
    // would look like a failed patch.
    if (Stopped()) return PatchOutcome::kStopped;
    *why = QStringLiteral("exit code %1: %2").arg(process.exitCode()).arg(reason.isEmpty() ? process.errorString() : reason);
    return PatchOutcome::kFailed;
  }
  NR_LOG_TRACE << " hdiff - 2, " << Std(Shown(name)) << " - " << Std(Shown(patch));
  return PatchOutcome::kPatched;
}
