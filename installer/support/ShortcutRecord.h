#pragma once
// The record of the shortcuts an installation made: the uninstall entry's
// value "Shortcuts", a JSON array of {"path", "target", "arguments"}, written
// by the installer and read back by the next installation and by
// uninstall.exe, which remove a shortcut only while it is as made. Qt Core
// only.
#include <QList>
#include <QString>

namespace ShortcutRecord {

struct Shortcut {
  QString path;  // absolute, ends in ".lnk"
  QString target;
  QString arguments;
  bool operator==(const Shortcut& o) const {
    return path == o.path && target == o.target && arguments == o.arguments;
  }
};

// The value of the uninstall entry that holds the record.
inline QString ValueName() { return QStringLiteral("Shortcuts"); }
// At most so many shortcuts are recorded (and read).
constexpr int kMaxShortcuts = 64;

// The record's text: one line of JSON, every text escaped by the writer.
QString Text(const QList<Shortcut>& shortcuts);
// The shortcuts of a record's text. An entry that is not an object of three
// texts, or whose path is not absolute, holds a NUL or does not end in
// ".lnk", is left out; `ok` false when the text is no record at all
// (damaged, not an array, over 1 MiB).
QList<Shortcut> Parse(const QString& text, bool* ok = nullptr);

}  // namespace ShortcutRecord
