/*
 * Tells which volume an absolute path lies on and how much room it has. The path is first reduced
 * to its nearest existing ancestor, then followed upwards to the root of its mount by comparing
 * device numbers. A volume listed in a file under the root may then take the mount's place, with
 * its own folder and sizes; otherwise the mount itself answers. The list is read again at each
 * query, so edits take effect at once.
 */
#include "nrplatform/Drives.h"

#include "nrplatform/Paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace nr::platform {

namespace {

struct Volume {
  std::string folder;  // canonical
  // True only when both sizes were numbers. A volume with "-" is kept all the same: driveOf still
  // names it, while volumeSpace fails for it.
  bool measurable = false;
  int64_t total = 0;
  int64_t available = 0;
};

bool parseBytes(const std::string& text, int64_t* out) {
  // Eighteen digits at most stay below the int64_t limit of about 9.2e18, so the sum below cannot
  // overflow.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// <root>/system/volumes: "folder<TAB>total<TAB>available" a line, sizes in
// bytes or "-" for a volume that cannot be measured. Folders that do not
// exist are skipped.
std::vector<Volume> listedVolumes() {
  std::vector<Volume> out;
  const std::string base = root();
  if (base.empty()) return out;
  std::ifstream in(base + "/system/volumes");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || line.empty() || line[0] != '/') continue;
    Volume v;
    std::error_code ec;
    // Resolving links makes the folder comparable with the canonical paths that nearestExisting
    // returns.
    const fs::path folder = fs::canonical(line.substr(0, a), ec);
    if (ec || !fs::is_directory(folder, ec)) continue;
    v.folder = folder.string();
    const std::string total = line.substr(a + 1, b - a - 1), available = line.substr(b + 1);
    v.measurable = parseBytes(total, &v.total) && parseBytes(available, &v.available);
    if (!v.measurable && !(total == "-" || available == "-")) continue;
    out.push_back(v);
  }
  return out;
}

// Compares whole path components: "/mnt/ab" is not within "/mnt/a". The root needs its own case
// because it already ends in the slash looked for.
bool within(const std::string& path, const std::string& folder) {
  if (path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

// The deepest listed volume that holds `existing` below its mount root.
const Volume* listedVolumeOf(const std::vector<Volume>& volumes, const std::string& existing,
                             const std::string& mountRoot) {
  const Volume* best = nullptr;
  for (const Volume& v : volumes) {
    // The second test keeps a listed folder from claiming a file system mounted below it: with
    // "/data" listed and a mount at "/data/usb", a file on that mount belongs to the mount.
    if (!within(existing, v.folder) || !within(v.folder, mountRoot)) continue;
    if (!best || v.folder.size() > best->folder.size()) best = &v;
  }
  return best;
}

// Climbs while the parent is on the same device: if "/a/b" and "/a" differ in device, "/a/b/c"
// gives "/a/b". When start cannot be examined, it comes back unchanged and device is left
// untouched.
std::string mountRootOf(const std::string& start, dev_t* device) {
  struct stat st {};
  fs::path current = start;
  if (::stat(current.c_str(), &st) != 0) return current.string();
  if (!S_ISDIR(st.st_mode)) current = current.parent_path();
  if (device) *device = st.st_dev;
  while (current != current.root_path()) {
    struct stat up {};
    const fs::path parent = current.parent_path();
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    current = parent;
  }
  return current.string();
}

}  // namespace

// Lets callers ask about paths not created yet: "/data/new/x" gives "/data" if only that exists. A
// relative or empty path gives an empty string, which callers treat as failure.
std::string nearestExisting(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::string();
  std::error_code ec;
  fs::path p = fs::path(path).lexically_normal();
  while (!p.empty()) {
    if (fs::exists(p, ec)) {
      const fs::path canonical = fs::canonical(p, ec);
      return (ec ? p : canonical).string();
    }
    if (p == p.root_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  return "/";
}

// The device is that of the real file system, even when the name returned is a listed volume's
// folder.
std::string driveOf(const std::string& path, dev_t* device) {
  if (device) *device = 0;
  const std::string start = nearestExisting(path);
  if (start.empty()) return start;
  const std::string mount = mountRootOf(start, device);
  const std::vector<Volume> volumes = listedVolumes();
  if (const Volume* v = listedVolumeOf(volumes, start, mount)) return v->folder;
  return mount;
}

bool volumeSpace(const std::string& path, VolumeSpace* space) {
  *space = VolumeSpace();
  const std::string start = nearestExisting(path);
  if (start.empty()) return false;
  const std::string mount = mountRootOf(start, nullptr);
  const std::vector<Volume> volumes = listedVolumes();
  if (const Volume* v = listedVolumeOf(volumes, start, mount)) {
    if (!v->measurable) return false;
    space->total = v->total;
    space->available = v->available;
    space->free = v->available;
    return true;
  }
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) return false;
  // statvfs counts blocks in units of f_frsize; the block size serves only when that is zero.
  const int64_t unit = int64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  space->total = int64_t(st.f_blocks) * unit;
  space->available = int64_t(st.f_bavail) * unit;
  space->free = int64_t(st.f_bfree) * unit;
  return true;
}

}  // namespace nr::platform
