#pragma once
// The list of the version of a game's package files that the launcher
// records, fetched again when the root's own records of the game's files
// are lost (its pkg_manifest and the platform's record of the files): a
// file in place whose bytes that list gives is the game's, so an update or
// a repair is not refused at the game's own files. The addresses are read
// from the game's data on the main thread; the fetch runs on the caller's
// thread (the commit's pool thread), with its own event loop.
#include <QList>
#include <QString>

#include <map>
#include <string>
#include <vector>

#include "LauncherExport.h"
#include "Model/DownloadFileModel.h"

namespace InstalledList {

// Where the lists of `packages` (game and voice packages) of the recorded
// version can be fetched: the resource list of that version's package set
// (the set of the patch from it) and the list's name; none without a
// recorded version or a resource list for it, nor when the version offered
// is the one recorded (its staged lists tell the same).
NR_LAUNCHER_EXPORT std::vector<std::string> Urls(const QString& gameSlug, const QList<DownloadFileModel>& packages);

// The files those lists give, with the MD5 each gives (lower case), as
// layer names; a list that cannot be fetched gives none.
NR_LAUNCHER_EXPORT std::map<std::string, std::string> Fetch(const std::vector<std::string>& urls);

}  // namespace InstalledList
