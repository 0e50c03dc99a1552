#pragma once
// What the launcher may do to a game's folder and to the processes that run
// from it: which folders an uninstall may never remove, removing a folder
// tree without leaving it, and the game's own processes. All on the calling
// thread.
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

#include "LauncherExport.h"
#include "NRQComm/ProcessOperator.h"
#include "nrplatform/RootedFolder.h"

namespace Nerith::Launcher::GameFolders {

// The folder with its links resolved as far as it exists (the rest kept as
// written), cleaned, absolute; "" for an empty or relative path.
NR_LAUNCHER_EXPORT QString CanonicalFolder(const QString& folder);

// True when `path` lies strictly below `folder` (both canonical), never
// when they are the same; by identity, as Windows compares folders.
NR_LAUNCHER_EXPORT bool IsStrictlyBelow(const QString& path, const QString& folder);

// Why the folder may not be removed, "" when it may. Refused: a relative
// path, a file-system or mount root (a drive), the home folder or a folder
// above it, a known folder (the user's and the machine's standard folders,
// the temporary folder, the platform root) or one above it, and the
// launcher's root folder or one above it. Decided on the folder's
// canonical form, by identity (nrplatform/PathRules.h nameKey): a folder
// Windows opens as one of those ("documents", "Documents.") is refused too.
NR_LAUNCHER_EXPORT std::string RemovalRefusal(const QString& folder);

// Removes the folder and everything below it through the rooted folder
// layer. Links are the user's: never followed, never removed; they stay
// with the folders that hold them (`left`, when given, names them below
// the folder). A link or a file in the folder's place is left too. An entry
// that cannot be removed is passed over and the rest goes on. True when the
// folder is gone.
NR_LAUNCHER_EXPORT bool RemoveTree(const QString& folder);
NR_LAUNCHER_EXPORT bool RemoveTree(const QString& folder, QStringList* left);

// The same for a folder below an open folder (a layer name).
NR_LAUNCHER_EXPORT bool RemoveTreeBelow(nr::platform::RootedFolder& root, const QString& name);

// Makes the folder and the missing folders above it, below the deepest one
// that exists, without following a link there. `madeLast` tells whether
// the folder itself was made now. False when it cannot be made or is not a
// folder, with the reason in `why` (the system's text of a failed call).
NR_LAUNCHER_EXPORT bool MakeFolders(const QString& path, bool* madeLast = nullptr, std::string* why = nullptr);

// Gives the owner the right to run a file of the folder (a program the
// download engines wrote has none); the file is reached without a link.
// False when it cannot be set.
NR_LAUNCHER_EXPORT bool MakeExecutable(const QString& folder, const QString& relative);

// Why the text cannot name a folder at all, "" when it can: it must be
// absolute, hold no NUL and be valid text.
NR_LAUNCHER_EXPORT std::string PathTextRefusal(const QString& path);

// Why the path may not become a game's install folder, "" when it may: it
// must be absolute, hold no NUL and be valid text, have no part the rule of
// names refuses (a device, a stream, a short name, a trailing dot or
// blank), pass through no link and no file, name no existing file, be the
// user's own (OwnerRefusal), and not be a folder RemovalRefusal refuses.
NR_LAUNCHER_EXPORT std::string InstallPathRefusal(const QString& path);

// Why a game may not be installed into, written in or started from the
// folder (or file) at `path`, "" when it may: it and every folder above it
// must be this user's or an administrator's, and no one else may write them
// (a shared folder on the way, such as the installation's "games", aside:
// there only an entry's owner renames or removes it). A missing folder is
// judged by the folders above it. Every such reason starts with
// kOtherUsersFolder, then names the entry and its owner or mode (a path
// that is no absolute text gets PathTextRefusal's reason).
NR_LAUNCHER_EXPORT std::string OwnerRefusal(const QString& path);
inline constexpr char kOtherUsersFolder[] = "a folder of another user, or open to other users' writes: ";

// The clean absolute path of `relative` joined to the folder when it stays
// below it (ModelJson::IsInsidePath, and the joined path starts with the
// folder); "" otherwise, and for an empty folder or the file-system root.
NR_LAUNCHER_EXPORT QString PathInside(const QString& folder, const QString& relative);

// The name of `path` below the folder as the rooted folder layer takes it
// (both cleaned as text, nothing resolved); "" when it does not lie
// strictly below.
NR_LAUNCHER_EXPORT QString RelativeName(const QString& folder, const QString& path);

// `path` lies below the folder, which is a real folder, and every folder
// between them is a real one (no link, no "." or ".." on the way). The
// last part itself is not looked at.
NR_LAUNCHER_EXPORT bool ReachedWithoutLinks(const QString& folder, const QString& path);

// The folder of the launcher's own that holds the games it installs
// ("games" below the launcher's root folder, or the one the application
// set up).
NR_LAUNCHER_EXPORT QStringList LauncherGamesFolders();

// The path for a log line: a NUL shown as "\0".
NR_LAUNCHER_EXPORT std::string Printable(const QString& path);

// The folder exists as a folder and is not a link.
NR_LAUNCHER_EXPORT bool IsRealFolder(const QString& folder);
// The file exists as a regular file and is not a link.
NR_LAUNCHER_EXPORT bool IsRealFile(const QString& path);

// Removes the listed files below the folder (names relative to it), never a
// folder or a link, never through a link and never outside the folder,
// then every folder they leave empty, deepest first, and the folder itself
// last when it is empty, unless `keepFolder`. Returns what stayed (files,
// links and other entries), relative to the folder, in path order.
NR_LAUNCHER_EXPORT QStringList RemoveEntriesAndEmptyFolders(const QString& folder, const QStringList& entries,
                                                            bool keepFolder = false);

// The game's own processes: ids of those whose executable lies below the
// install folder (at any depth) and is the game's executable. An
// executable given with a folder ("bin/Game.exe") must be that path below
// the install folder; a bare name matches the file name at any depth.
// Names compare without regard to case, as Windows does. The first form
// reads the process list; the second filters one the caller read once for
// many games.
NR_LAUNCHER_EXPORT QList<int> GameProcesses(const QString& exeName, const QString& installFolder);
NR_LAUNCHER_EXPORT QList<int> GameProcesses(const QString& exeName, const QString& installFolder,
                                            const QList<ProcessOperator::Process>& processes);

// Fault point for tests: replaces RemoveTree (true: removed); an empty
// function restores it.
NR_LAUNCHER_EXPORT void SetTreeRemoverForTest(std::function<bool(const QString& folder)> remover);
// MakeFolders fails with this errno before it makes anything (0: off), as
// a full or read-only disk would.
NR_LAUNCHER_EXPORT void SetMakeFoldersFaultForTest(int error);

// Test hook: the launcher's root folder to protect in place of the
// application root; "" restores the application root.
NR_LAUNCHER_EXPORT void SetLauncherRootForTest(const QString& folder);

}  // namespace Nerith::Launcher::GameFolders
