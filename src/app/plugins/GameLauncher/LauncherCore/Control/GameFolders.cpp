/*
 * Judges whether a folder may be removed or installed into, removes trees and single entries, and
 * finds the processes running from a game's folder. The refusal functions return a reason as text,
 * with an empty string for no objection. Comparisons between folders use CanonicalFolder, which
 * resolves links, while the removal and install checks look at the entries themselves with lstat
 * or O_NOFOLLOW. RemoveTree does not consult RemovalRefusal, so a caller has to ask first. The
 * test hooks are shared state behind one mutex.
 */
#include "Control/GameFolders.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <dirent.h>
#include <fcntl.h>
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
#include "Model/JsonReader.h"
#include "NRQComm/ProcessOperator.h"
#include "nrplatform/Drives.h"
#include "nrplatform/KnownFolders.h"
#include "nrplatform/Paths.h"

namespace fs = std::filesystem;

namespace Nerith::Launcher::GameFolders {
namespace {

// Guards the two test hooks below. It is not recursive, so a function holding it must not call
// another one here that locks it.
std::mutex g_hookMutex;
QString g_launcherRootForTest;
std::function<bool(const QString&)> g_treeRemoverForTest;

QString fromPath(const fs::path& p) { return QString::fromStdString(p.string()); }

// `path` is `folder` or lies below it (both canonical).
bool within(const QString& path, const QString& folder) {
  if (path.isEmpty() || folder.isEmpty()) return false;
  // The root needs its own case: adding a slash to it would give "//", which no canonical path
  // starts with.
  if (folder == QLatin1String("/")) return true;
  // The added slash keeps siblings apart: "/games/ab" starts with "/games/a" but not with
  // "/games/a/".
  return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// True when one of the folders is `folder` or lies below it.
bool holdsAny(const QString& folder, const QStringList& folders) {
  // Only the list is made canonical here; `folder` must be canonical already, or the text
  // comparison in within misses.
  for (const QString& f : folders)
    if (within(CanonicalFolder(f), folder)) return true;
  return false;
}

// The home folder is asked from several sources because they can differ, for instance when HOME is
// set to another place. Empty answers do no harm, as within rejects them.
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
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // The test root replaces both real roots instead of joining them, so a test's answers do not
    // depend on where the program is installed.
    if (!g_launcherRootForTest.isEmpty()) return {g_launcherRootForTest};
  }
  return {fromPath(Base::FilesystemManager::appRootFolderPath()), fromPath(Common::FileSystem::GetAppDir())};
}

// Removes what the open folder holds; closes `dirfd`. Folders of another
// device than `device` are not entered.
bool removeContents(int dirfd, dev_t device) {
  // On success the stream owns dirfd and closedir closes it, so it must not be closed separately.
  // Until then the descriptor still serves the fstatat, openat and unlinkat calls below.
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return false;
  }
  bool ok = true;
  bool madeWritable = false;
  // Entries are gathered first: a listing is not changed while it is read.
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. The fallback does not follow links, so a
    // link to a folder counts as a plain entry and is unlinked, not entered.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dirfd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(n, isDir);
  }
  for (const auto& [name, isDir] : entries) {
    if (isDir) {
      // Opening relative to dirfd with O_NOFOLLOW makes this fail if the entry has become a link
      // since it was listed, so the removal does not wander out of the tree.
      const int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      // A folder on another device is something mounted inside the tree: its contents stay, and
      // the result becomes false while the other entries are still handled.
      if (sub < 0 || ::fstat(sub, &st) != 0 || st.st_dev != device) {
        if (sub >= 0) ::close(sub);
        ok = false;
        continue;
      }
      // The recursive call closes sub on every path, so there is no close here. Even after a
      // failure inside, the unlinkat below is tried.
      if (!removeContents(sub, device)) ok = false;
    }
    const int flags = isDir ? AT_REMOVEDIR : 0;
    if (::unlinkat(dirfd, name.c_str(), flags) == 0) continue;
    // A folder without write permission keeps its entries: give its owner
    // write permission once (nothing for anyone else) and try again.
    if ((errno == EACCES || errno == EPERM) && !madeWritable) {
      madeWritable = true;
      struct stat st {};
      // Keeps the existing permission bits and adds read, write and search for the owner: 0555
      // becomes 0755. It is tried once per folder, since a second change would alter nothing.
      if (::fstat(dirfd, &st) == 0 && ::fchmod(dirfd, (st.st_mode & 07777) | S_IRWXU) == 0 &&
          ::unlinkat(dirfd, name.c_str(), flags) == 0)
        continue;
    }
    ok = false;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

// Gives the absolute path with links resolved, or an empty string for empty or relative input;
// callers treat empty as not comparable.
QString CanonicalFolder(const QString& folder) {
  if (folder.isEmpty()) return QString();
  const QString clean = QDir::cleanPath(folder);
  if (!clean.startsWith(QLatin1Char('/'))) return QString();
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest as text, so a folder not
  // yet created can be compared too. On an error the merely cleaned path is used.
  const fs::path c = fs::weakly_canonical(fs::path(QFile::encodeName(clean).toStdString()), ec);
  if (ec || c.empty()) return clean;
  return QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(c.string())));
}

