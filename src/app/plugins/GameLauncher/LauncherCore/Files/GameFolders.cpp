/*
 * Decides whether a game's folder may be installed into or removed, and makes or removes folders
 * through RootedFolder handles. Refusals come back as text, the empty string meaning yes;
 * InstallPathRefusal chains the others, from the form of the text, through links and owners on the
 * way, to RemovalRefusal. Questions are answered on cleaned or canonical paths and lstat, while
 * changes open a base folder and name entries relative to it. RemoveTree does not ask
 * RemovalRefusal itself, so that question belongs before the call. The values set by the ForTest
 * functions are process-wide and share one mutex.
 */
#include "Files/GameFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Base/FilesystemManager.h"
#include "Common/FileSystem.h"
#include "Files/FileRemoval.h"
#include "Files/GameNames.h"
#include "JsonReader.h"
#include "NRQComm/ProcessOperator.h"
#include "nrplatform/Drives.h"
#include "nrplatform/KnownFolders.h"
#include "nrplatform/OwnedPath.h"
#include "nrplatform/Paths.h"

namespace fs = std::filesystem;

namespace Nerith::Launcher::GameFolders {

using nr::platform::RootedFolder;

namespace {

// Guards the three test values below. RemoveTree and RemoveTreeBelow call the test remover with
// this mutex held, and it is not recursive, so a remover must not call anything here that locks it
// again.
std::mutex g_hookMutex;
QString g_launcherRootForTest;
std::function<bool(const QString&)> g_treeRemoverForTest;
int g_makeFoldersFaultForTest = 0;

QString fromPath(const fs::path& p) { return QString::fromStdString(p.string()); }

// `path` is `folder` or lies below it (both canonical), by identity: two
// names Windows opens as one folder are one ("Documents", "documents.").
bool within(const QString& path, const QString& folder) {
  if (path.isEmpty() || folder.isEmpty()) return false;
  if (folder == QLatin1String("/")) return true;
  return nr::platform::sameOrBelow(GameFiles::Encoded(folder), GameFiles::Encoded(path));
}

bool sameFolder(const QString& a, const QString& b) { return GameFiles::NameKey(a) == GameFiles::NameKey(b); }

// True when one of the folders is `folder` or lies below it.
bool holdsAny(const QString& folder, const QStringList& folders) {
  // The argument order matters: the protected folder is tested for lying in `folder`, not the
  // reverse. With "/home/u" protected, "/home" and "/home/u" match but "/home/u/Games/X" does not.
  // An entry that is empty or relative becomes "" in CanonicalFolder and matches nothing, so the
  // lists may hold unset locations.
  for (const QString& f : folders)
    if (within(CanonicalFolder(f), folder)) return true;
  return false;
}

// The sources may disagree, for instance when HOME is changed for one process. All are kept,
// because one more entry can only refuse more folders; duplicates do no harm.
QStringList homeFolders() {
  QStringList out{QDir::homePath(), fromPath(Common::FileSystem::GetCurrentUserProfileFolder())};
  if (const char* home = std::getenv("HOME")) out << QString::fromLocal8Bit(home);
  out << QString::fromStdString(nr::platform::knownFolder(nr::platform::KnownFolder::UserProfile));
  return out;
}

QStringList knownFolders() {
  using nr::platform::KnownFolder;
  QStringList out;
  for (KnownFolder k : {KnownFolder::AppDataRoaming, KnownFolder::AppDataLocal, KnownFolder::CommonAppData,
                        KnownFolder::ProgramFiles, KnownFolder::Startup, KnownFolder::CommonDesktop})
    out << QString::fromStdString(nr::platform::knownFolder(k));
  namespace cfs = Common::FileSystem;
  for (const fs::path* p : {&cfs::GetAppDataLocalDir(), &cfs::GetAppDataRoamingDir(), &cfs::GetCommonAppDataDir(),
                            &cfs::GetProgramFilesDir(), &cfs::GetStartupDir(), &cfs::GetTempDir()})
    out << fromPath(*p);
  out << fromPath(cfs::GetSystemDir()) << QDir::tempPath() << QString::fromStdString(nr::platform::root());
  for (QStandardPaths::StandardLocation l :
       {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::DownloadLocation,
        QStandardPaths::MusicLocation, QStandardPaths::MoviesLocation, QStandardPaths::PicturesLocation,
        QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation,
        QStandardPaths::GenericCacheLocation, QStandardPaths::TempLocation})
    out << QStandardPaths::writableLocation(l);
  // The launcher's own folders: its data and the folder that holds every game.
  const auto& manager = Base::FilesystemManager::getInstance();
  out << fromPath(manager.appDataFolderPath()) << fromPath(manager.defaultGameFolderPath());
  return out;
}

QStringList launcherRoots() {
  {
    // A test root replaces both real roots, so a test's verdict does not depend on where the
    // program is installed.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_launcherRootForTest.isEmpty()) return {g_launcherRootForTest};
  }
  return {fromPath(Base::FilesystemManager::appRootFolderPath()), fromPath(Common::FileSystem::GetAppDir())};
}

}  // namespace

QString CanonicalFolder(const QString& folder) {
  if (folder.isEmpty()) return QString();
  // Cleaning comes before links are resolved, so ".." is folded as text: "/a/link/../b" becomes
  // "/a/b" wherever the link points.
  const QString clean = QDir::cleanPath(folder);
  if (!clean.startsWith(QLatin1Char('/'))) return QString();
  std::error_code ec;
  // Resolves the part that exists and appends the rest: if "/games/link" points to "/data",
  // "/games/link/new" gives "/data/new". A folder not yet made can therefore be compared as well.
  const fs::path c = fs::weakly_canonical(fs::path(QFile::encodeName(clean).toStdString()), ec);
  // When resolving fails, the cleaned text is used instead, so an absolute path still gets a
  // non-empty answer and the later comparisons still run.
  if (ec || c.empty()) return clean;
  return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(c.string())));
}

