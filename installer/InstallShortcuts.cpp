/*
 * Makes and removes the installer's shortcuts and leaves files that are not its own in place. The
 * constructor loads the previous installation's list; MakeLink and MakeShellLink both go through
 * Make, which clears a recorded link of other content, writes the new one and notes it in m_made.
 * SaveRecord merges both lists into the registry value the constructor read, so it belongs after
 * the last link is made.
 */
#include "InstallShortcuts.h"

#include "RegistrySettings.h"
#include "nrplatform/ShellLink.h"

#include <QDebug>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace {

std::string Native(const QString& path) { return path.toStdString(); }

}  // namespace

// Without the value m_previous stays empty, and only links of this run or with equal target and
// arguments count as ours.
InstallShortcuts::InstallShortcuts(const QString& uninstallKey) : m_key(uninstallKey) {
  const RegistrySettings entry(m_key);
  if (!entry.contains(ShortcutRecord::ValueName())) return;
  bool ok = false;
  m_previous = ShortcutRecord::Parse(entry.value(ShortcutRecord::ValueName()).toString(), &ok);
  if (!ok) qWarning() << "the record of the shortcuts made before is damaged: none of them is replaced";
}

bool InstallShortcuts::MakeLink(const QString& target, const QString& linkPath) {
  nr::platform::ShellLink link;
  link.target = Native(target);
  link.workingDirectory = Native(QFileInfo(target).absolutePath());
  return Make(linkPath, link);
}

bool InstallShortcuts::MakeShellLink(const QString& target, const QString& linkPath, const QString& iconPath,
                                     const QString& description, const QString& arguments) {
  nr::platform::ShellLink link;
  link.target = Native(target);
  link.arguments = Native(arguments);
  link.description = Native(description);
  link.iconPath = Native(iconPath);
  link.iconIndex = 0;
  return Make(linkPath, link);
}

// The outcome of a removal is not looked at: the write or removal that follows in the caller
// reports its own error. Entries equal to the wanted link are left for that step.
void InstallShortcuts::GiveWay(const QString& path, const QString& target, const QString& arguments) {
  for (const QList<Shortcut>* list : {&m_made, &m_previous})
    for (const Shortcut& s : *list) {
      if (s.path != path || (s.target == target && s.arguments == arguments)) continue;
      int error = 0;
      nr::platform::removeOwnShellLink(Native(path), Native(s.target), Native(s.arguments), error);
    }
}

bool InstallShortcuts::Make(const QString& path, const nr::platform::ShellLink& link) {
  const QString target = QString::fromStdString(link.target), arguments = QString::fromStdString(link.arguments);
  GiveWay(path, target, arguments);
  int error = 0;
  if (!nr::platform::writeOwnShellLink(Native(path), link, error)) {
    if (error == EEXIST)
      qWarning() << "shortcut not made: a file of its name is there and is no shortcut of ours, kept:" << path;
    else
      qWarning() << "shortcut not made:" << path << std::strerror(error);
    return false;
  }
  // Backwards, so that removing an entry does not shift those still to be visited. The path then
  // has just the one entry appended below.
  for (int i = m_made.size() - 1; i >= 0; --i)
    if (m_made[i].path == path) m_made.removeAt(i);
  m_made.append({path, target, arguments});
  return true;
}

void InstallShortcuts::RemoveOwn(const QString& path, const QString& target, const QString& arguments) {
  GiveWay(path, target, arguments);
  int error = 0;
  const auto removal = nr::platform::removeOwnShellLink(Native(path), Native(target), Native(arguments), error);
  if (removal == nr::platform::OwnLinkRemoval::Kept) qDebug() << "kept, no shortcut of ours:" << path;
  if (removal == nr::platform::OwnLinkRemoval::Failed) qWarning() << "shortcut not removed:" << path << std::strerror(error);
}

// With P1 and P2 made now and P1 and P3 recorded before, the record becomes P1 and P2 as made now,
// plus P3 if that link still has its recorded target and arguments.
void InstallShortcuts::SaveRecord() const {
  QList<Shortcut> record = m_made;
  for (const Shortcut& s : m_previous) {
    bool remade = false;
    for (const Shortcut& m : m_made) remade = remade || m.path == s.path;
    if (!remade && !record.contains(s) && nr::platform::isShellLinkTo(Native(s.path), Native(s.target), Native(s.arguments)))
      record.append(s);
  }
  RegistrySettings entry(m_key);
  entry.setValue(ShortcutRecord::ValueName(), ShortcutRecord::Text(record));
}
