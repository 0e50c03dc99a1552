/*
 * Judges whether anyone besides a given owner and root could alter what an absolute path names, by
 * walking it from the root folder down. Each entry is examined relative to a descriptor of its
 * parent, so the walk doesn't resolve the upper part of the path again at each step. The answer is
 * a text: empty when nothing was found, else the first fault. The administrator check asks the
 * same question with root as the owner.
 */
#include "nrplatform/OwnedPath.h"

#include "nrplatform/ProcessStart.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nr::platform {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the entry `st` at `shown` lets someone else change what lies there.
std::string entryFault(const struct stat& st, const std::string& shown, unsigned owner, bool last) {
  if (S_ISLNK(st.st_mode)) return shown + ": a link";
  if (!last && !S_ISDIR(st.st_mode)) return shown + ": not a folder";
  // Root passes whoever the owner is, since root can change the entry whatever its owner and mode
  // say.
  if (st.st_uid != owner && st.st_uid != 0)
    return shown + ": owned by user " + std::to_string(st.st_uid);
  // Mode 0755 leaves nothing of 0022 and passes; 0775 leaves 0020 and goes on to the checks below.
  if ((st.st_mode & kOthersWrite) == 0) return std::string();
  // A shared folder on the way: others make entries there, only an entry's
  // owner renames or removes it.
  if (!last && (st.st_mode & S_ISVTX)) return std::string();
  return shown + ": writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") + " (mode " +
         modeText(st.st_mode) + ")";
}

}  // namespace

std::string othersMayChange(const std::string& path, unsigned owner) {
  if (path.empty() || path[0] != '/') return path + ": not an absolute path";
  std::vector<std::string> parts;
  // "/a//b/" gives "a" and "b": empty parts are dropped, and `at` may equal the size, where substr
  // still returns an empty string.
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "." || part == "..") return path + ": not a clean path";
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::string("/: ") + std::strerror(errno);
  struct stat st {};
  std::string fault;
  if (::fstat(dir, &st) != 0)
    fault = std::string("/: ") + std::strerror(errno);
  else
    fault = entryFault(st, "/", owner, parts.empty());
  std::string shown;
  for (size_t i = 0; fault.empty() && i < parts.size(); ++i) {
    shown += "/" + parts[i];
    const bool last = i + 1 == parts.size();
    if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing: judged by the folders above it.
      if (errno != ENOENT) fault = shown + ": " + std::strerror(errno);
      break;
    }
    fault = entryFault(st, shown, owner, last);
    if (!fault.empty() || last) break;
    const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      fault = shown + ": " + std::strerror(errno);
      break;
    }
    // The folder opened is the one looked at.
    struct stat opened {};
    if (::fstat(next, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      fault = shown + ": changed while it was looked at";
    ::close(dir);
    // `dir` takes over the new descriptor even when a fault was just set, so the close after the
    // loop has exactly one left to release.
    dir = next;
  }
  ::close(dir);
  return fault;
}

bool administratorMayUse(const std::string& path) { return !runsAsAdministrator() || othersMayChange(path, 0).empty(); }

}  // namespace nr::platform