bool IsStrictlyBelow(const QString& path, const QString& folder) {
  const QString p = CanonicalFolder(path), f = CanonicalFolder(folder);
  // `within` also accepts the folder itself, so equality has to be ruled out separately.
  return !p.isEmpty() && !f.isEmpty() && !sameFolder(p, f) && within(p, f);
}

std::string RemovalRefusal(const QString& folder) {
  const QString c = CanonicalFolder(folder);
  if (c.isEmpty()) return "not an absolute path";
  if (c == QLatin1String("/")) return "the root of the file system";
  // A path that equals its own drive part has nothing below the drive's root left in it.
  if (QString::fromStdString(nr::platform::driveOf(QFile::encodeName(c).toStdString())) == c)
    return "the root of a drive";
  if (holdsAny(c, homeFolders())) return "the home folder or a folder above it";
  if (holdsAny(c, knownFolders())) return "a known folder or a folder above it";
  if (holdsAny(c, launcherRoots())) return "the launcher's root folder or a folder above it";
  return std::string();
}

namespace {

// The folder that holds `folder`, opened, and the folder's name in it.
RootedFolder OpenParent(const QString& folder, std::string& leaf, int* error) {
  const QString clean = QDir::cleanPath(folder);
  const int slash = clean.lastIndexOf(QLatin1Char('/'));
  // "/" has no folder that holds it, so it is turned away with EINVAL like a relative path.
  if (!clean.startsWith(QLatin1Char('/')) || clean == QLatin1String("/") || slash < 0) {
    if (error) *error = EINVAL;
    return RootedFolder();
  }
  leaf = GameFiles::Encoded(clean.mid(slash + 1));
  // "/data/games/x" opens "/data/games" and leaves "x" in `leaf`. For "/x" the slash is at 0 and
  // left(0) would be empty, hence the explicit "/".
  return GameFiles::Open(slash == 0 ? QStringLiteral("/") : clean.left(slash), error);
}

}  // namespace

bool RemoveTree(const QString& folder) { return RemoveTree(folder, nullptr); }

bool RemoveTree(const QString& folder, QStringList* left) {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_treeRemoverForTest) return g_treeRemoverForTest(folder);
  }
  std::string leaf;
  int err = 0;
  RootedFolder parent = OpenParent(folder, leaf, &err);
  // If the parent does not exist, neither does the folder, and that counts as removed. Any other
  // failure to open says nothing about the folder and gives false.
  if (!parent.isOpen()) return err == ENOENT;
  nr::platform::EntryInfo info;
  if (parent.stat(leaf, info) != 0) return false;
  if (info.kind == nr::platform::EntryKind::None) return true;
  // A link or a file in the folder's place is not the folder: it stays.
  if (info.kind != nr::platform::EntryKind::Folder) return false;
  std::vector<std::string> links;
  err = parent.removeTree(leaf, &links, true);
  // The links are named from the parent, so the folder's own name is cut off: for leaf "x",
  // "x/sub/link" loses two characters and becomes "sub/link". The list is filled whether or not
  // the removal succeeded.
  if (left) {
    const QString prefix = GameFiles::Decoded(leaf) + QLatin1Char('/');
    for (const std::string& link : links) *left << GameFiles::Decoded(link).mid(prefix.size());
  }
  // ENOENT means that the folder went away in the meantime, which is the result wanted.
  return err == 0 || err == ENOENT;
}

