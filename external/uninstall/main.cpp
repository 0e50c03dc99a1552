// uninstall.exe: removes the installation in its own folder — the uninstall
// entry and the launcher key that name the folder, the autorun value, the
// URL protocol and the driver profile that point at a program the
// installation put there, the shortcuts its entry records while they are as
// made — and then the self-updater's own
// working folders, the entries the record of installed files names (what
// the installer and every update put there), and the folders left empty.
// Files a user or a game added stay, whatever their folders are named;
// nothing that points elsewhere is touched.
#include "InstallFiles.h"
#include "SetupFolder.h"
#include "ShortcutRecord.h"
#include "nrplatform/DriverSettings.h"
#include "nrplatform/KnownFolders.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Registry.h"
#include "nrplatform/RootedFolder.h"
#include "nrplatform/ShellLink.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace reg = nr::platform::registry;
namespace nv = nr::platform;

namespace {

const std::string kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kClasses = "SOFTWARE\\Classes";

std::string folder;  // the install folder, canonical, no trailing "/"
QStringList listed;  // the entries the installer listed in the folder
std::vector<std::string> companies;  // <company> of removed HKCU\SOFTWARE\<company>\... keys

void say(const std::string& what) { std::cout << what << "\n"; }

std::string text(reg::Hive hive, const std::string& key, const std::string& name) {
  reg::Value v;
  if (reg::queryValue(hive, key, name, v) != reg::kOk) return std::string();
  std::string out;
  reg::stringFromData(v.data, out);
  return out;
}

std::vector<std::string> subKeys(reg::Hive hive, const std::string& key) {
  std::vector<std::string> out;
  reg::subKeys(hive, key, out);
  return out;
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"') {
    const size_t end = s.find('"', 1);
    return s.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return s;
}

std::string cleanPath(const std::string& path) {
  QString p = QDir::cleanPath(QString::fromStdString(path));
  const QString canonical = QFileInfo(p).canonicalFilePath();  // "" when it does not exist
  if (!canonical.isEmpty()) p = canonical;
  return p.toStdString();
}

// Whether a path names the install folder itself.
bool isFolder(const std::string& path) { return !path.empty() && cleanPath(path) == folder; }

// Whether a path lies in the install folder (or is it).
bool inFolder(const std::string& path) {
  if (path.empty()) return false;
  const std::string clean = cleanPath(path);
  return clean == folder || clean.rfind(folder + "/", 0) == 0;
}

// Whether a path names one of the entries the installer listed.
bool ours(const std::string& path) {
  if (!inFolder(path)) return false;
  const std::string clean = cleanPath(path);
  return clean != folder && listed.contains(QString::fromStdString(clean.substr(folder.size() + 1)));
}

// The uninstall entries of the installation: those whose "InstallPath" is
// the folder or whose "UninstallString" is a program the installer put there.
std::vector<std::string> ownUninstallEntries() {
  std::vector<std::string> out;
  for (const std::string& name : subKeys(reg::Hive::LocalMachine, kUninstallRoot)) {
    const std::string key = kUninstallRoot + "\\" + name;
    if (isFolder(text(reg::Hive::LocalMachine, key, "InstallPath")) ||
        ours(unquote(text(reg::Hive::LocalMachine, key, "UninstallString"))))
      out.push_back(name);
  }
  return out;
}

void removeUninstallEntries(const std::vector<std::string>& entries) {
  for (const std::string& name : entries)
    if (reg::deleteTree(reg::Hive::LocalMachine, kUninstallRoot + "\\" + name) == reg::kOk)
      say("removed uninstall entry " + name);
}

// Keys below HKCU\SOFTWARE (not Classes, not Microsoft) whose "InstallPath"
// is the folder, then their parents left empty.
bool removeLauncherKeys(const std::string& key, int depth) {
  if (depth > 8) return false;
  bool removed = false;
  for (const std::string& name : subKeys(reg::Hive::CurrentUser, key)) {
    const QString lower = QString::fromStdString(name).toLower();
    if (depth == 0 && (lower == QLatin1String("classes") || lower == QLatin1String("microsoft"))) continue;
    const std::string sub = key + "\\" + name;
    if (isFolder(text(reg::Hive::CurrentUser, sub, "InstallPath"))) {
      if (reg::deleteTree(reg::Hive::CurrentUser, sub) == reg::kOk) {
        say("removed launcher key " + sub);
        const std::string rest = sub.substr(std::string("SOFTWARE\\").size());
        companies.push_back(rest.substr(0, rest.find('\\')));
        removed = true;
      }
      continue;
    }
    if (!removeLauncherKeys(sub, depth + 1)) continue;
    removed = true;
    // A parent emptied by the removal goes too.
    std::vector<reg::Value> values;
    if (subKeys(reg::Hive::CurrentUser, sub).empty() && reg::values(reg::Hive::CurrentUser, sub, values) == reg::kOk &&
        values.empty())
      reg::deleteKey(reg::Hive::CurrentUser, sub);
  }
  return removed;
}

void removeRunValues() {
  std::vector<reg::Value> values;
  if (reg::values(reg::Hive::CurrentUser, kRunKey, values) != reg::kOk) return;
  for (const reg::Value& v : values) {
    std::string data;
    reg::stringFromData(v.data, data);
    if (ours(unquote(data)) && reg::deleteValue(reg::Hive::CurrentUser, kRunKey, v.name) == reg::kOk)
      say("removed autorun value " + v.name);
  }
}

void removeUrlProtocols() {
  for (const std::string& name : subKeys(reg::Hive::CurrentUser, kClasses)) {
    const std::string key = kClasses + "\\" + name;
    if (!ours(unquote(text(reg::Hive::CurrentUser, key + "\\shell\\open\\command", "")))) continue;
    if (reg::deleteTree(reg::Hive::CurrentUser, key) == reg::kOk) say("removed URL protocol " + name);
  }
}

// The shortcuts the installation recorded in its uninstall entries; `known`
// false when no entry holds a whole record (an installation that kept none).
QList<ShortcutRecord::Shortcut> recordedShortcuts(const std::vector<std::string>& entries, bool& known) {
  known = false;
  QList<ShortcutRecord::Shortcut> out;
  for (const std::string& name : entries) {
    const std::string key = kUninstallRoot + "\\" + name;
    reg::Value v;
    if (reg::queryValue(reg::Hive::LocalMachine, key, ShortcutRecord::ValueName().toStdString(), v) != reg::kOk) continue;
    std::string value;
    bool ok = false;
    const QList<ShortcutRecord::Shortcut> record =
        v.type == reg::kSz && reg::stringFromData(v.data, value) ? ShortcutRecord::Parse(QString::fromStdString(value), &ok)
                                                                 : QList<ShortcutRecord::Shortcut>();
    if (!ok) {
      std::cerr << "uninstall: the record of shortcuts in " << name << " is damaged: none of them is removed\n";
      continue;
    }
    known = true;
    for (const auto& s : record)
      if (!out.contains(s)) out << s;
  }
  return out;
}

// Whether `path` lies directly in `dir`, or (with `subFolder`) in a folder
// directly below it.
bool placedIn(const QString& path, const QString& dir, bool subFolder) {
  if (dir.isEmpty()) return false;
  const QString parent = QFileInfo(path).path();
  const QString base = QDir::cleanPath(dir);
  return parent == base || (subFolder && QFileInfo(parent).path() == base);
}

// Removes each recorded shortcut while it is as it was made: a link file
// at its place, to its program of the installation, with its arguments. One
// the user re-pointed or replaced, and anything recorded outside the
// desktops and the Start menu, stays. A Start-menu folder emptied by this
// goes too.
void removeShortcuts(const QList<ShortcutRecord::Shortcut>& shortcuts) {
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  const QString commonDesktop = QString::fromStdString(nv::knownFolder(nv::KnownFolder::CommonDesktop));
  const QString startMenu = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
  for (const ShortcutRecord::Shortcut& s : shortcuts) {
    const QString path = QDir::cleanPath(s.path);
    const std::string where = QFile::encodeName(path).toStdString();
    const bool inStartMenu = placedIn(path, startMenu, true);
    if (!(placedIn(path, desktop, false) || placedIn(path, commonDesktop, false) || inStartMenu) ||
        !ours(s.target.toStdString())) {
      say("kept shortcut " + where + ": not one the installation may have made");
      continue;
    }
    int error = 0;
    switch (nv::removeOwnShellLink(where, s.target.toStdString(), s.arguments.toStdString(), error)) {
      case nv::OwnLinkRemoval::Removed:
        say("removed shortcut " + where);
        break;
      case nv::OwnLinkRemoval::Kept:
        say("kept shortcut " + where + ": it is no longer the launcher's");
        continue;
      case nv::OwnLinkRemoval::Gone:
        continue;
      case nv::OwnLinkRemoval::Failed:
        std::cerr << "uninstall: cannot remove " << where << ": " << std::strerror(error) << "\n";
        continue;
    }
    const QString parent = QFileInfo(path).path();
    if (inStartMenu && parent != QDir::cleanPath(startMenu)) {
      nv::RootedFolder menu = nv::RootedFolder::open(QFile::encodeName(QDir::cleanPath(startMenu)).toStdString());
      const std::string leaf = QFile::encodeName(QFileInfo(parent).fileName()).toStdString();
      std::vector<nv::FolderEntry> left;
      if (menu.isOpen() && menu.kind(leaf) == nv::EntryKind::Folder && menu.list(leaf, left) == 0 && left.empty())
        menu.removeEmptyFolder(leaf);
    }
  }
}

void removeDriverProfiles() {
  if (nv::NvAPI_Initialize() != nv::NVAPI_OK) return;
  std::vector<nv::drs::Profile> stored;
  if (nv::drs::readDatabase(stored) != nv::NVAPI_OK) return;
  nv::NvDRSSessionHandle session = nullptr;
  if (nv::NvAPI_DRS_CreateSession(&session) != nv::NVAPI_OK) return;
  bool changed = false;
  if (nv::NvAPI_DRS_LoadSettings(session) == nv::NVAPI_OK) {
    struct Name {
      nv::NvAPI_UnicodeString text;
    };
    auto name = std::make_unique<Name>();
    for (const auto& p : stored) {
      // The helper's profile: its program lies here, or it is the
      // company's helper profile left without one (the program belonged to
      // another profile when it was made).
      bool mine = false;
      for (const auto& a : p.applications) mine = mine || ours(a.launcher);
      for (const auto& c : companies) mine = mine || (p.applications.empty() && p.name == c + " QLTHelper");
      if (!mine || p.global) continue;
      const std::u16string u = QString::fromStdString(p.name).left(nv::NVAPI_UNICODE_STRING_MAX - 1).toStdU16String();
      std::fill(std::begin(name->text), std::end(name->text), u'\0');
      std::copy(u.begin(), u.end(), name->text);
      nv::NvDRSProfileHandle h = nullptr;
      if (nv::NvAPI_DRS_FindProfileByName(session, name->text, &h) == nv::NVAPI_OK &&
          nv::NvAPI_DRS_DeleteProfile(session, h) == nv::NVAPI_OK) {
        changed = true;
        say("removed driver profile " + p.name);
      }
    }
    if (changed) nv::NvAPI_DRS_SaveSettings(session);
  }
  nv::NvAPI_DRS_DestroySession(session);
}

// A folder we may remove whole: absolute, at least two levels deep, not the
// home folder or a system folder.
bool removableFolder(const std::string& f) {
  if (f.size() < 2 || f[0] != '/' || std::count(f.begin(), f.end(), '/') < 2) return false;
  const QString home = QDir::cleanPath(QDir::homePath());
  if (QString::fromStdString(f) == home || (home + "/").startsWith(QString::fromStdString(f) + "/")) return false;
  for (const char* sys : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc", "/boot", "/proc", "/sys", "/dev", "/var"})
    if (f == sys || f.rfind(std::string(sys) + "/", 0) == 0) return false;
  return true;
}

// The self-updater's own folders in the installation: where it unpacks a
// package, where it keeps what an update replaced, an elevated run's copy of
// the package, and that run's home, log and run-time folder. An update cut
// off leaves them (and an elevated run its home); what they hold is the
// updater's, but a link in them (or in their place) stays, neither followed
// nor removed.
void removeUpdaterFolders(nv::RootedFolder& install) {
  for (const char* name : {".update-staging", ".update-rollback", ".update-package", ".update-elevated"}) {
    if (install.kind(name) != nv::EntryKind::Folder) continue;
    std::vector<std::string> left;
    if (install.removeTree(name, &left) == 0) say(std::string("removed the updater's folder ") + name);
  }
}

// The listed entries and the real folders on their way (a folder goes only
// once it is empty; a link on the way is the user's and stays).
QStringList withFolders(const nv::RootedFolder& install, const QStringList& entries) {
  QStringList out = entries;
  for (const QString& entry : entries)
    for (int cut = entry.lastIndexOf(QLatin1Char('/')); cut > 0; cut = entry.lastIndexOf(QLatin1Char('/'), cut - 1))
      if (install.kind(entry.left(cut).toUtf8().toStdString()) == nv::EntryKind::Folder) out << entry.left(cut);
  out.removeDuplicates();
  return out;
}

// What stayed below `prefix` of the folder: files, links and empty folders
// ("name/"), not following a link.
void whatStayed(const nv::RootedFolder& install, const std::string& prefix, QStringList& stayed) {
  std::vector<nv::FolderEntry> entries;
  if ((prefix.empty() ? install.listRoot(entries) : install.list(prefix, entries)) != 0) return;
  for (const nv::FolderEntry& e : entries) {
    const std::string name = prefix.empty() ? e.name : prefix + "/" + e.name;
    std::vector<nv::FolderEntry> inside;
    if (e.kind == nv::EntryKind::Folder && install.list(name, inside) == 0 && !inside.empty()) {
      whatStayed(install, name, stayed);
      continue;
    }
    stayed << QString::fromUtf8(name.data(), int(name.size())) +
                  (e.kind == nv::EntryKind::Folder ? QStringLiteral("/") : QString());
  }
}

// Removes the install folder itself once it is empty, from its parent, and
// only while it is the folder that was worked on.
bool removeInstallFolder(const nv::RootedFolder& install) {
  const size_t cut = folder.rfind('/');
  nv::RootedFolder parent = nv::RootedFolder::open(cut == 0 ? std::string("/") : folder.substr(0, cut));
  const std::string leaf = folder.substr(cut + 1);
  nv::EntryInfo there;
  const nv::EntryInfo self = install.identity();
  if (!parent.isOpen() || parent.stat(leaf, there) != 0) return false;
  if (there.kind == nv::EntryKind::None) return true;
  return there.kind == nv::EntryKind::Folder && there.device == self.device && there.inode == self.inode &&
         parent.removeEmptyFolder(leaf) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  folder = QDir::cleanPath(QFileInfo(QString::fromStdString(nv::executableDir())).canonicalFilePath()).toStdString();
  if (!removableFolder(folder)) {
    std::cerr << "uninstall: refusing to remove " << folder << "\n";
    return 1;
  }
  // The installation is worked on through the folder held open: nothing
  // below it is reached through a link.
  int openError = 0;
  nv::RootedFolder install = nv::RootedFolder::open(folder, &openError);
  if (!install.isOpen()) {
    std::cerr << "uninstall: cannot open " << folder << ": " << nv::RootedFolder::errorText(openError) << "\n";
    return 1;
  }
  // What a cut left of an installer run is settled first: a switch under
  // way is completed or undone (the record of installed files with it), and
  // what killed runs staged goes. A ".nr-setup" of the user's stays.
  std::unique_ptr<SetupFolder::Hold> setup;
  if (install.kind(SetupFolder::kName) != nv::EntryKind::None) {
    int setupError = 0;
    setup = SetupFolder::Hold::take(install, false, &setupError);
    if (!setup && setupError != EEXIST && setupError != ELOOP) {
      std::cerr << "uninstall: the installer's folder in " << folder
                << " cannot be settled: " << nv::RootedFolder::errorText(setupError) << "\n";
      return 1;
    }
  }
  if (setup) {
    const SetupFolder::Settled settled = setup->settle();
    if (settled.error) {
      std::cerr << "uninstall: " << settled.describe() << " in " << folder << "; nothing is removed\n";
      return 1;
    }
    if (settled.outcome != nv::SwitchOutcome::None) say(settled.describe());
    for (const std::string& name : settled.swept) say("removed what a killed installer run left: " + name);
  }
  bool haveList = false;
  listed = InstallFiles::ReadList(install, &haveList);
  if (!haveList) std::cerr << "uninstall: no list of installed files in " << folder << ", no file is removed\n";
  const std::vector<std::string> entries = ownUninstallEntries();
  bool shortcutsKnown = false;
  const QList<ShortcutRecord::Shortcut> shortcuts = recordedShortcuts(entries, shortcutsKnown);
  removeUninstallEntries(entries);
  removeLauncherKeys("SOFTWARE", 0);
  removeRunValues();
  removeUrlProtocols();
  if (shortcutsKnown)
    removeShortcuts(shortcuts);
  else
    std::cerr << "uninstall: no record of the installation's shortcuts, none is removed\n";
  removeDriverProfiles();
  removeUpdaterFolders(install);
  InstallFiles::RemoveEntries(install, withFolders(install, listed));
  if (setup) setup->release(true);
  // A "games" folder goes only while empty, so does the folder itself.
  install.removeEmptyFolder("games");
  if (removeInstallFolder(install)) {
    say("removed " + folder);
    return 0;
  }
  QStringList stayed;
  whatStayed(install, std::string(), stayed);
  stayed.sort();
  say("kept " + folder + " with what the installation did not put there: " + stayed.join(QStringLiteral(", ")).toStdString());
  return 0;
}
