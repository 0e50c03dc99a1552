#pragma once
// What the chunk engine's own records in a game's folder say: its state
// ("chunk/lattix-state.json"), its job ("chunk/lattix-job.json") and its
// list of the installed builds ("chunk/lattix-installed.json"), each read
// with its bounds and types checked; a record that does not read names
// nothing.
#include <QStringList>

#include "Files/GameNames.h"
#include "LauncherExport.h"

namespace Nerith::Launcher::GameFiles {

// The files the chunk engine's state in the folder names, as layer names.
NR_LAUNCHER_EXPORT QStringList ChunkStateFiles(const RootedFolder& root);
// The chunk engine's job in the folder names a switch under way (a kill cut
// it off; the engine's next task ends it): the folder may hold two builds.
NR_LAUNCHER_EXPORT bool ChunkSwitchUnderWay(const RootedFolder& root);
// The chunk game's own files in the folder: those the engine's list of the
// installed builds names with the MD5 the file has (without that list, of an
// older engine's install, the state's records), as layer names. A name a
// record gives whose file has other bytes is not the game's.
NR_LAUNCHER_EXPORT QStringList ChunkGameFiles(const RootedFolder& root);
// The chunk engine's records in the folder name an installed game: its list
// of the installed builds, or its state, names a file (the files are not
// read).
NR_LAUNCHER_EXPORT bool ChunkGameRecorded(const RootedFolder& root);
// The files the chunk engine's job has under way in "staging" (the names it
// gives them there, of its own form for their paths), and its documents in
// "chunk".
NR_LAUNCHER_EXPORT QStringList ChunkEngineFiles(const RootedFolder& root);
// The chunks the engine keeps in "chunk/blobs" ("<md5>" or "<md5>.tmp",
// files only), as names below the folder.
NR_LAUNCHER_EXPORT QStringList ChunkBlobFiles(const RootedFolder& root);

}  // namespace Nerith::Launcher::GameFiles
