#pragma once
// The installer's shortcuts and their record. A shortcut is written where
// no file of its name is, or over a shortcut of ours there: one with the
// same target and arguments (a reinstall, a repair), one this run made, or
// one the previous installation recorded and the user left as it was. A
// user's file of that name stays: the failure is logged and the
// installation goes on without that shortcut.
#include "ShortcutRecord.h"

#include <QList>
#include <QString>

namespace nr::platform {
struct ShellLink;
}

class InstallShortcuts {
 public:
  using Shortcut = ShortcutRecord::Shortcut;

  // `uninstallKey`: the registry path of the uninstall entry whose
  // "Shortcuts" value records what the previous installation made.
  explicit InstallShortcuts(const QString& uninstallKey);

  // A link without arguments, the target's folder its working folder.
  bool MakeLink(const QString& target, const QString& linkPath);
  // A link with arguments and an icon, no working folder.
  bool MakeShellLink(const QString& target, const QString& linkPath, const QString& iconPath,
                     const QString& description, const QString& arguments);
  // Removes `path` only while it is ours: the previous installation's
  // shortcut there as it was made, or a shortcut to `target` with
  // `arguments`.
  void RemoveOwn(const QString& path, const QString& target, const QString& arguments);

  // Writes the record: what this run made, and what the previous
  // installation made that is still there as made (the uninstall removes
  // those too).
  void SaveRecord() const;

  const QList<Shortcut>& Made() const { return m_made; }

 private:
  bool Make(const QString& path, const nr::platform::ShellLink& link);
  // Removes the shortcuts recorded at `path` (previous or made) that differ
  // from `target` and `arguments`, while they are as made.
  void GiveWay(const QString& path, const QString& target, const QString& arguments);

  QString m_key;
  QList<Shortcut> m_previous;
  QList<Shortcut> m_made;
};