bool IsStrictlyBelow(const QString& path, const QString& folder) {
  const QString p = CanonicalFolder(path), f = CanonicalFolder(folder);
  return !p.isEmpty() && !f.isEmpty() && p != f && within(p, f);
}

// Refuses a folder that equals a protected one or contains it, not one that lies below it. With
// home "/home/u", both "/home/u" and "/home" are refused, while "/home/u/games/a" passes the home
// test.
std::string RemovalRefusal(const QString& folder) {
  const QString c = CanonicalFolder(folder);
  if (c.isEmpty()) return "not an absolute path";
  if (c == QLatin1String("/")) return "the root of the file system";
  if (QString::fromStdString(nr::platform::driveOf(QFile::encodeName(c).toStdString())) == c)
    return "the root of a drive";
  if (holdsAny(c, homeFolders())) return "the home folder or a folder above it";
  if (holdsAny(c, knownFolders())) return "a known folder or a folder above it";
  if (holdsAny(c, launcherRoots())) return "the launcher's root folder or a folder above it";
  return std::string();
}

bool RemoveTree(const QString& folder) {
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // The hook runs with g_hookMutex held, so a remover must not call back into functions here
    // that take the lock.
    if (g_treeRemoverForTest) return g_treeRemoverForTest(folder);
  }
  const QByteArray path = QFile::encodeName(folder);
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link (or a file) in the folder's place goes by itself.
    struct stat st {};
    // A path that does not exist counts as removed, so repeating a removal succeeds.
    if (::lstat(path.constData(), &st) != 0) return errno == ENOENT;
    return !S_ISDIR(st.st_mode) && ::unlink(path.constData()) == 0;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // The result is dropped on purpose of the next step: rmdir fails unless the folder is empty, so
  // it alone decides the outcome.
  removeContents(fd, st.st_dev);
  if (::rmdir(path.constData()) == 0) return true;
  return errno == ENOENT;
}

std::string PathTextRefusal(const QString& path) {
  if (path.isEmpty()) return "an empty path";
  if (path.contains(QChar(0))) return "a path holding a NUL";
  // U+FFFD is what decoding puts in place of invalid bytes, so the real name on disk is lost. The
  // round trip through UTF-8 also catches lone surrogates, which cannot be encoded.
  if (path.contains(QChar(0xFFFD)) || QString::fromUtf8(path.toUtf8()) != path) return "a path that is not valid text";
  if (!path.startsWith(QLatin1Char('/'))) return "a relative path";
  return std::string();
}

std::string InstallPathRefusal(const QString& path) {
  if (std::string text = PathTextRefusal(path); !text.empty()) return text;
  const QString clean = QDir::cleanPath(path);
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  // Grows the path one part at a time: "/games/a" is looked at as "/games", then "/games/a". lstat
  // on the whole path would reveal a link only in its last part.
  QString prefix;
  for (int i = 0; i < parts.size(); ++i) {
    prefix += QLatin1Char('/') + parts.at(i);
    struct stat st {};
    if (::lstat(QFile::encodeName(prefix).constData(), &st) != 0) {
      // Nothing can exist below a missing part, so the remaining parts need no look. A path still
      // to be created is acceptable.
      if (errno == ENOENT) break;
      return "a path that cannot be looked at";
    }
    if (S_ISLNK(st.st_mode)) return "a path that is or passes through a link";
    // With a file at "/games/x", installing to "/games/x" stops at the last part and reports an
    // existing file; "/games/x/b" stops one part earlier and reports passing through a file.
    if (!S_ISDIR(st.st_mode)) return i + 1 == parts.size() ? "an existing file" : "a path that passes through a file";
  }
  return RemovalRefusal(clean);
}

QStringList LauncherGamesFolders() {
  QStringList out;
  // launcherRoots locks g_hookMutex itself, so this loop has to run before the lock below is
  // taken.
  for (const QString& root : launcherRoots()) out << root + QStringLiteral("/games");
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (!g_launcherRootForTest.isEmpty()) return out;
  }
  const QString made = fromPath(Base::FilesystemManager::getInstance().defaultGameFolderPath());
  // The configured games folder goes first in the list, ahead of the ones derived from the roots.
  if (!made.isEmpty()) out.prepend(made);
  return out;
}

std::string Printable(const QString& path) {
  QString text = path;
  // An embedded NUL would end the text early for anything reading it as a C string, so it is
  // written as a visible backslash and zero.
  text.replace(QChar(0), QStringLiteral("\\0"));
  return text.toStdString();
}

