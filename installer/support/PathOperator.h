#pragma once
// Install folder paths typed or chosen by the player.
#include <QString>

class PathOperator {
 public:
  // The path with "/" separators and no trailing "/", with the folder name
  // appended unless the last component already is it (letter case ignored).
  static QString JoinInstallFolder(QString path, const QString& folder);
  // No part of the path may be a device, a short name or end in a dot or
  // blank (nrplatform/PathRules.h: each opens another folder on Windows),
  // also of a path that exists. An existing path is then valid. Otherwise it needs a drive (the mount of its
  // nearest existing folder: an absolute path), and the part after the drive
  // holds none of U+FF1F (full-width question mark), "*", ">", "<", "|", ":"
  // and the double quote.
  static bool IsValidPath(QString path);
  // Whether a configured or typed name may serve as one file or folder
  // name: not empty, not "." or "..", no "/" or "\", no NUL or other
  // control character, at most kMaxNameLength characters and as many
  // UTF-8 bytes, and nothing the rule of names refuses (a device, a ":", a
  // trailing dot or blank, a short name).
  static bool IsPlainName(const QString& name);
  static constexpr int kMaxNameLength = 255;
};
