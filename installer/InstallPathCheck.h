#pragma once
// The check of an install folder, shared by the install page and the custom
// install dialog: the folder's form, the free space of its drive and of the
// temporary folder's drive, and no folder inside an earlier-generation
// launcher's install folder.
#include <QString>

class InstallPathCheck {
 public:
  enum Failure { None, InvalidPath, Unmeasurable, FolderSpace, TempSpace, InstalledPath };

  struct Result {
    Failure failure = None;
    QString target;        // the path with the install sub-folder joined
    qint64 freeSpace = -1; // available bytes of the target's drive, once measured
    bool passed() const { return failure == None; }
  };

  static constexpr qint64 kReserve = 10485760;  // 10 MiB beyond the need space

  // `path` as typed or passed in; `appendPath` the configured sub-folder,
  // which must be one plain folder name (else InvalidPath).
  // `withTempStep` false leaves out the temporary folder (benchmarks).
  static Result Run(const QString& path, const QString& appendPath, qint64 needSpace, bool withTempStep = true);
  // The data center's fail code of a failure (0 for None).
  static int FailCode(Failure failure);
  // 2 when the folder and the temporary folder share a drive, else 1.
  static int TempMultiple(const QString& path, const QString& tempPath);
  // The first uninstall entry marked "V2" whose install folder holds `path`
  // (the folder itself or one below it), compared by identity as Windows
  // opens folders (nrplatform/PathRules.h: case folded, trailing dots and
  // blanks dropped); empty when none does.
  static QString EarlierGenerationFolder(const QString& path);
};
