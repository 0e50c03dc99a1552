#include "Manager/PackageFiles.h"

#include "Common/Logger.h"
#include "Common/SignatureVerifier.h"
#include "nrplatform/CodeSign.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace Nerith::PackageFiles {
namespace {

namespace cs = nr::platform::codesign;

// Folders deeper than this are refused (7-Zip writes what the archive says).
constexpr int kMaxDepth = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      m_fd = std::exchange(o.m_fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  bool ok() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

std::string errorText() { return std::strerror(errno); }

Fd openFolder(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder holding `name` (relative, "/"-separated) below `root`, walked
// part by part without following a link; `leaf` is the last part. With
// `make`, missing folders are made (and named in `made`).
Fd openParent(int root, const std::string& name, std::string& leaf, bool make = false,
              std::vector<std::string>* made = nullptr) {
  Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', start)) {
    const std::string part = name.substr(start, slash - start);
    int next = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(at.get(), part.c_str(), 0755) != 0) return Fd();
      if (made) made->push_back(name.substr(0, slash));
      next = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return Fd();
    at = Fd(next);
    start = slash + 1;
  }
  leaf = name.substr(start);
  return at;
}

bool readMagic(int fd, char (&magic)[4]) { return ::pread(fd, magic, sizeof magic, 0) == sizeof magic; }

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Copies the open file `from` (from its start) into a new file beside
// `leaf` of `dir` and renames it over `leaf`: `leaf` is then either what it
// was or the whole copy.
bool copyOver(int from, int dir, const std::string& leaf, mode_t mode) {
  const std::string tmp = leaf + ".new";
  ::unlinkat(dir, tmp.c_str(), 0);
  Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out.ok()) return false;
  char buf[1 << 16];
  bool ok = true;
  for (off_t off = 0; ok;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    off += n;
  }
  ok = ok && ::fchmod(out.get(), mode & 07777) == 0 && ::fsync(out.get()) == 0;
  out.reset();
  if (ok && ::renameat(dir, tmp.c_str(), dir, leaf.c_str()) == 0) return true;
  ::unlinkat(dir, tmp.c_str(), 0);
  return false;
}

// Entries at one level go folders first, then files by name, launcher.exe
// last: the installed launcher starts a version only once it is whole.
int rank(const std::string& name, bool folder) { return folder ? 0 : name == "launcher.exe" ? 2 : 1; }

struct Walk {
  std::vector<Entry>& entries;
  std::map<std::string, std::string> digests;  // file -> SHA-256
  std::string& why;
};

bool walk(int dir, const std::string& prefix, int depth, Walk& w) {
  if (depth > kMaxDepth) return w.why = prefix + " lies too deep", false;
  Fd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  DIR* d = listing.ok() ? ::fdopendir(listing.get()) : nullptr;
  if (!d) return w.why = "cannot read " + (prefix.empty() ? std::string(".") : prefix) + ": " + errorText(), false;
  listing.release();  // the stream owns it now
  std::vector<std::pair<std::string, bool>> names;
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      w.why = "cannot read " + rel + ": " + errorText();
      ok = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link could name any program of the machine.
      w.why = "Unsigned program in the package: " + rel + " is a link";
      ok = false;
      break;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      w.why = "Unsigned file in the package: " + rel + " is no file";
      ok = false;
      break;
    }
    if (!cs::isPackageName(rel)) {
      w.why = "Unsigned file in the package: the name " + rel + " cannot be represented";
      ok = false;
      break;
    }
    names.emplace_back(name, S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  if (!ok) return false;
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    const int ra = rank(a.first, a.second), rb = rank(b.first, b.second);
    return ra != rb ? ra < rb : a.first < b.first;
  });
  for (const auto& [name, folder] : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (folder) {
      Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) return w.why = "cannot open " + rel + ": " + errorText(), false;
      w.entries.push_back({rel, true, 0, 0});
      if (!walk(sub.get(), rel, depth + 1, w)) return false;
      continue;
    }
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return w.why = "cannot open " + rel + ": " + errorText(), false;
    std::string digest;
    if (!cs::sha256OfOpenFile(file.get(), digest)) return w.why = "cannot read " + rel + ": " + errorText(), false;
    if (rel != cs::kPackageListName && IsProgramOrLibrary(name, file.get(), st.st_mode) &&
        !Common::SignatureVerifier::IsOpenFileDigitallySignedByCompany(file.get(), rel))
      return w.why = "Unsigned program in the package: " + rel + " is not signed by the company", false;
    w.entries.push_back({rel, false, st.st_dev, st.st_ino});
    w.digests[rel] = digest;
  }
  return true;
}

}  // namespace