bool IsRealFolder(const QString& folder) {
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is not a real folder. IsRealFile treats
  // links to files the same way.
  return !folder.isEmpty() && ::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRealFile(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Joins a relative path to the folder, or returns an empty string if the result would not lie
// strictly below it: "/games/a" with "data/x" gives "/games/a/data/x". The check is on text only;
// ReachedWithoutLinks looks at the disk.
QString PathInside(const QString& folder, const QString& relative) {
  if (folder.isEmpty() || relative.isEmpty() || !ModelJson::IsInsidePath(relative)) return QString();
  const QString base = QDir::cleanPath(QDir(folder).absolutePath());
  if (base == QLatin1String("/") || QDir(base).isRoot()) return QString();
  const QString full = QDir::cleanPath(base + QLatin1Char('/') + relative);
  return full.startsWith(base + QLatin1Char('/')) ? full : QString();
}

bool ReachedWithoutLinks(const QString& folder, const QString& path) {
  const QString f = QDir::cleanPath(folder), p = QDir::cleanPath(path);
  if (!IsRealFolder(f) || !p.startsWith(f + QLatin1Char('/'))) return false;
  const QStringList parts = p.mid(f.size() + 1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString at = f;
  // The last part is left out: it may be a link, a file or missing. Only the folders leading to it
  // must be real.
  for (int i = 0; i + 1 < parts.size(); ++i) {
    if (parts.at(i) == QLatin1String("..") || parts.at(i) == QLatin1String(".")) return false;
    at += QLatin1Char('/') + parts.at(i);
    if (!IsRealFolder(at)) return false;
  }
  return !parts.isEmpty() && parts.last() != QLatin1String("..") && parts.last() != QLatin1String(".");
}

// Removes the given absolute entries that lie below the folder, then folders left empty by that,
// and returns what remains as sorted relative paths. An empty list also comes back when the folder
// is not a real one or is gone afterwards.
QStringList RemoveEntriesAndEmptyFolders(const QString& folder, const QStringList& entries, bool keepFolder) {
  const QString f = QDir::cleanPath(folder);
  if (!IsRealFolder(f)) return {};
  // The folders that held a removed entry, up to the folder itself.
  std::vector<fs::path> emptied;
  for (const QString& entry : entries) {
    // Checked anew for each entry, because an earlier removal can have changed the folders on the
    // way.
    if (entry.contains(QChar(0)) || !ReachedWithoutLinks(f, entry)) continue;
    const QByteArray path = QFile::encodeName(QDir::cleanPath(entry));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) continue;
    const bool removed = S_ISDIR(st.st_mode) ? RemoveTree(QFile::decodeName(path)) : ::unlink(path.constData()) == 0;
    if (!removed) continue;
    for (fs::path p = fs::path(path.toStdString()).parent_path(); p.string().size() > static_cast<size_t>(f.size());
         p = p.parent_path())
      emptied.push_back(p);
  }
  // Deepest first; a folder that still holds something stays.
  std::sort(emptied.begin(), emptied.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  std::error_code ec;
  const fs::path root(QFile::encodeName(f).toStdString());
  // rmdir refuses a folder that still holds something, so no separate test for emptiness is
  // needed.
  for (const fs::path& p : emptied) ::rmdir(p.c_str());
  if (!keepFolder) ::rmdir(root.c_str());
  QStringList stayed;
  if (!IsRealFolder(f)) return stayed;
  ec.clear();
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Limits the descent: a folder found at depth 257 is not entered, so its contents are not
    // listed.
    if (it.depth() > 256) it.disable_recursion_pending();
    // is_directory follows links, hence the second test: a link to a folder is listed as an entry
    // that stayed. Real folders are not listed themselves, only what they hold.
    if (!it->is_directory(ec) || it->is_symlink(ec))
      stayed << QFile::decodeName(QByteArray::fromStdString(it->path().lexically_relative(root).string()));
  }
  stayed.sort();
  return stayed;
}

QList<int> GameProcesses(const QString& exeName, const QString& installFolder) {
  if (exeName.isEmpty() || installFolder.isEmpty()) return {};
  return GameProcesses(exeName, installFolder, ProcessOperator::ListProcesses());
}

QList<int> GameProcesses(const QString& exeName, const QString& installFolder,
                         const QList<ProcessOperator::Process>& processes) {
  QList<int> ids;
  const QString f = CanonicalFolder(installFolder);
  const QString name = QDir::cleanPath(exeName);
  if (exeName.isEmpty() || f.isEmpty() || name.startsWith(QLatin1Char('/'))) return ids;
  // A bare name matches at any depth, a name with a slash must match the whole relative path. For
  // "/games/a/bin/Game.exe" in "/games/a", "game.exe" and "bin/game.exe" match, "other/game.exe"
  // does not.
  const bool bare = !name.contains(QLatin1Char('/'));
  // Skips the folder and its slash: "/games/a" has 8 characters, so the relative part starts at 9.
  // The root already is the slash, hence 1.
  const int from = f == QLatin1String("/") ? 1 : f.size() + 1;
  for (const ProcessOperator::Process& p : processes) {
    if (p.path == f || !within(p.path, f)) continue;
    const QString relative = p.path.mid(from);
    const QString candidate = bare ? relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1) : relative;
    if (candidate.compare(name, Qt::CaseInsensitive) == 0) ids << p.pid;
  }
  return ids;
}

void SetTreeRemoverForTest(std::function<bool(const QString& folder)> remover) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_treeRemoverForTest = std::move(remover);
}

void SetLauncherRootForTest(const QString& folder) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_launcherRootForTest = folder;
}

}  // namespace Nerith::Launcher::GameFolders