bool RemoveTreeBelow(RootedFolder& root, const QString& name) {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_treeRemoverForTest)
      return g_treeRemoverForTest(GameFiles::Decoded(root.describe(GameFiles::Encoded(name))));
  }
  // No list is asked for here, so a caller learns just whether the folder is gone, not which links
  // kept it.
  const int err = root.removeTree(GameFiles::Encoded(name), nullptr, true);
  return err == 0 || err == ENOENT;
}

bool MakeFolders(const QString& path, bool* madeLast, std::string* why) {
  if (madeLast) *madeLast = false;
  std::string unused;
  std::string& reason = why ? *why : unused;
  const QString clean = QDir::cleanPath(path);
  // This test must come first: the loop below reaches "/" and stops only because the path is known
  // to be absolute, which makes lastIndexOf find a slash each time.
  reason = PathTextRefusal(clean);
  if (!reason.empty()) return false;
  // The deepest folder that is there already; the rest is made below it.
  QString base = clean;
  QStringList missing;
  // QFileInfo::exists follows links and is false for one whose target is missing. Without the
  // isSymLink test such a link would be taken for a missing folder. For "/data/games/new/x" with
  // "/data/games" present, the loop ends with base "/data/games" and missing "new", "x".
  while (base != QLatin1String("/") && !QFileInfo(base).exists() && !QFileInfo(base).isSymLink()) {
    const int slash = base.lastIndexOf(QLatin1Char('/'));
    missing.prepend(base.mid(slash + 1));
    base = slash == 0 ? QStringLiteral("/") : base.left(slash);
  }
  // Nothing is missing, so the path itself exists or is a link. A real folder is a success with
  // `madeLast` still false; a link is refused even when it leads to a folder.
  if (missing.isEmpty()) {
    if (IsRealFolder(clean)) return true;
    reason = "not a folder of its own (a file or a link)";
    return false;
  }
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    error = g_makeFoldersFaultForTest;
  }
  // A test fault leaves the root closed, so the call fails with that errno before anything is
  // made.
  RootedFolder root = error ? RootedFolder() : GameFiles::Open(base, &error);
  std::vector<std::string> made;
  if (root.isOpen()) error = root.makeFolders(GameFiles::Encoded(missing.join(QLatin1Char('/'))), &made);
  if (error != 0) {
    reason = RootedFolder::errorText(error);
    return false;
  }
  // `made` is compared with the whole relative name, such as "new/x": having made "new" alone does
  // not count as having made the folder itself.
  if (madeLast) *madeLast = !made.empty() && made.back() == GameFiles::Encoded(missing.join(QLatin1Char('/')));
  return true;
}

bool MakeExecutable(const QString& folder, const QString& relative) {
  const QString name = GameFiles::LayerName(relative);
  RootedFolder root = GameFiles::Open(folder);
  nr::platform::EntryInfo info;
  if (name.isEmpty() || !root.isOpen() || root.stat(GameFiles::Encoded(name), info) != 0 ||
      info.kind != nr::platform::EntryKind::File)
    return false;
  // The owner's right is enough to stop here, so a file that has it keeps its mode unchanged.
  if (info.mode & S_IXUSR) return true;
  // Adds the run right for owner and group and keeps the other bits: 0644 becomes 0754.
  return root.setMode(GameFiles::Encoded(name), info.mode | S_IXUSR | S_IXGRP) == 0;
}

std::string PathTextRefusal(const QString& path) {
  if (path.isEmpty()) return "an empty path";
  if (path.contains(QChar(0))) return "a path holding a NUL";
  // U+FFFD is what decoding puts in place of bytes it cannot read, so such a text no longer names
  // the entry on disk. The round trip through UTF-8 catches a lone surrogate, which does not come
  // back unchanged.
  if (path.contains(QChar(0xFFFD)) || QString::fromUtf8(path.toUtf8()) != path) return "a path that is not valid text";
  if (!path.startsWith(QLatin1Char('/'))) return "a relative path";
  return std::string();
}

