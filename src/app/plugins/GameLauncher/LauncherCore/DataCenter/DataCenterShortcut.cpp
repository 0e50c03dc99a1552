// The game's desktop shortcut: written, postponed and removed.
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Base/AppConfigManager.h"
#include "Base/FilesystemManager.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/WinUtils.h"
#include "DataCenter/DataCenter.h"
#include "JsonReader.h"
#include "nrplatform/PathRules.h"
#include "nrplatform/ShellLink.h"

namespace {

using Nerith::Common::Log::Outside;

// Keeps a game's desktop link in step with m_record. A name is first turned into a path by
// DesktopLinkPath, and an empty path means refusal. Creation writes the link and records its name
// in madeShortcuts once the icon file exists; until then it only sets isDelayToCreateShortcut, and
// CreateShortcutIfneeded tries again later with the stored name. Deletion goes through the current
// name and the recorded ones, and keeps listed those that could not be removed.
QString DesktopFolder() { return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); }

// isFile() follows links, so a link to a file would pass without the second test.
bool IsRegularFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && !info.isSymLink();
}

}  // namespace

// The name "My Game" gives "<desktop>/My Game.lnk". Creation and removal both build the path here,
// so a name accepted by one is accepted by the other.
QString DataCenter::DesktopLinkPath(const QString& name) {
  // Shown on the desktop: nothing in it may change how it reads.
  if (!ModelJson::IsOnePlainName(name) || nr::platform::holdsFormatCharacter(name.toUtf8().toStdString()))
    return QString();
  return DesktopFolder() + QLatin1Char('/') + name + QStringLiteral(".lnk");
}

