/*
 * Maps Windows-style folder kinds to directories on this system. Per-user kinds come from the XDG
 * variables or HOME and must already exist, while shared kinds are obtained through ensureRootDir.
 * An empty string means the folder was not found. ensureKnownFolder goes further and creates the
 * two per-user data folders.
 */
#include "nrplatform/KnownFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "nrplatform/Paths.h"

namespace nr::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // Only an absolute path counts, so a relative value is treated as if the variable were unset and
  // the fallback applies.
  return v && *v == '/' ? std::string(v) : std::string();
}

std::string trimSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// $var, else $HOME/fallback.
std::string xdg(const char* var, const char* fallback) {
  std::string v = env(var);
  if (!v.empty()) return trimSlash(v);
  std::string home = env("HOME");
  if (home.empty()) return std::string();
  return trimSlash(home) + "/" + fallback;
}

std::string existingDir(const std::string& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  return p;
}

}  // namespace

std::string knownFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::AppDataRoaming:
      return existingDir(xdg("XDG_DATA_HOME", ".local/share"));
    case KnownFolder::AppDataLocal:
      return existingDir(xdg("XDG_STATE_HOME", ".local/state"));
    case KnownFolder::CommonAppData:
      return ensureRootDir("ProgramData");
    case KnownFolder::ProgramFiles:
      return ensureRootDir("Program Files");
    case KnownFolder::CommonDesktop:
      return ensureRootDir("Users/Public/Desktop");
    case KnownFolder::UserProfile:
      return existingDir(trimSlash(env("HOME")));
    case KnownFolder::Startup: {
      std::string config = xdg("XDG_CONFIG_HOME", ".config");
      return config.empty() ? std::string() : existingDir(config + "/autostart");
    }
  }
  return std::string();
}

std::string ensureKnownFolder(KnownFolder folder, std::string* why) {
  std::string unused;
  std::string& reason = why ? *why : unused;
  const std::string found = knownFolder(folder);
  // On this path the caller's reason string is left as it was.
  if (!found.empty()) return found;
  std::string path;
  // Only these two kinds get a path to create, and the others leave it empty and stop at the next
  // check.
  if (folder == KnownFolder::AppDataRoaming) path = xdg("XDG_DATA_HOME", ".local/share");
  else if (folder == KnownFolder::AppDataLocal) path = xdg("XDG_STATE_HOME", ".local/state");
  const std::string home = existingDir(trimSlash(env("HOME")));
  if (path.empty() || home.empty()) {
    reason = "no home folder to find it in";
    return std::string();
  }
  // The added slash makes this a test on whole path parts: with home "/home/u", "/home/u/x" passes
  // and "/home/u2/x" does not.
  if (path.rfind(home + "/", 0) != 0) {
    reason = path + ": missing, and not below the home folder " + home;
    return std::string();
  }
  if (!makeDirs(path, 0700)) {
    reason = path + ": " + std::strerror(errno);
    return std::string();
  }
  return existingDir(path);
}

}  // namespace nr::platform