bool IsProgramOrLibrary(const std::string& name, int fd, mode_t mode) {
  if (endsWith(name, ".exe") || endsWith(name, ".dll") || endsWith(name, ".so") ||
      name.find(".so.") != std::string::npos)
    return true;
  if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  char magic[4] = {};
  return readMagic(fd, magic) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

bool Check(const std::string& folder, Checked& out, std::string& why) {
  out = Checked();
  Fd root = openFolder(folder);
  if (!root.ok()) return why = "cannot open " + folder + ": " + errorText(), false;

  // The list first: it says which version this is and what it holds.
  Fd listFile(::openat(root.get(), cs::kPackageListName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!listFile.ok())
    return why = std::string("Unsigned file in the package: it has no list of its files (") + cs::kPackageListName +
                 ")",
           false;
  std::string text, error;
  cs::PackageList list;
  if (!Common::SignatureVerifier::IsOpenFileDigitallySignedByCompany(listFile.get(), cs::kPackageListName, &text,
                                                                     cs::kMaxPackageListBytes))
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + " is not signed by the company",
           false;
  if (!cs::parsePackageList(text, list, error))
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + ": " + error, false;

  Walk w{out.entries, {}, why};
  if (!walk(root.get(), std::string(), 0, w)) return false;
  // The list that was read is the list that will be put in place.
  struct stat listStat {};
  const auto listEntry = std::find_if(out.entries.begin(), out.entries.end(),
                                      [](const Entry& e) { return e.name == cs::kPackageListName; });
  if (::fstat(listFile.get(), &listStat) != 0 || listEntry == out.entries.end() ||
      listEntry->device != listStat.st_dev || listEntry->inode != listStat.st_ino)
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + " changed while it was read",
           false;
  // The list's own digest is of no use: its signature covers it.
  w.digests.erase(cs::kPackageListName);
  std::map<std::string, std::string> listed(list.files.begin(), list.files.end());
  for (const auto& [name, digest] : w.digests) {
    const auto it = listed.find(name);
    if (it == listed.end()) return why = "Unsigned file in the package: " + name + " is not in its signed list", false;
    if (it->second != digest) return why = "Unsigned file in the package: " + name + " differs from its signed list", false;
  }
  for (const auto& [name, digest] : listed)
    if (!w.digests.count(name)) return why = "Unsigned file in the package: " + name + " of its signed list is missing", false;
  out.version = list.version;
  return true;
}

std::string DigestOf(const std::string& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string digest;
  struct stat st {};
  if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || !cs::sha256OfOpenFile(f.get(), digest))
    return std::string();
  return digest;
}

Placement::Placement(std::string installFolder, std::string rollbackFolder)
    : m_install(std::move(installFolder)), m_rollback(std::move(rollbackFolder)) {}

bool Placement::CopyInPlace(const Entry& from, const std::string& to, const std::string& kept,
                            const std::string& keptDigest, std::string& why) {
  Fd install = openFolder(m_install);
  std::string fromLeaf, toLeaf;
  Fd fromDir = install.ok() ? openParent(install.get(), from.name, fromLeaf) : Fd();
  Fd toDir = install.ok() ? openParent(install.get(), to, toLeaf) : Fd();
  Fd source(fromDir.ok() ? ::openat(fromDir.get(), fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat st {};
  if (!source.ok() || !toDir.ok() || ::fstat(source.get(), &st) != 0)
    return why = "cannot open " + from.name + ": " + errorText(), false;
  if (st.st_dev != from.device || st.st_ino != from.inode)
    return why = from.name + " is not the file that was checked", false;
  struct stat there {};
  const bool existed = ::fstatat(toDir.get(), toLeaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !S_ISREG(there.st_mode)) return why = to + " is in the way", false;
  if (!copyOver(source.get(), toDir.get(), toLeaf, st.st_mode)) return why = "cannot replace " + to + ": " + errorText(), false;
  if (existed && !kept.empty()) {
    m_replaced.push_back({to, kept, keptDigest});
  } else if (!existed) {
    struct stat placed {};
    if (::fstatat(toDir.get(), toLeaf.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0)
      m_placed.push_back({to, placed.st_dev, placed.st_ino});
  }
  return true;
}

bool Placement::PutInPlace(const std::string& stagingFolder, const Checked& checked,
                           const std::function<void()>& moved, std::string& why) {
  Fd install = openFolder(m_install), staging = openFolder(stagingFolder), rollback = openFolder(m_rollback);
  if (!install.ok() || !staging.ok() || !rollback.ok())
    return why = "cannot open the installation, the package or the rollback folder: " + errorText(), false;
  for (const Entry& e : checked.entries) {
    std::string leaf;
    Fd to = openParent(install.get(), e.name, leaf);
    if (!to.ok()) return why = "cannot open the folder of " + e.name + ": " + errorText(), false;
    struct stat there {};
    const bool exists = ::fstatat(to.get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return why = "cannot read " + e.name + ": " + errorText(), false;
    if (e.folder) {
      if (exists && !S_ISDIR(there.st_mode)) return why = e.name + " is in the way", false;
      if (!exists) {
        if (::mkdirat(to.get(), leaf.c_str(), 0755) != 0) return why = "cannot make " + e.name + ": " + errorText(), false;
        m_madeFolders.push_back(e.name);
      }
      continue;
    }
    if (exists && !S_ISREG(there.st_mode)) return why = e.name + " is in the way", false;
    std::string fromLeaf;
    Fd from = openParent(staging.get(), e.name, fromLeaf);
    if (!from.ok()) return why = "cannot open the package's folder of " + e.name + ": " + errorText(), false;
    if (exists) {
      // What is there now is kept: linked into the rollback folder (copied
      // where a link cannot be made), with the digest it has.
      Fd old(::openat(to.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      struct stat oldStat {};
      std::string digest;
      if (!old.ok() || ::fstat(old.get(), &oldStat) != 0 || !cs::sha256OfOpenFile(old.get(), digest))
        return why = "cannot read " + e.name + ": " + errorText(), false;
      const std::string kept = "replaced-" + std::to_string(++m_keptCount);
      struct stat keptStat {};
      const bool linked = ::linkat(to.get(), leaf.c_str(), rollback.get(), kept.c_str(), 0) == 0 &&
                          ::fstatat(rollback.get(), kept.c_str(), &keptStat, AT_SYMLINK_NOFOLLOW) == 0 &&
                          keptStat.st_dev == oldStat.st_dev && keptStat.st_ino == oldStat.st_ino;
      if (!linked) {
        ::unlinkat(rollback.get(), kept.c_str(), 0);
        if (!copyOver(old.get(), rollback.get(), kept, oldStat.st_mode))
          return why = "cannot keep " + e.name + " aside: " + errorText(), false;
      }
      m_replaced.push_back({e.name, kept, digest});
    }
    if (::renameat(from.get(), fromLeaf.c_str(), to.get(), leaf.c_str()) != 0)
      return why = "cannot move " + e.name + " into place: " + errorText(), false;
    struct stat placed {};
    const bool same = ::fstatat(to.get(), leaf.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
                      placed.st_dev == e.device && placed.st_ino == e.inode;
    if (!exists) m_placed.push_back({e.name, placed.st_dev, placed.st_ino});
    if (!same) return why = e.name + " put in place is not the file that was checked", false;
    if (moved) moved();
  }
  return true;
}

std::vector<std::string> Placement::Undo() {
  std::vector<std::string> left;
  Fd install = openFolder(m_install), rollback = openFolder(m_rollback);
  if (!install.ok()) {
    for (const Kept& k : m_replaced) left.push_back(k.name);
    return left;
  }
  // What this update put where nothing was goes, while it is what was put.
  for (auto it = m_placed.rbegin(); it != m_placed.rend(); ++it) {
    std::string leaf;
    Fd dir = openParent(install.get(), it->name, leaf);
    struct stat st {};
    if (dir.ok() && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == it->device &&
        st.st_ino == it->inode)
      ::unlinkat(dir.get(), leaf.c_str(), 0);
  }
  m_placed.clear();
  // What it replaced comes back, checked as a package's file is.
  for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
    Fd kept(rollback.ok() ? ::openat(rollback.get(), it->kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1);
    struct stat st {};
    std::string digest, leaf;
    const bool whole = kept.ok() && ::fstat(kept.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                       cs::sha256OfOpenFile(kept.get(), digest) && digest == it->digest;
    if (!whole) {
      NR_LOG_ERROR << "The kept copy of " << it->name << " is not what was set aside; it is not restored";
      left.push_back(it->name);
      continue;
    }
    const std::string base = it->name.substr(it->name.rfind('/') + 1);
    if (IsProgramOrLibrary(base, kept.get(), st.st_mode) &&
        !Common::SignatureVerifier::IsOpenFileDigitallySignedByCompany(kept.get(), it->name)) {
      NR_LOG_ERROR << "The kept copy of " << it->name << " is not signed by the company; it is not restored";
      left.push_back(it->name);
      continue;
    }
    Fd dir = openParent(install.get(), it->name, leaf);
    if (!dir.ok() || !copyOver(kept.get(), dir.get(), leaf, st.st_mode)) {
      NR_LOG_ERROR << "Failed to restore " << it->name << ": " << errorText();
      left.push_back(it->name);
    }
  }
  m_replaced.clear();
  // The folders it made, deepest first, while they are empty.
  for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) {
    std::string leaf;
    Fd dir = openParent(install.get(), *it, leaf);
    if (dir.ok()) ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR);
  }
  m_madeFolders.clear();
  return left;
}

}  // namespace Nerith::PackageFiles
