#pragma once
// The names of a game's files as the rooted folder layer takes them
// (nrplatform/RootedFolder.h), and the door to a game's folder: names taken
// from lists, records and servers are judged by the one rule of names
// before any file work, and a folder is opened without following a link at
// its last part. Links in a game's folder are the user's.
#include <QString>

#include <string>

#include "LauncherExport.h"
#include "nrplatform/PathRules.h"
#include "nrplatform/RootedFolder.h"

namespace Nerith::Launcher::GameFiles {

using nr::platform::RootedFolder;

// A name from a list, a record or a server as the layer takes it, by the
// one rule of names (nrplatform/PathRules.h relativeName): "\" read as "/",
// empty and "." parts dropped, then every part judged. "" when it names
// nothing plain below a folder: empty, ".", absolute, with a drive, a ".."
// part, a part Windows reads as another file (a device, a stream, a
// trailing dot or blank, a short name, a refused character), or ending in
// a separator or "." (that names a folder only); `fault` tells why.
NR_LAUNCHER_EXPORT QString LayerName(const QString& text);
NR_LAUNCHER_EXPORT QString LayerName(const QString& text, nr::platform::NameFault* fault);
// The identity of a name or path (nrplatform/PathRules.h nameKey): equal for
// two names Windows opens as one file.
NR_LAUNCHER_EXPORT QString NameKey(const QString& path);
// The name's bytes for the layer, and back.
NR_LAUNCHER_EXPORT std::string Encoded(const QString& name);
NR_LAUNCHER_EXPORT QString Decoded(const std::string& name);

// The folder at the path (its last part not a link).
NR_LAUNCHER_EXPORT RootedFolder Open(const QString& folder, int* error = nullptr);

}  // namespace Nerith::Launcher::GameFiles
