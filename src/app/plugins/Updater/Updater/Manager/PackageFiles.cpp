/*
 * Verifies an unpacked package against its signed list and swaps it into the installation so that
 * the swap can be undone. Check walks the tree and records each file's device and inode;
 * PutInPlace follows those entries in order, keeps a copy of what it replaces, renames the new
 * file in and compares the identity again. CopyInPlace then replaces a single file with a copy of
 * a placed one. Both add to the Placement's records, which Undo works through backwards and
 * empties.
 */
#include "Manager/PackageFiles.h"

#include "Common/Logger.h"
#include "Common/SignatureVerifier.h"
#include "nrplatform/CodeSign.h"
#include "nrplatform/RootedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

namespace Nerith::PackageFiles {
namespace {

namespace cs = nr::platform::codesign;

// Folders deeper than this are refused (7-Zip writes what the archive says).
constexpr int kMaxDepth = 64;

// Owns one descriptor and closes it once; -1 stands for none. It can be moved but not copied,
// since two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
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

using nr::platform::EntryInfo;
using nr::platform::EntryKind;
using nr::platform::RootedFolder;

std::string errorText(int error) { return RootedFolder::errorText(error); }

// A file of `folder` open for reading (never through a link), with what
// fstat tells of it; the error when it cannot be opened.
int openForReading(const RootedFolder& folder, const std::string& name, Fd& fd, struct stat& st) {
  // Errors are errno values and 0 is success. fstat asks the descriptor, not the name, so `st`
  // describes the very file the caller goes on to read.
  int raw = -1;
  if (int err = folder.openFile(name, O_RDONLY, 0, raw)) return err;
  fd = Fd(raw);
  return ::fstat(fd.get(), &st) == 0 ? 0 : errno;
}

// Reads at offset 0 without moving the file position. A file shorter than four bytes gives false.
bool readMagic(int fd, char (&magic)[4]) { return ::pread(fd, magic, sizeof magic, 0) == sizeof magic; }

bool endsWith(const std::string& s, const char* tail) {
  // The length is tested first because s.size() - n would wrap around for a string shorter than
  // the tail.
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Copies the open file `from` (from its start) into a new file beside
// `name` of `dir` and puts it durably over `name`: `name` is then either
// what it was or the whole copy. 0 or the error.
int copyOver(int from, RootedFolder& dir, const std::string& name, mode_t mode) {
  const std::string tmp = name + ".new";
  // A copy that was cut off may have left this file behind; that there is none is the normal case.
  if (int err = dir.removeFile(tmp); err && err != ENOENT) return err;
  nr::platform::DurableOptions options;
  // Must give the same name as `tmp` above. UpdateAppManager::removeLeftovers also relies on the
  // ending: it deletes launcher.exe.new by that name.
  options.temporaryName = [](std::string_view leaf, unsigned) { return std::string(leaf) + ".new"; };
  options.exactMode = true;
  // The mask drops the file type from st_mode: 0100755 becomes 0755.
  return dir.writeFileWith(
      name, mode & 07777,
      [&](int out) {
        char buf[1 << 16];
        // The offset is counted here, so it does not matter where earlier reads, such as a digest,
        // left the descriptor's position.
        for (off_t off = 0;;) {
          const ssize_t n = ::pread(from, buf, sizeof buf, off);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno;
          if (n == 0) break;
          // write may take less than it was given: if 4096 of 65536 bytes go out, the next turn
          // starts at 4096 with 61440 left. A result of 0 becomes EIO, as the loop would otherwise
          // never end.
          for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return w < 0 ? errno : EIO;
            done += w;
          }
          off += n;
        }
        return 0;
      },
      options);
}

// Entries at one level go folders first, then files by name, launcher.exe
// last: the installed launcher starts a version only once it is whole.
int rank(const std::string& name, bool folder) { return folder ? 0 : name == "launcher.exe" ? 2 : 1; }

// What all levels of one walk share. `entries` and `why` refer to the caller's objects; the
// digests are keyed by the path relative to the package root.
struct Walk {
  std::vector<Entry>& entries;
  std::map<std::string, std::string> digests;  // file -> SHA-256
  std::string& why;
};

// Goes depth first and records a folder before its contents, which lets PutInPlace make the folder
// before it moves files into it. The first problem ends the whole walk and leaves `entries` partly
// filled.
bool walk(const RootedFolder& root, const std::string& prefix, int depth, Walk& w) {
  // The root is depth 0, so depth 64 is still read and 65 is refused. The comma expression stores
  // the reason and then returns false; the same form is used throughout.
  if (depth > kMaxDepth) return w.why = prefix + " lies too deep", false;
  std::vector<nr::platform::FolderEntry> listed;
  if (int err = prefix.empty() ? root.listRoot(listed) : root.list(prefix, listed))
    return w.why = "cannot read " + (prefix.empty() ? std::string(".") : prefix) + ": " + errorText(err), false;
  std::vector<std::pair<std::string, bool>> names;
  for (const nr::platform::FolderEntry& e : listed) {
    const std::string rel = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.kind == EntryKind::Link)  // a link could name any program of the machine
      return w.why = "Unsigned program in the package: " + rel + " is a link", false;
    if (e.kind == EntryKind::None) return w.why = "cannot read " + rel + ": it went away", false;
    if (e.kind == EntryKind::Other) return w.why = "Unsigned file in the package: " + rel + " is no file", false;
    if (!cs::isPackageName(rel))
      return w.why = "Unsigned file in the package: the name " + rel + " cannot be represented", false;
    names.emplace_back(e.name, e.kind == EntryKind::Folder);
  }
  // The folder 1.2.0 and the files launcher.exe and a.dll are ordered 1.2.0, a.dll, launcher.exe.
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    const int ra = rank(a.first, a.second), rb = rank(b.first, b.second);
    return ra != rb ? ra < rb : a.first < b.first;
  });
  for (const auto& [name, folder] : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (folder) {
      // A folder gets no identity: PutInPlace makes it by name and does not move it.
      w.entries.push_back({rel, true, 0, 0});
      if (!walk(root, rel, depth + 1, w)) return false;
      continue;
    }
    // Digest, signature and identity are all taken from this one descriptor, so they speak of the
    // same file even if the name is given to another meanwhile.
    Fd file;
    struct stat st {};
    if (int err = openForReading(root, rel, file, st)) return w.why = "cannot open " + rel + ": " + errorText(err), false;
    std::string digest;
    if (!cs::sha256OfOpenFile(file.get(), digest)) return w.why = "cannot read " + rel + ": " + std::strerror(errno), false;
    // The list is left out here because Check has verified its signature before the walk starts.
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
  // The ".so." search finds versioned libraries such as libz.so.1, which do not end in ".so".
  if (endsWith(name, ".exe") || endsWith(name, ".dll") || endsWith(name, ".so") ||
      name.find(".so.") != std::string::npos)
    return true;
  if ((mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  char magic[4] = {};
  // The literal is in two pieces because E is a hexadecimal digit and would otherwise be read as
  // part of the \x escape.
  return readMagic(fd, magic) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// `out` is emptied first and its version is set last, so its contents count only when the result
// is true.
bool Check(const RootedFolder& root, Checked& out, std::string& why) {
  out = Checked();
  if (!root.isOpen()) return why = "cannot open the package's folder", false;

  // The list first: it says which version this is and what it holds.
  Fd listFile;
  struct stat listStat {};
  // listFile stays open until Check returns. Its inode number therefore cannot be given to a new
  // file before the comparison after the walk.
  if (openForReading(root, cs::kPackageListName, listFile, listStat) != 0)
    return why = std::string("Unsigned file in the package: it has no list of its files (") + cs::kPackageListName +
                 ")",
           false;
  std::string text, error;
  cs::PackageList list;
  // The signature check also fills `text`, so the list that is parsed is not read a second time by
  // name.
  if (!Common::SignatureVerifier::IsOpenFileDigitallySignedByCompany(listFile.get(), cs::kPackageListName, &text,
                                                                     cs::kMaxPackageListBytes))
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + " is not signed by the company",
           false;
  if (!cs::parsePackageList(text, list, error))
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + ": " + error, false;

  Walk w{out.entries, {}, why};
  if (!walk(root, std::string(), 0, w)) return false;
  // The list that was read is the list that will be put in place.
  const auto listEntry = std::find_if(out.entries.begin(), out.entries.end(),
                                      [](const Entry& e) { return e.name == cs::kPackageListName; });
  if (listEntry == out.entries.end() || listEntry->device != listStat.st_dev || listEntry->inode != listStat.st_ino)
    return why = std::string("Unsigned file in the package: ") + cs::kPackageListName + " changed while it was read",
           false;
  // The list's own digest is of no use: its signature covers it.
  w.digests.erase(cs::kPackageListName);
  std::map<std::string, std::string> listed(list.files.begin(), list.files.end());
  // Both directions are needed. With a list of a and b, a package of a and c fails here on c; a
  // package of a alone passes this loop and fails in the next one on b.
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

// An empty result means failure, so a caller that compares two digests must test for it first, as
// UpdateAppManager::backupLauncher does; two unreadable files would otherwise look equal.
std::string DigestOf(const RootedFolder& folder, const std::string& name) {
  Fd f;
  struct stat st {};
  std::string digest;
  if (openForReading(folder, name, f, st) != 0 || !cs::sha256OfOpenFile(f.get(), digest)) return std::string();
  return digest;
}

// The permission bits go along with the content. On failure `to` keeps what it held, because
// copyOver replaces it only with a whole copy.
bool CopyFile(const RootedFolder& from, const std::string& name, RootedFolder& into, const std::string& to,
              std::string& why) {
  Fd source;
  struct stat st {};
  if (int err = openForReading(from, name, source, st)) return why = "cannot open " + name + ": " + errorText(err), false;
  if (int err = copyOver(source.get(), into, to, st.st_mode))
    return why = "cannot copy " + name + ": " + errorText(err), false;
  return true;
}

Placement::Placement(RootedFolder& install, RootedFolder& rollback) : m_install(install), m_rollback(rollback) {}

// Copies instead of renaming, since `from` must also stay where PutInPlace put it. The records for
// Undo are written only after the copy succeeded; before that `to` is unchanged.
bool Placement::CopyInPlace(const Entry& from, const std::string& to, const std::string& kept,
                            const std::string& keptDigest, std::string& why) {
  Fd source;
  struct stat st {};
  if (int err = openForReading(m_install, from.name, source, st))
    return why = "cannot open " + from.name + ": " + errorText(err), false;
  // Compared on the open descriptor that is then copied, so exchanging the name afterwards has no
  // effect on the copy.
  if (st.st_dev != from.device || st.st_ino != from.inode)
    return why = from.name + " is not the file that was checked", false;
  EntryInfo there;
  if (int err = m_install.stat(to, there)) return why = "cannot read " + to + ": " + errorText(err), false;
  const bool existed = there.kind != EntryKind::None;
  if (existed && there.kind != EntryKind::File) return why = to + " is in the way", false;
  if (int err = copyOver(source.get(), m_install, to, st.st_mode))
    return why = "cannot replace " + to + ": " + errorText(err), false;
  if (existed && !kept.empty()) {
    m_replaced.push_back({to, kept, keptDigest});
  } else if (!existed) {
    // A copy is a new file with its own inode, so the identity Undo will look for is read here and
    // not taken from `from`.
    EntryInfo placed;
    if (m_install.stat(to, placed) == 0 && placed.kind == EntryKind::File)
      m_placed.push_back({to, static_cast<dev_t>(placed.device), static_cast<ino_t>(placed.inode)});
  }
  return true;
}

// Stops at the first failure and does not undo anything itself; the caller has to run Undo.
bool Placement::PutInPlace(RootedFolder& staging, const Checked& checked, const std::function<void()>& moved,
                           std::string& why) {
  if (!m_install.isOpen() || !staging.isOpen() || !m_rollback.isOpen())
    return why = "the installation, the package or the rollback folder is not open", false;
  for (const Entry& e : checked.entries) {
    EntryInfo there;
    if (int err = m_install.stat(e.name, there)) return why = "cannot read " + e.name + ": " + errorText(err), false;
    const bool exists = there.kind != EntryKind::None;
    if (e.folder) {
      if (exists && there.kind != EntryKind::Folder) return why = e.name + " is in the way", false;
      if (!exists) {
        if (int err = m_install.makeFolder(e.name, 0755))
          return why = "cannot make " + e.name + ": " + errorText(err), false;
        // Only folders made here are recorded, so Undo leaves those that were there before.
        m_madeFolders.push_back(e.name);
      }
      continue;
    }
    if (exists && there.kind != EntryKind::File) return why = e.name + " is in the way", false;
    if (exists) {
      // What is there now is kept: copied into the rollback folder, with the
      // digest it has.
      Fd old;
      struct stat oldStat {};
      std::string digest;
      if (int err = openForReading(m_install, e.name, old, oldStat))
        return why = "cannot read " + e.name + ": " + errorText(err), false;
      if (!cs::sha256OfOpenFile(old.get(), digest)) return why = "cannot read " + e.name + ": " + std::strerror(errno), false;
      // Numbered names keep the rollback folder flat: files called a.dll in two folders become
      // replaced-1 and replaced-2, and neither meets the saved launcher.exe.
      const std::string kept = "replaced-" + std::to_string(++m_keptCount);
      if (int err = copyOver(old.get(), m_rollback, kept, oldStat.st_mode))
        return why = "cannot keep " + e.name + " aside: " + errorText(err), false;
      // Recorded before the move. If the move then fails, Undo merely writes the same content
      // back.
      m_replaced.push_back({e.name, kept, digest});
    }
    if (int err = staging.renameTo(e.name, m_install, e.name, exists))
      return why = "cannot move " + e.name + " into place: " + errorText(err), false;
    EntryInfo placed;
    // A rename keeps device and inode, so a difference means that another file took the name in
    // staging after the check.
    const bool same = m_install.stat(e.name, placed) == 0 && placed.kind == EntryKind::File &&
                      placed.device == static_cast<std::uint64_t>(e.device) &&
                      placed.inode == static_cast<std::uint64_t>(e.inode);
    // Recorded before the mismatch is reported, so that Undo removes a wrong file as well.
    if (!exists) m_placed.push_back({e.name, static_cast<dev_t>(placed.device), static_cast<ino_t>(placed.inode)});
    if (!same) return why = e.name + " put in place is not the file that was checked", false;
    if (moved) moved();
  }
  return true;
}

// The order matters: placed files are removed and old ones restored before the made folders, which
// can go only when empty. The records are cleared on the way, so a second call finds nothing to
// do.
std::vector<std::string> Placement::Undo() {
  std::vector<std::string> left;
  if (!m_install.isOpen()) {
    for (const Kept& k : m_replaced) left.push_back(k.name);
    return left;
  }
  // What this update put where nothing was goes, while it is what was put.
  for (auto it = m_placed.rbegin(); it != m_placed.rend(); ++it) {
    // A file that has since taken the name has another identity and is left alone.
    EntryInfo st;
    if (m_install.stat(it->name, st) == 0 && st.kind == EntryKind::File &&
        st.device == static_cast<std::uint64_t>(it->device) && st.inode == static_cast<std::uint64_t>(it->inode))
      m_install.removeFile(it->name);
  }
  m_placed.clear();
  // What it replaced comes back, checked as a package's file is.
  for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
    // The newest record comes first, so for a name replaced twice the oldest content is written
    // last and remains.
    Fd kept;
    struct stat st {};
    std::string digest;
    // The digest was taken from the installed file before it was copied aside, so this catches a
    // damaged copy as well as one changed later.
    const bool whole = m_rollback.isOpen() && openForReading(m_rollback, it->kept, kept, st) == 0 &&
                       cs::sha256OfOpenFile(kept.get(), digest) && digest == it->digest;
    if (!whole) {
      NR_LOG_ERROR << "The kept copy of " << it->name << " is not what was set aside; it is not restored";
      left.push_back(it->name);
      continue;
    }
    // For 1.2.0/a.dll the slash is at 5 and the base is a.dll. Without a slash rfind gives npos,
    // npos + 1 is 0, and the whole name is used.
    const std::string base = it->name.substr(it->name.rfind('/') + 1);
    // Files that are not code are restored on their digest alone.
    if (IsProgramOrLibrary(base, kept.get(), st.st_mode) &&
        !Common::SignatureVerifier::IsOpenFileDigitallySignedByCompany(kept.get(), it->name)) {
      NR_LOG_ERROR << "The kept copy of " << it->name << " is not signed by the company; it is not restored";
      left.push_back(it->name);
      continue;
    }
    // A file that cannot be restored is reported and the loop goes on, so one failure does not
    // hold back the others.
    if (int err = copyOver(kept.get(), m_install, it->name, st.st_mode)) {
      NR_LOG_ERROR << "Failed to restore " << it->name << ": " << errorText(err);
      left.push_back(it->name);
    }
  }
  m_replaced.clear();
  // The folders it made, deepest first, while they are empty.
  for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) m_install.removeEmptyFolder(*it);
  m_madeFolders.clear();
  return left;
}

}  // namespace Nerith::PackageFiles