std::string InstallPathRefusal(const QString& path) {
  // The text is judged first because the steps below split it at slashes and build prefixes on the
  // assumption that it is absolute.
  if (std::string text = PathTextRefusal(path); !text.empty()) return text;
  const QString clean = QDir::cleanPath(path);
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Every part by the one rule of names: none a device, a stream, a short
  // name or ending in a dot or blank.
  for (const QString& part : parts) {
    const nr::platform::NameFault fault = nr::platform::partFault(GameFiles::Encoded(part));
    if (fault != nr::platform::NameFault::None)
      return std::string("a path with a part Windows reads as another folder (") + nr::platform::nameFaultText(fault) +
             "): " + part.toStdString();
  }
  QString prefix;
  for (int i = 0; i < parts.size(); ++i) {
    prefix += QLatin1Char('/') + parts.at(i);
    struct stat st {};
    // Looks at each prefix from the top: "/data", "/data/games", "/data/games/x". lstat reports a
    // link itself, not its target, so a link is seen at whichever part it stands.
    if (::lstat(QFile::encodeName(prefix).constData(), &st) != 0) {
      // Below a missing folder nothing can exist, so the walk ends without a refusal. Other
      // errors, such as a folder that may not be searched, leave the question open and refuse the
      // path.
      if (errno == ENOENT) break;
      return "a path that cannot be looked at";
    }
    if (S_ISLNK(st.st_mode)) return "a path that is or passes through a link";
    // The last part gets its own wording: a file there is the chosen path itself, a file earlier
    // blocks the way to it.
    if (!S_ISDIR(st.st_mode)) return i + 1 == parts.size() ? "an existing file" : "a path that passes through a file";
  }
  if (std::string owner = OwnerRefusal(clean); !owner.empty()) return owner;
  // Asking the removal rules already here means a game is not accepted into a folder that those
  // rules would then keep an uninstall from removing.
  return RemovalRefusal(clean);
}

std::string OwnerRefusal(const QString& path) {
  if (std::string text = PathTextRefusal(path); !text.empty()) return text;
  const std::string fault =
      nr::platform::othersMayChange(QFile::encodeName(QDir::cleanPath(path)).toStdString(), ::geteuid());
  // An empty fault is returned as it is; with the prefix added, the answer "allowed" would no
  // longer be an empty string.
  return fault.empty() ? fault : kOtherUsersFolder + fault;
}

QStringList LauncherGamesFolders() {
  QStringList out;
  for (const QString& root : launcherRoots()) out << root + QStringLiteral("/games");
  {
    // With a test root set, the application's real games folder is left out of the list.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_launcherRootForTest.isEmpty()) return out;
  }
  const QString made = fromPath(Base::FilesystemManager::getInstance().defaultGameFolderPath());
  // The folder the application set up comes first, ahead of those derived from the roots. It may
  // equal one of them, as duplicates are not dropped.
  if (!made.isEmpty()) out.prepend(made);
  return out;
}

std::string Printable(const QString& path) {
  QString text = path;
  text.replace(QChar(0), QStringLiteral("\\0"));
  return text.toStdString();
}

