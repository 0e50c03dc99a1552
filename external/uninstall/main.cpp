// uninstall.exe: removes the installation in its own folder — the uninstall
// entry and the launcher key that name the folder, the autorun value, the
// URL protocol, the shortcuts and the driver profile that point at a
// program the installation put there — and then the self-updater's own
// working folders, the entries the record of installed files names (what
// the installer and every update put there), and the folders left empty.
// Files a user or a game added stay, whatever their folders are named;
// nothing that points elsewhere is touched.
#include "InstallFiles.h"
#include "nrplatform/DriverSettings.h"
#include "nrplatform/KnownFolders.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Registry.h"
#include "nrplatform/ShellLink.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace reg = nr::platform::registry;
namespace nv = nr::platform;
namespace fs = std::filesystem;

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

void removeUninstallEntries() {
  for (const std::string& name : subKeys(reg::Hive::LocalMachine, kUninstallRoot)) {
    const std::string key = kUninstallRoot + "\\" + name;
    if (!isFolder(text(reg::Hive::LocalMachine, key, "InstallPath")) &&
        !ours(unquote(text(reg::Hive::LocalMachine, key, "UninstallString"))))
      continue;
    if (reg::deleteTree(reg::Hive::LocalMachine, key) == reg::kOk) say("removed uninstall entry " + name);
  }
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

// Shell links to the folder, in `dir` and (depth 1) its sub-folders; a
// sub-folder emptied by the removal goes too. The number removed.
int removeLinks(const QString& dir, bool subFolders) {
  int removed = 0;
  if (dir.isEmpty()) return removed;
  const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
  for (const QFileInfo& e : entries) {
    if (e.isDir() && !e.isSymLink()) {
      if (!subFolders) continue;
      const int n = removeLinks(e.absoluteFilePath(), false);
      removed += n;
      if (n > 0 && QDir(e.absoluteFilePath()).isEmpty()) QDir(dir).rmdir(e.fileName());
      continue;
    }
    if (!e.fileName().endsWith(QLatin1String(".lnk"))) continue;
    nv::ShellLink link;
    if (!nv::readShellLink(e.absoluteFilePath().toStdString(), link) || !ours(link.target)) continue;
    if (QFile::remove(e.absoluteFilePath())) {
      say("removed shortcut " + e.absoluteFilePath().toStdString());
      ++removed;
    }
  }
  return removed;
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
// package and where it keeps what an update replaced. An update cut off
// leaves them; what they hold is the updater's. A link of that name goes
// as a link.
void removeUpdaterFolders() {
  for (const char* name : {".update-staging", ".update-rollback"}) {
    const fs::path path = fs::path(folder) / name;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st) ? fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec
                             : fs::remove(path, ec))
      say(std::string("removed the updater's folder ") + name);
  }
}

// The listed entries and the real folders on their way (a folder goes only
// once it is empty; a link on the way is the user's and stays).
QStringList withFolders(const QString& root, const QStringList& entries) {
  QStringList out = entries;
  for (const QString& entry : entries)
    for (int cut = entry.lastIndexOf(QLatin1Char('/')); cut > 0; cut = entry.lastIndexOf(QLatin1Char('/'), cut - 1)) {
      const QFileInfo info(root + QLatin1Char('/') + entry.left(cut));
      if (info.isDir() && !info.isSymLink()) out << entry.left(cut);
    }
  out.removeDuplicates();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  folder = QDir::cleanPath(QFileInfo(QString::fromStdString(nv::executableDir())).canonicalFilePath()).toStdString();
  if (!removableFolder(folder)) {
    std::cerr << "uninstall: refusing to remove " << folder << "\n";
    return 1;
  }
  bool haveList = false;
  listed = InstallFiles::ReadList(QString::fromStdString(folder), &haveList);
  if (!haveList) std::cerr << "uninstall: no list of installed files in " << folder << ", no file is removed\n";
  removeUninstallEntries();
  removeLauncherKeys("SOFTWARE", 0);
  removeRunValues();
  removeUrlProtocols();
  removeLinks(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), false);
  removeLinks(QString::fromStdString(nv::knownFolder(nv::KnownFolder::CommonDesktop)), false);
  removeLinks(QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation), true);
  removeDriverProfiles();
  const QString root = QString::fromStdString(folder);
  removeUpdaterFolders();
  InstallFiles::RemoveEntries(root, withFolders(root, listed));
  // A "games" folder goes only while empty, so does the folder itself.
  QDir(root).rmdir(QStringLiteral("games"));
  if (QDir().rmdir(root) || !QFileInfo::exists(root)) {
    say("removed " + folder);
    return 0;
  }
  QStringList stayed;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    const bool isDir = it.fileInfo().isDir() && !it.fileInfo().isSymLink();
    if (isDir && !QDir(it.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
      continue;
    stayed << QDir(root).relativeFilePath(it.filePath()) + (isDir ? QStringLiteral("/") : QString());
  }
  stayed.sort();
  say("kept " + folder + " with what the installation did not put there: " + stayed.join(QStringLiteral(", ")).toStdString());
  return 0;
}
