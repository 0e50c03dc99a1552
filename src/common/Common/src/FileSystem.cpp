/*
 * Tells where the program, its data folders and the system folder are. The getters that return
 * references keep their result in a function static and fill it only while it is empty, so a found
 * path stays for the rest of the process and a failed lookup is tried again. The program's folder
 * and file name are both derived from the executable's path.
 */
#include "Common/FileSystem.h"

#include <QDir>
#include <unistd.h>
#include <vector>

#include "nrplatform/KnownFolders.h"
#include "nrplatform/SystemFolder.h"

namespace fs = std::filesystem;

namespace Nerith::Common::FileSystem {
namespace {

fs::path readExecutablePath() {
  std::vector<char> buf(260);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fs::path();
    // readlink does not report a cut, so a full buffer may hold only part of the path and only a
    // shorter result is accepted. A path of 300 bytes fills the first 260, then fits into 520. The
    // count is passed on because readlink adds no closing NUL.
    if (size_t(n) < buf.size()) return fs::path(std::string(buf.data(), size_t(n)));
    buf.resize(buf.size() * 2);  // the path was cut: try again with more room
  }
}

// kept is the calling getter's own static, so the returned reference outlives the call.
const fs::path& known(fs::path& kept, nr::platform::KnownFolder folder) {
  if (kept.empty()) kept = nr::platform::knownFolder(folder);
  return kept;
}

}  // namespace

const fs::path& GetAppFullPath() {
  static fs::path kept;
  if (kept.empty()) kept = readExecutablePath();
  return kept;
}

const fs::path& GetAppDir() {
  static fs::path kept;
  if (kept.empty()) kept = GetAppFullPath().parent_path();
  return kept;
}

const std::string& GetAppFileName() {
  static std::string kept;
  if (kept.empty()) kept = GetAppFullPath().filename().string();
  return kept;
}

const fs::path& GetAppDataLocalDir() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::AppDataLocal);
}

const fs::path& GetAppDataRoamingDir() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::AppDataRoaming);
}

const fs::path& GetCommonAppDataDir() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::CommonAppData);
}

const fs::path& GetCurrentUserProfileFolder() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::UserProfile);
}

const fs::path& GetProgramFilesDir() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::ProgramFiles);
}

const fs::path& GetStartupDir() {
  static fs::path kept;
  return known(kept, nr::platform::KnownFolder::Startup);
}

const fs::path& GetTempDir() {
  static fs::path kept;
  if (kept.empty()) {
    std::string t = QDir::tempPath().toStdString();
    // The result ends in "/", so "/tmp" becomes "/tmp/"; GetAppDir does not add one.
    if (!t.empty()) kept = t.back() == '/' ? t : t + "/";
  }
  return kept;
}

fs::path GetSystemDir() { return fs::path(nr::platform::systemFolder()); }

bool IsSystemLibraryPresent(const std::string& fileName) { return nr::platform::systemLibraryPresent(fileName); }

bool ClearReadOnly(const fs::path& path) { return nr::platform::clearReadOnly(path.string()); }

}  // namespace Nerith::Common::FileSystem
