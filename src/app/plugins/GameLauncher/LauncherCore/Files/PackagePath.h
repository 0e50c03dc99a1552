#pragma once
// Paths named by a package (its file lists, its set-up command) and the
// bounded reading of its lists.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>

#include "LauncherExport.h"
#include "nrplatform/PathRules.h"

namespace nr::platform {
class RootedFolder;
}

namespace PackagePath {

// root + "/" + relative with every "\" as "/"; "" when the relative path is
// empty, absolute, holds a drive or a ".." part (it would leave the root),
// and "" for an empty root.
NR_LAUNCHER_EXPORT QString Join(const QString& root, const QString& relative);

// The name below `root` of a full path that Join made (or that begins with
// the root and "/"), in the rooted folders' form ("data/a.pak"); "" when it
// is not below the root or not a plain name there.
NR_LAUNCHER_EXPORT std::string NameBelow(const QString& root, const QString& path);
// A relative name of a list in the rooted folders' form, by the one rule
// of names (nrplatform/PathRules.h relativeName: "\" as "/", "." parts
// dropped, every part judged); "" when it is not a plain name below a
// folder.
NR_LAUNCHER_EXPORT std::string LayerName(const QString& relative);

// The names of one package list (pkg_manifest, deletefiles.txt,
// patchfiles.txt, a plug-in's file list), judged by the one rule of names
// and by their identity: a name Windows reads as another file (a device, a
// stream, a trailing dot or blank, a short name, a refused character) or a
// second name of one file written another way ("readme.txt" and
// "README.TXT") refuses the whole list, before any of it is used
// (JobCode::kListName). A name that leaves the folder (absolute, a drive, a
// ".." part) is not this class's: the list's reader passes it over.
class NR_LAUNCHER_EXPORT ListNames {
 public:
  // False, and the reason in `why`, when the list is to be refused.
  bool Add(const QString& relative, QString* why);

 private:
  nr::platform::NameKeys keys;
};

// The longest line of a package list (pkg_manifest, deletefiles.txt,
// patchfiles.txt): the longest path the platform allows (PATH_MAX) with
// every byte written as a JSON escape, and room for the other fields.
constexpr qint64 kLongestPath = 4096;
constexpr qint64 kLongestListLine = 6 * kLongestPath + 1024;
// A list with a longer line is refused with JobCode::kListLine.

// A list file below a rooted folder (opened without following a link),
// read line by line: UTF-8, a byte order mark at the start dropped, every
// "\r" dropped, lines split at "\n". A line longer than kLongestListLine
// ends the reading; no more than that is held.
class NR_LAUNCHER_EXPORT ListReader {
 public:
  enum Result { kLine, kEnd, kTooLong, kReadError };

  ListReader(const nr::platform::RootedFolder& folder, const QString& name);
  ~ListReader();
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  // 0 when the list is open; else the error (ENOENT: there is none).
  int OpenError() const { return openError; }
  Result Next(QString* line);
  // Every line up to the end; kEnd, kTooLong or kReadError.
  Result ReadAll(QStringList* lines);
  // The number of the line last read or refused, from 1.
  qint64 LineNumber() const { return lineNumber; }

 private:
  bool Fill();

  int fd = -1;
  int openError = 0;
  bool atStart = true;
  bool atEnd = false;
  bool failed = false;
  QByteArray buffer;
  int at = 0;
  qint64 lineNumber = 0;
};

// The whole list's bytes, refused (kTooLong) when a line is longer than
// kLongestListLine, or when the file is larger than `maxBytes` (kReadError
// with EFBIG in `*error`); kEnd when read.
NR_LAUNCHER_EXPORT ListReader::Result ReadListBytes(const nr::platform::RootedFolder& folder, const QString& name,
                                                    qint64 maxBytes, QByteArray* bytes, int* error);

// The text of a line-bound error for a log or an error message.
NR_LAUNCHER_EXPORT QString LongLineText(const QString& list, qint64 line);

}  // namespace PackagePath
