/*
 * Turns this process into the elevated run of one update, or refuses. Prepare finds the
 * installation from the program's own path, tests who may change it and its machine state,
 * compares it with the folder the request names, and only then touches the environment. The
 * accepted path is kept in one static string, which Installation() reads and
 * UpdateAppManager::init requires to be non-empty.
 */
#include "ElevatedRun.h"

#include "Common/Json.h"
#include "Manager/DataCenter.h"
#include "nrplatform/MachineRoot.h"
#include "nrplatform/OwnedPath.h"
#include "nrplatform/RootedFolder.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace Nerith::ElevatedRun {
namespace {

namespace fs = std::filesystem;

std::string& installation() {
  static std::string kept;
  return kept;
}

// The folder the update names is `install` itself.
bool namesInstallation(const std::string& named, const std::string& install) {
  // Device and inode are compared rather than text, so another spelling of the path or a link to
  // the folder also counts; an empty or relative name does not.
  struct stat a {}, b {};
  return !named.empty() && named[0] == '/' && ::stat(named.c_str(), &a) == 0 && ::stat(install.c_str(), &b) == 0 &&
         S_ISDIR(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Nothing is written into the user's folders: the run's home, data, caches,
// log, run-time and temporary folders are one folder of the installation,
// which only administrators can write.
bool useInstallationState(const std::string& install) {
  nr::platform::RootedFolder folder = nr::platform::RootedFolder::open(install);
  if (!folder.isOpen()) return false;
  const std::pair<const char*, const char*> layout[] = {
      {"HOME", "home"},          {"XDG_DATA_HOME", "home/.local/share"}, {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_CACHE_HOME", "home/.cache"}, {"XDG_STATE_HOME", "home/.local/state"}, {"XDG_RUNTIME_DIR", "run"},
      {"TMPDIR", "tmp"}};
  const std::string top = kElevatedStateFolderName;
  if (folder.makeFolders(top, nullptr, 0700) != 0 || folder.setMode(top, 0700) != 0) return false;
  // The last argument of setenv replaces an inherited value. With the installation /opt/app,
  // TMPDIR becomes /opt/app/.update-elevated/tmp.
  for (const auto& [var, rel] : layout) {
    const std::string name = top + "/" + rel;
    // Below the installation, never through a link.
    if (folder.makeFolders(name, nullptr, 0700) != 0 || folder.setMode(name, 0700) != 0) return false;
    if (::setenv(var, (install + "/" + name).c_str(), 1) != 0) return false;
  }
  return true;
}

}  // namespace

int Prepare(const std::string& data, std::string* why) {
  std::error_code ec;
  // Two levels up from the resolved program: /opt/app/1.2.0/updater gives /opt/app.
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    *why = "this program's own path: " + ec.message();
    return kRefusedCode;
  }
  // Known from where this program lies, never from the request.
  const std::string install = self.parent_path().parent_path().string();
  if (const std::string fault = nr::platform::othersMayChange(install, 0); !fault.empty()) {
    *why = "the installation " + install + " is not the administrators' alone: " + fault;
    return kRefusedCode;
  }
  std::string fault;
  const std::string machine = nr::platform::administratorsRoot(install, &fault);
  if (machine.empty()) {
    *why = "the machine state of the installation " + install + " is not the administrators' alone: " + fault;
    return kRefusedCode;
  }
  const nlohmann::json request = Common::Json::parseBounded(data);
  // A request that is no object, or has no string unzip_path, leaves the folder empty, and
  // namesInstallation turns that down.
  const auto named = request.is_object() ? request.find("unzip_path") : request.end();
  const std::string folder = named != request.end() && named->is_string() ? named->get<std::string>() : std::string();
  if (!namesInstallation(folder, install)) {
    *why = "the update names the folder \"" + folder + "\", not the installation " + install + " this run belongs to";
    return kRefusedCode;
  }
  // The first change to the process; each refusal has to come before it, because kRefusedCode
  // promises that nothing changed.
  if (::setenv("NR_PLATFORM_ROOT", machine.c_str(), 1) != 0 || !useInstallationState(install)) {
    *why = "its own folders in " + install + " cannot be made";
    return -1;
  }
  // Set last, so Installation() stays empty after a failure.
  installation() = install;
  return 0;
}

const std::string& Installation() { return installation(); }

}  // namespace Nerith::ElevatedRun