bool IsRealFolder(const QString& folder) {
  struct stat st {};
  // lstat, not stat, so that a link to a folder is reported as a link and fails the S_ISDIR test.
  return !folder.isEmpty() && ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealFile(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString PathInside(const QString& folder, const QString& relative) {
  if (folder.isEmpty() || relative.isEmpty() || !ModelJson::IsInsidePath(relative)) return QString();
  // A relative folder is completed from the current working directory.
  const QString base = QDir::cleanPath(QDir(folder).absolutePath());
  if (base == QLatin1String("/") || QDir(base).isRoot()) return QString();
  const QString full = QDir::cleanPath(base + QLatin1Char('/') + relative);
  // The slash in the prefix matters: for base "/data/x", the path "/data/xy/a" is not inside. A
  // `relative` that cleans away to nothing leaves the base itself, which lacks the slash and gives
  // "" too.
  return full.startsWith(base + QLatin1Char('/')) ? full : QString();
}

QString RelativeName(const QString& folder, const QString& path) {
  const QString f = QDir::cleanPath(folder), p = QDir::cleanPath(path);
  if (f.isEmpty() || !f.startsWith(QLatin1Char('/'))) return QString();
  // For "/" the prefix stays a single slash; "//" would match no cleaned path.
  const QString prefix = f == QLatin1String("/") ? f : f + QLatin1Char('/');
  return p.startsWith(prefix) ? GameFiles::LayerName(p.mid(prefix.size())) : QString();
}

bool ReachedWithoutLinks(const QString& folder, const QString& path) {
  const QString f = QDir::cleanPath(folder), p = QDir::cleanPath(path);
  if (!IsRealFolder(f) || !p.startsWith(f + QLatin1Char('/'))) return false;
  const QStringList parts = p.mid(f.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString at = f;
  // Stops before the last part: for folder "/g" and path "/g/bin/a.dll" it looks at "/g/bin" but
  // not at the file, which need not exist.
  for (int i = 0; i + 1 < parts.size(); ++i) {
    if (parts.at(i) == QLatin1String("..") || parts.at(i) == QLatin1String(".")) return false;
    at += QLatin1Char('/') + parts.at(i);
    if (!IsRealFolder(at)) return false;
  }
  return !parts.isEmpty() && parts.last() != QLatin1String("..") && parts.last() != QLatin1String(".");
}

QStringList RemoveEntriesAndEmptyFolders(const QString& folder, const QStringList& entries, bool keepFolder) {
  const QString f = QDir::cleanPath(folder);
  RootedFolder root = GameFiles::Open(f);
  // An empty list is also the answer when the folder cannot be opened, so it does not by itself
  // show that the files were removed.
  if (!root.isOpen()) return {};
  GameFiles::RemoveFilesAndEmptyFolders(root, entries);
  QStringList stayed = GameFiles::Remaining(root);
  // Remaining names no folders, so empty subfolders that were there before may still exist
  // although the list is empty. The removal below is therefore one that takes an empty folder
  // only.
  if (!keepFolder && stayed.isEmpty()) {
    std::string leaf;
    RootedFolder parent = OpenParent(f, leaf, nullptr);
    // Only when it is still the folder worked on.
    nr::platform::EntryInfo info;
    const nr::platform::EntryInfo self = root.identity();
    // Device and inode are compared together because an inode number is unique only within one
    // file system. If another folder has taken the name since `root` was opened, the pair differs
    // and that folder stays.
    if (parent.isOpen() && parent.stat(leaf, info) == 0 && info.device == self.device && info.inode == self.inode)
      parent.removeEmptyFolder(leaf);
  }
  return stayed;
}

QList<int> GameProcesses(const QString& exeName, const QString& installFolder) {
  // Answered before the process list is read, which would be wasted work when nothing can match.
  if (exeName.isEmpty() || installFolder.isEmpty()) return {};
  return GameProcesses(exeName, installFolder, ProcessOperator::ListProcesses());
}

QList<int> GameProcesses(const QString& exeName, const QString& installFolder,
                         const QList<ProcessOperator::Process>& processes) {
  QList<int> ids;
  const QString f = CanonicalFolder(installFolder);
  // Cleaning turns "./Game.exe" into "Game.exe", which then counts as a bare name. An absolute
  // name matches no process, as the comparison is made with paths relative to the install folder.
  const QString name = QDir::cleanPath(exeName);
  if (exeName.isEmpty() || f.isEmpty() || name.startsWith(QLatin1Char('/'))) return ids;
  const bool bare = !name.contains(QLatin1Char('/'));
  // Index of the first character after the folder and its slash: "/data/x" has 7 characters, so 8,
  // and "/data/x/bin/Game.exe" gives "bin/Game.exe". The root already ends in its slash, hence 1.
  const int from = f == QLatin1String("/") ? 1 : f.size() + 1;
  for (const ProcessOperator::Process& p : processes) {
    if (sameFolder(p.path, f) || !within(p.path, f)) continue;
    const QString relative = p.path.mid(from);
    // A bare "Game.exe" is compared with the last part, so "bin/game.exe" matches; "bin/Game.exe"
    // is compared with the whole relative path, so "old/bin/Game.exe" does not. Without a slash,
    // lastIndexOf gives -1 and the cut starts at 0.
    const QString candidate = bare ? relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1) : relative;
    if (candidate.compare(name, Qt::CaseInsensitive) == 0) ids << p.pid;
  }
  return ids;
}

void SetTreeRemoverForTest(std::function<bool(const QString& folder)> remover) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_treeRemoverForTest = std::move(remover);
}

void SetMakeFoldersFaultForTest(int error) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_makeFoldersFaultForTest = error;
}

void SetLauncherRootForTest(const QString& folder) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_launcherRootForTest = folder;
}

}  // namespace Nerith::Launcher::GameFolders
