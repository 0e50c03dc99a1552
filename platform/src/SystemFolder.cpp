/*
 * Locates the System32 folder, looks up a library in it without regard to case, and gives a file's
 * owner write permission.
 */
#include "nrplatform/SystemFolder.h"

#include "nrplatform/Paths.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>

namespace nr::platform {

std::string systemFolder() {
  const char* windir = std::getenv("WINDIR");
  // A WINDIR that is not an absolute Unix path is ignored; "/opt/win//" gives "/opt/win/System32".
  if (windir && windir[0] == '/') {
    std::string dir(windir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return (dir == "/" ? std::string() : dir) + "/System32";
  }
  return root() + "/Windows/System32";
}

bool systemLibraryPresent(const std::string& fileName) {
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find_first_of("/\\") != std::string::npos)
    return false;
  const std::string dir = systemFolder();
  struct stat st {};
  // An exact match decides at once, even when it is not a regular file; the slower folder scan
  // runs when stat fails.
  if (::stat((dir + "/" + fileName).c_str(), &st) == 0) return S_ISREG(st.st_mode);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, fileName.c_str()) != 0) continue;
    found = ::stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (found) break;
  }
  ::closedir(d);
  return found;
}

bool clearReadOnly(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  // chmod would follow the link and change its target.
  if (S_ISLNK(st.st_mode)) return true;
  if (st.st_mode & S_IWUSR) return true;
  return ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

}  // namespace nr::platform