void DataCenter::CreateDesktopShortcut(const std::string& name) {
  const std::string target = Nerith::Base::FilesystemManager::appLauncherExeFilePath().u8string();
  const std::string arguments = "--game=" + m_gameSlug.toStdString();
  const std::string workDir = Nerith::Base::FilesystemManager::appRootFolderPath().u8string();
  const std::string gameExe = m_record.persistentInstallPath + "/" + m_record.gameInstallStatus.gameExeName;
  if (name.empty()) {
    NR_LOG_ERROR << "shortcut name is empty";
    return;
  }
  const QString linkPath = DesktopLinkPath(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  if (linkPath.isEmpty()) {
    NR_LOG_WARN << FormatGameTag(m_gameSlug) << " shortcut name refused, not one plain name shown as it reads: "
                << Outside(name);
    return;
  }
  // Stored before the icon is looked for, because a postponed creation has nothing but this field
  // to find the name again.
  m_record.gameShortcutName = name;
  const std::string link = linkPath.toStdString();
  // A standalone launcher shows its own icon; otherwise the icon comes from the game's exe, which
  // makes the shortcut wait until that file is in place.
  const std::string icon = Nerith::Base::AppConfigManager::model().App.Standalone ? target : gameExe;
  NR_LOG_INFO << "target file:" << target << ", linkFilePath:" << Outside(link) << ", currentDir:" << workDir
              << ", gameExepath:" << Outside(gameExe) << ", shortcutname:" << Outside(name) << ".lnk"
              << ", iconExePath: " << Outside(icon);
  if (IsRegularFile(QString::fromStdString(icon))) {
    // The wait ends as soon as the icon exists, even if the write below fails, so
    // CreateShortcutIfneeded does not try again by itself.
    m_record.isDelayToCreateShortcut = false;
    // A file of that name that is no shortcut of the launcher for the game
    // (the user's own) is left as it is.
    if (!Nerith::Common::WinUtils::CreateShortcut(target, arguments, link, "", 1, workDir, icon, 0)) {
      NR_LOG_WARN << FormatGameTag(m_gameSlug) << " desktop shortcut '" << Outside(link) << "' not written";
      return;
    }
    // What an uninstall may remove: recorded at once, so that no later
    // start loses it.
    std::vector<std::string>& made = m_record.madeShortcuts;
    // Each name is listed once and the list stops at kMaxMadeShortcuts; the record is saved only
    // when the list has grown.
    if (std::find(made.begin(), made.end(), name) == made.end() &&
        made.size() < Nerith::Launcher::GameInstallRecord::kMaxMadeShortcuts) {
      made.push_back(name);
      SaveLocalData();
    }
  } else if (!m_record.isDelayToCreateShortcut) {
    m_record.isDelayToCreateShortcut = true;
    NR_LOG_INFO << "delay to createdesktopshort";
  }
}

void DataCenter::CreateShortcutIfneeded() {
  NR_LOG_INFO << "delay to create:" << (m_record.isDelayToCreateShortcut ? "true" : "false")
              << ", shortcutname:" << Outside(m_record.gameShortcutName);
  if (m_record.isDelayToCreateShortcut && !m_record.gameShortcutName.empty()) {
    // Passes the very field that CreateDesktopShortcut assigns from its argument, so there the
    // string is assigned to itself. Clearing the field in that method before its last use of name
    // would empty name too.
    CreateDesktopShortcut(m_record.gameShortcutName);
  }
}

// Removes one link and reports the outcome without touching the record; DeleteDesktopShortcut
// decides what to forget. A refused name counts as Kept, since no file was touched.
DataCenter::ShortcutRemoval DataCenter::RemoveOwnShortcut(const std::string& name) const {
  const std::string tag = FormatGameTag(m_gameSlug);
  const QString linkPath = DesktopLinkPath(QString::fromUtf8(name.data(), static_cast<int>(name.size())));
  if (linkPath.isEmpty()) {
    NR_LOG_WARN << tag << " shortcut name refused, not one plain name: " << Outside(name);
    return ShortcutRemoval::Kept;
  }
  const std::string link = linkPath.toStdString();
  NR_LOG_INFO << tag << " shortcutname:" << Outside(name) << ".lnk";
  // Only a shortcut of the launcher that starts this game.
  int code = 0;
  switch (nr::platform::removeOwnShellLink(link, Nerith::Base::FilesystemManager::appLauncherExeFilePath().u8string(),
                                           "--game=" + m_gameSlug.toStdString(), code)) {
    case nr::platform::OwnLinkRemoval::Removed:
      NR_LOG_INFO << tag << " delete desktop shortcut '" << Outside(link) << "' success";
      return ShortcutRemoval::Removed;
    case nr::platform::OwnLinkRemoval::Kept:
      NR_LOG_WARN << tag << " '" << Outside(link) << "' is no shortcut of the launcher for the game, kept";
      return ShortcutRemoval::Kept;
    // Both cases go on to the error code, which alone decides the result: ENOENT returns Gone, any
    // other value Failed.
    case nr::platform::OwnLinkRemoval::Gone:
    case nr::platform::OwnLinkRemoval::Failed:
      break;
  }
  // Code 0 carries no reason, and strerror(0) would read like a success in the log.
  const std::string text = code != 0 ? std::string(std::strerror(code)) : std::string(" unknown error");
  NR_LOG_ERROR << tag << " delete desktop shortcut '" << Outside(link) << "' failed: " << text;
  return code == ENOENT ? ShortcutRemoval::Gone : ShortcutRemoval::Failed;
}

void DataCenter::DeleteDesktopShortcut() {
  const std::string tag = FormatGameTag(m_gameSlug);
  // A copy, because the field may be cleared below while the loop and the final comparison still
  // need the old name.
  const std::string named = m_record.gameShortcutName;
  ShortcutRemoval first = ShortcutRemoval::Kept;
  if (named.empty()) {
    NR_LOG_INFO << tag << " shortcut name empty";
  } else {
    first = RemoveOwnShortcut(named);
    if (first == ShortcutRemoval::Removed) m_record.gameShortcutName.clear();
  }
  // Then every other shortcut the launcher wrote for the game; a name stays
  // listed only while its removal failed (not when it is gone or the user's).
  std::vector<std::string> kept;
  for (const std::string& name : m_record.madeShortcuts) {
    // The current name is usually listed as well, and its first result is reused; a second attempt
    // would find the file already removed. With current name "A" and list {A, B}, A removed and B
    // failed, the list becomes {B}.
    const ShortcutRemoval removal = name == named ? first : RemoveOwnShortcut(name);
    if (removal == ShortcutRemoval::Failed) kept.push_back(name);
  }
  // Saves only on a change. If the sole listed name failed to go, list and name are as before and
  // nothing is written.
  if (kept == m_record.madeShortcuts && m_record.gameShortcutName == named) return;
  m_record.madeShortcuts = std::move(kept);
  SaveLocalData();
}
