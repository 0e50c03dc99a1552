/*
 * Works on files and folders below one folder held open as a descriptor, so that a name cannot
 * lead out of it through a link. A method taking a name typically goes through openParent, which
 * opens the name one part at a time and yields the last folder's descriptor plus the final part;
 * leafKind then tells what stands there, and an "at" system call acts on it. Failures come back as
 * errno values, with 0 for success. The object owns m_fd, and a value of -1 marks it as not open,
 * which the name methods report as EBADF.
 */
#include "nrplatform/RootedFolder.h"

#include "nrplatform/Durable.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FolderIdentity.h"

namespace nr::platform {
namespace {

// O_NOFOLLOW guards just the last part of a path. That is why names below the root are opened one
// part at a time: a single open of "a/b/c" would still follow a link at "a" or "b".
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Pipes, sockets and devices come out as Other. Link can be told only if the mode was read without
// following links, as leafKind does.
EntryKind kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

// The kind of `leaf` in the folder `dirFd`, None when missing.
int leafKind(int dirFd, const std::string& leaf, EntryKind& kind, struct stat* out = nullptr) {
  struct stat st {};
  // A missing entry is an answer here, not a failure: the call returns 0 with kind None. Callers
  // must therefore test both the returned error and the kind. `out` is filled only when the entry
  // exists.
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    kind = EntryKind::None;
    return errno == ENOENT ? 0 : errno;
  }
  kind = kindOf(st.st_mode);
  if (out) *out = st;
  return 0;
}

// Opens the folder `part` of `dirFd` without following a link.
int openSubfolder(int dirFd, const std::string& part, int& fd) {
  fd = ::openat(dirFd, part.c_str(), kDirFlags);
  if (fd >= 0) return 0;
  // Saved before leafKind runs, since its own system call may overwrite errno.
  const int err = errno;
  // With O_DIRECTORY and O_NOFOLLOW together, Linux may report a link as ENOTDIR, the same as a
  // plain file. A second look at the entry separates the two, so callers can rely on ELOOP meaning
  // a link.
  if (err == ENOTDIR || err == ELOOP) {
    EntryKind kind;
    leafKind(dirFd, part, kind);
    return kind == EntryKind::Link ? ELOOP : ENOTDIR;
  }
  return err;
}

// Cuts at each "/" and keeps empty parts: "a/b" gives "a" and "b", "a/" gives "a" and "". The `<=`
// in the loop lets the last part through even when it is empty, so the result has at least one
// part and back() on it is valid.
std::vector<std::string> splitName(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A descriptor closed when it goes.
struct Fd {
  // `owned` is false for a descriptor lent by openParent, which must stay open for its
  // RootedFolder. Don't copy an owning Fd: both copies would close the same number.
  int fd = -1;
  bool owned = true;
  ~Fd() {
    if (owned && fd >= 0) ::close(fd);
  }
};

// The entries of the open folder `folderFd`, with their kinds.
int listFd(int folderFd, std::vector<FolderEntry>& entries) {
  entries.clear();
  // closedir closes the descriptor given to fdopendir, so the listing runs on a copy and
  // `folderFd` stays open for the caller.
  const int fd = ::dup(folderFd);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // The copy shares the folder's read position: a second listing of one
  // open folder starts from its beginning too.
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    FolderEntry item;
    item.name = entry;
    // The result is not checked: an entry that vanishes between readdir and this call stays in the
    // list with kind None. The removal loops skip such entries.
    leafKind(folderFd, entry, item.kind);
    entries.push_back(std::move(item));
  }
  ::closedir(d);
  return 0;
}

// Removes depth first and keeps going after a failure, returning the first error met. Links are
// not removed: each is added to `left` under its full shown name and counts as ENOTEMPTY. For a
// tree "t" holding file "f" and link "l", "f" is unlinked, `left` gets "t/l", the final folder
// removal fails because "l" is still there, and the result is ENOTEMPTY.
int removeTreeAt(int parentFd, const std::string& leaf, const std::string& shown, std::vector<std::string>* left,
                 bool makeWritable) {
  Fd dir;
  if (int err = openSubfolder(parentFd, leaf, dir.fd)) return err;
  std::vector<FolderEntry> entries;
  if (int err = listFd(dir.fd, entries)) return err;
  // A folder its owner may not write to keeps its entries: the owner gets
  // write permission (nothing for anyone else).
  struct stat st {};
  // Entries can be unlinked only with write and search permission on the folder holding them, so
  // this comes before the loop. Mode 0555 becomes 0755: the owner's bits are added and the others
  // kept. The change goes through the open descriptor, so it hits the folder that was listed.
  if (makeWritable && ::fstat(dir.fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
    ::fchmod(dir.fd, (st.st_mode & 07777) | S_IRWXU);
  int result = 0;
  for (const auto& [entry, kind] : entries) {
    const std::string inner = shown + "/" + entry;
    int err = 0;
    if (kind == EntryKind::Link) {
      if (left) left->push_back(inner);
      err = ENOTEMPTY;
    } else if (kind == EntryKind::Folder) {
      err = removeTreeAt(dir.fd, entry, inner, left, makeWritable);
    } else if (kind != EntryKind::None && ::unlinkat(dir.fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err && !result) result = err;
  }
  // An entry already gone counts as removed. If something inside was kept, this call fails as
  // well, but the earlier, more telling error stays in `result`.
  if (::unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    if (!result) result = errno;
  }
  return result;
}

// Empties the open folder `dirFd` of a tree the caller made and removes
// it from `parentFd`: files, links and other entries are unlinked (a link
// is never followed), folders emptied the same way first.
int removeMadeTreeAt(int parentFd, const std::string& leaf, int dirFd) {
  // Unlike removeTreeAt, this takes the folder already opened, so that the folder the caller
  // checked is the one emptied. `dirFd` remains the caller's to close. Owner permissions are added
  // without asking, for instance 0500 becomes 0700.
  struct stat st {};
  if (::fstat(dirFd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(dirFd, (st.st_mode & 07777) | S_IRWXU);
  std::vector<FolderEntry> entries;
  if (int err = listFd(dirFd, entries)) return err;
  int result = 0;
  for (const auto& [entry, kind] : entries) {
    int err = 0;
    if (kind == EntryKind::Folder) {
      Fd sub;
      err = openSubfolder(dirFd, entry, sub.fd);
      if (!err) {
        err = removeMadeTreeAt(dirFd, entry, sub.fd);
      } else if (err == ELOOP && ::unlinkat(dirFd, entry.c_str(), 0) == 0) {
        err = 0;  // a link put in the folder's place meanwhile goes as a link
      }
      // A subfolder that someone else removed in the meantime is what was wanted anyway, so it
      // does not spoil the result.
      if (err == ENOENT) err = 0;
    } else if (kind != EntryKind::None && ::unlinkat(dirFd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err && !result) result = err;
  }
  if (::unlinkat(parentFd, leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !result) result = errno;
  return result;
}

}  // namespace

RootedFolder::~RootedFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

// The descriptor moves together with its write-back state, and the source is left at -1 so that
// its destructor does not close what now belongs here.
RootedFolder::RootedFolder(RootedFolder&& other) noexcept
    : m_fd(other.m_fd), m_path(std::move(other.m_path)), m_writeBack(other.m_writeBack) {
  other.m_fd = -1;
  other.m_writeBack = WriteBackError();
}

RootedFolder& RootedFolder::operator=(RootedFolder&& other) noexcept {
  // Without the self check, the object would close its own descriptor and then keep the dead
  // number.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    m_path = std::move(other.m_path);
    m_writeBack = other.m_writeBack;
    other.m_fd = -1;
    other.m_writeBack = WriteBackError();
  }
  return *this;
}

// Opens the root itself. On failure the returned object is not open and `error`, if given, holds
// the reason. Only the last part of `path` is refused as a link; links in earlier parts are
// followed by the system. "/data//" is taken as "/data", while "/" stays as it is.
RootedFolder RootedFolder::open(const std::string& path, int* error, bool create) {
  std::string p = path;
  // A final "/" would make the system follow a link in the last part.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  int err = 0;
  // A zero byte would end the C string early, and the system would open a shorter path than the
  // one given.
  if (p.empty() || p.find('\0') != std::string::npos) {
    err = EINVAL;
  } else {
    // Makes the last part only, so the folders above must exist. EEXIST is let through because the
    // open below decides whether what stands there is really a folder.
    if (create && ::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) err = errno;
    if (!err) {
      const int fd = ::open(p.c_str(), kDirFlags);
      if (fd >= 0) {
        if (error) *error = 0;
        return RootedFolder(fd, p);
      }
      err = errno;
      if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        err = (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ? ELOOP : ENOTDIR;
      }
    }
  }
  if (error) *error = err;
  return RootedFolder();
}

// For messages and for the path of an opened subfolder. The text is put together without looking
// at the disk, and an empty name stands for the root.
std::string RootedFolder::describe(std::string_view name) const {
  if (name.empty()) return m_path;
  return m_path + "/" + std::string(name);
}

namespace {

// Reads the facts that tell one folder from another made later under the same name. Inode numbers
// can be reused, so the birth time is added where the file system records it.
EntryInfo folderIdentity(int fd) {
  EntryInfo info;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    info.kind = EntryKind::Folder;
    info.device = st.st_dev;
    info.inode = st.st_ino;
    info.modifiedSeconds = st.st_mtim.tv_sec;
    info.mode = st.st_mode & 07777;
    struct statx sx {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. statx can succeed
    // without knowing the birth time, so stx_mask has to be tested before the field is used.
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
      info.bornSeconds = sx.stx_btime.tv_sec;
      info.bornNanoseconds = sx.stx_btime.tv_nsec;
    }
  }
  return info;
}

}  // namespace

EntryInfo RootedFolder::identity() const { return folderIdentity(m_fd); }

bool RootedFolder::validName(std::string_view name) { return layerNameFault(name) == NameFault::None; }

NameFault RootedFolder::nameFault(std::string_view name) { return layerNameFault(name); }

// Resolves all but the last part of `name`. For "a/b/c" it opens "a", then "b" inside it, closes
// "a", and returns "b" as owned with leaf "c". For "c" alone it lends m_fd with `owned` false, and
// closing that would break the RootedFolder. On an error `parentFd` is -1 and nothing is left to
// close. The leaf itself is not looked at and may be missing.
int RootedFolder::openParent(std::string_view name, int& parentFd, bool& owned, std::string& leaf) const {
  parentFd = -1;
  owned = false;
  if (m_fd < 0) return EBADF;
  if (!validName(name)) return EINVAL;
  std::vector<std::string> parts = splitName(name);
  leaf = parts.back();
  parts.pop_back();
  // A name of one part works in the folder itself: its descriptor is lent,
  // not copied.
  int fd = m_fd;
  for (const std::string& part : parts) {
    int next = -1;
    const int err = openSubfolder(fd, part, next);
    // The previous step is closed before the error test, so a failure halfway down leaks nothing.
    // m_fd, the first step, is never closed here because `owned` starts false.
    if (owned) ::close(fd);
    owned = false;
    if (err) return err;
    fd = next;
    owned = true;
  }
  parentFd = fd;
  return 0;
}

namespace {

// What an entry's status says of it.
void FillInfo(const struct stat& st, EntryInfo& info) {
  info.size = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can have far less allocated than its size.
  info.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.modifiedSeconds = st.st_mtim.tv_sec;
  info.changedSeconds = st.st_ctim.tv_sec;
  info.changedNanoseconds = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
  info.mode = st.st_mode & 07777;
}

}  // namespace

int RootedFolder::stat(std::string_view name, EntryInfo& info) const { return statEntry(name, info, false); }

int RootedFolder::statBorn(std::string_view name, EntryInfo& info) const { return statEntry(name, info, true); }

// A missing entry, or a missing folder on the way to it, gives 0 with kind None. Other failures,
// such as a link on the way, come back as errors. `info` is reset first, so old values never
// survive a failed call.
int RootedFolder::statEntry(std::string_view name, EntryInfo& info, bool born) const {
  info = EntryInfo();
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err == ENOENT ? 0 : err;
  struct stat st {};
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind, &st)) return err;
  info.kind = kind;
  if (kind == EntryKind::None) return 0;
  FillInfo(st, info);
  if (!born) return 0;
  struct statx sx {};
  // This is a second lookup by name, and the entry may have been replaced since the first. The
  // birth time is taken only if the inode still matches, so that one result does not mix two
  // files.
  if (::statx(parent.fd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_INO, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME) && sx.stx_ino == st.st_ino) {
    info.bornSeconds = sx.stx_btime.tv_sec;
    info.bornNanoseconds = sx.stx_btime.tv_nsec;
  }
  return 0;
}

// None covers both a missing entry and a failed lookup. Use stat where the difference matters.
EntryKind RootedFolder::kind(std::string_view name) const {
  EntryInfo info;
  return stat(name, info) == 0 ? info.kind : EntryKind::None;
}


int RootedFolder::list(std::string_view name, std::vector<FolderEntry>& entries) const {
  entries.clear();
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  Fd folder;
  if (int err = openSubfolder(parent.fd, leaf, folder.fd)) return err;
  return listFd(folder.fd, entries);
}

int RootedFolder::listRoot(std::vector<FolderEntry>& entries) const {
  if (m_fd < 0) return EBADF;
  return listFd(m_fd, entries);
}

// The result has its own descriptor and does not depend on this object staying open.
RootedFolder RootedFolder::openFolder(std::string_view name, int* error) const {
  Fd parent;
  std::string leaf;
  int err = openParent(name, parent.fd, parent.owned, leaf);
  int fd = -1;
  if (!err) err = openSubfolder(parent.fd, leaf, fd);
  if (error) *error = err;
  if (err) return RootedFolder();
  return RootedFolder(fd, describe(name));
}

int RootedFolder::makeFolder(std::string_view name, unsigned mode) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  return ::mkdirat(parent.fd, leaf.c_str(), mode) == 0 ? 0 : errno;
}

// Walks down like openParent but makes each missing part. If "a" exists, "a/b/c" adds "a/b" and
// then "a/b/c" to `made`, outermost first. Parts made before a failure are not taken back, and
// `made` tells the caller which they are. An existing folder is accepted and keeps its mode.
int RootedFolder::makeFolders(std::string_view name, std::vector<std::string>* made, unsigned mode) {
  if (m_fd < 0) return EBADF;
  if (!validName(name)) return EINVAL;
  int fd = m_fd;
  bool owned = false;
  std::string sofar;
  for (const std::string& part : splitName(name)) {
    sofar += sofar.empty() ? part : "/" + part;
    int next = -1;
    int err = openSubfolder(fd, part, next);
    if (err == ENOENT) {
      if (::mkdirat(fd, part.c_str(), mode) == 0) {
        if (made) made->push_back(sofar);
        // mkdirat returns no descriptor, so the new folder is opened by name, again without
        // following a link that may have replaced it.
        err = openSubfolder(fd, part, next);
      } else {
        err = errno;
        // Another caller made it meanwhile.
        if (err == EEXIST) err = openSubfolder(fd, part, next);
      }
    }
    if (owned) ::close(fd);
    if (err) return err;
    fd = next;
    owned = true;
  }
  if (owned) ::close(fd);
  return 0;
}

// On success the caller owns `fd` and must close it; on failure it is -1. Only regular files are
// handed out.
int RootedFolder::openFile(std::string_view name, int flags, unsigned mode, int& fd) const {
  fd = -1;
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  // Non-blocking first, so that a pipe put in a file's place cannot hold the
  // caller; the flag is taken back once the entry is known to be a file.
  const int opened = ::openat(parent.fd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (opened < 0) {
    const int err = errno;
    if (err == ELOOP) return ELOOP;
    EntryKind kind;
    leafKind(parent.fd, leaf, kind);
    if (kind == EntryKind::Link) return ELOOP;
    return err;
  }
  struct stat st {};
  // The type is checked on the open descriptor, not by name, so the answer holds for exactly what
  // was opened. A folder opens without error for reading, which is why it has to be caught here.
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(opened);
    return err;
  }
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (!(flags & O_NONBLOCK)) ::fcntl(opened, F_SETFL, ::fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  fd = opened;
  return 0;
}

// Returns EFBIG for a file larger than `maxBytes`; one of exactly that size is accepted.
int RootedFolder::readFile(std::string_view name, std::string& data, std::uint64_t maxBytes) const {
  data.clear();
  Fd file;
  if (int err = openFile(name, O_RDONLY, 0, file.fd)) return err;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return errno;
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return EFBIG;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    // The file may grow after its size was read. With a limit of 10, a file of 8 bytes passes the
    // first test, but if it has 12 by the time it is read, this test stops it and no cut-off
    // content is returned.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
      data.clear();
      return EFBIG;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

// The data reaches the disk through writeFileWith, so this lambda only has to fill the descriptor
// it is given. The lambda holds a view, and the caller's bytes must stay valid until the call
// returns.
int RootedFolder::writeFile(std::string_view name, std::string_view data, unsigned mode) {
  return writeFileWith(name, mode, [data](int fd) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes with data left is turned into an error, since retrying it could loop
      // forever.
      if (w <= 0) return w < 0 ? errno : EIO;
      off += static_cast<std::size_t>(w);
    }
    return 0;
  });
}

int RootedFolder::writeFileWith(std::string_view name, unsigned mode, const DurableFill& fill,
                                const DurableOptions& options) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  // Only a missing entry or a regular file may be replaced. The new content is produced by `fill`
  // and put in place by replaceDurably.
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (kind == EntryKind::Link) return ELOOP;
  if (kind == EntryKind::Folder) return EISDIR;
  if (kind == EntryKind::Other) return EINVAL;
  return replaceDurably(parent.fd, leaf, mode, fill, options);
}

int RootedFolder::syncFolder(std::string_view name) const {
  if (m_fd < 0) return EBADF;
  if (name.empty()) return nr::platform::syncFolder(m_fd);
  RootedFolder folder = openFolder(name);
  return folder.isOpen() ? nr::platform::syncFolder(folder.m_fd) : ENOENT;
}

int RootedFolder::syncFile(std::string_view name) const {
  int fd = -1;
  if (int err = openFile(name, O_RDONLY, 0, fd)) return err;
  const int err = nr::platform::syncFileData(fd);
  ::close(fd);
  return err;
}

// Both volume calls pass the same m_writeBack, so what one records there is at hand for the other.
int RootedFolder::syncVolume() const { return m_fd < 0 ? EBADF : nr::platform::syncVolume(m_fd, m_writeBack); }

void RootedFolder::flushVolumeAhead() const {
  if (m_fd >= 0) nr::platform::flushVolumeAhead(m_fd, m_writeBack);
}

// Recognises names of the form ".<name>.nrtmp.<pid>.<n>". In ".a.txt.nrtmp.123.4" the mark is at
// 6, so the name is "a.txt" and the pid 123. The last mark counts, so a name may contain the mark
// itself. `name` and `pid` are set only when the whole entry fits.
bool RootedFolder::temporaryOf(std::string_view entry, std::string* name, long* pid) {
  static constexpr std::string_view kMark = ".nrtmp.";
  if (entry.size() < 2 || entry[0] != '.') return false;
  const std::size_t mark = entry.rfind(kMark);
  // A mark at 1 would leave no characters for the name between it and the leading dot.
  if (mark == std::string_view::npos || mark < 2) return false;
  // "<pid>.<n>": two runs of digits.
  const std::string_view tail = entry.substr(mark + kMark.size());
  const std::size_t dot = tail.find('.');
  const auto digits = [](std::string_view d) {
    // At most 18 digits, so that the number fits a 64-bit long and std::stol does not throw.
    return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dot == std::string_view::npos || !digits(tail.substr(0, dot)) || !digits(tail.substr(dot + 1))) return false;
  if (name) *name = std::string(entry.substr(1, mark - 1));
  if (pid) *pid = std::stol(std::string(tail.substr(0, dot)));
  return true;
}

int RootedFolder::removeFile(std::string_view name) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  switch (kind) {
    case EntryKind::None: return ENOENT;
    case EntryKind::Link: return ELOOP;
    case EntryKind::Folder: return EISDIR;
    // File and Other both end up here, so pipes and sockets can be removed as well.
    default: break;
  }
  return ::unlinkat(parent.fd, leaf.c_str(), 0) == 0 ? 0 : errno;
}

int RootedFolder::removeEntry(std::string_view name) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Link) return ELOOP;
  // unlinkat needs AT_REMOVEDIR for a folder and refuses it for anything else. A folder that still
  // has entries is not removed.
  return ::unlinkat(parent.fd, leaf.c_str(), kind == EntryKind::Folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int RootedFolder::removeEmptyFolder(std::string_view name) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Link) return ELOOP;
  if (kind != EntryKind::Folder) return ENOTDIR;
  return ::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

int RootedFolder::removeTree(std::string_view name, std::vector<std::string>* left) {
  return removeTree(name, left, false);
}

// Links met inside are appended to `left`, which is not cleared first, with names relative to this
// folder, since `name` is passed on as the shown prefix.
int RootedFolder::removeTree(std::string_view name, std::vector<std::string>* left, bool makeWritable) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Link) return ELOOP;
  if (kind != EntryKind::Folder) return ENOTDIR;
  return removeTreeAt(parent.fd, leaf, std::string(name), left, makeWritable);
}

// Removes a tree only if the folder now at `name` is still the one described by `made`, which the
// caller took when making it; otherwise the result is ESTALE and nothing is touched. Links inside
// are removed too, unlike in removeTree.
int RootedFolder::removeMadeTree(std::string_view name, const EntryInfo& made) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  Fd dir;
  if (int err = openSubfolder(parent.fd, leaf, dir.fd)) return err;
  const EntryInfo now = folderIdentity(dir.fd);
  if (now.kind != EntryKind::Folder || !detail::sameFolder(made, now)) return ESTALE;
  return removeMadeTreeAt(parent.fd, leaf, dir.fd);
}

int RootedFolder::setMode(std::string_view name, unsigned mode) {
  Fd parent;
  std::string leaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  EntryKind kind;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Link) return ELOOP;
  if (kind != EntryKind::File && kind != EntryKind::Folder) return EINVAL;
  // The mode is changed through an open descriptor, because changing it by name could follow a
  // link put there after the check above. O_NONBLOCK keeps a pipe swapped in from blocking the
  // open, and the fstat then turns it away.
  Fd entry;
  if (kind == EntryKind::Folder) {
    if (int err = openSubfolder(parent.fd, leaf, entry.fd)) return err;
  } else {
    entry.fd = ::openat(parent.fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (entry.fd < 0) return errno == ELOOP ? ELOOP : errno;
    struct stat st {};
    if (::fstat(entry.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  }
  return ::fchmod(entry.fd, mode & 07777) == 0 ? 0 : errno;
}

int RootedFolder::rename(std::string_view from, std::string_view to, bool replace) {
  return renameTo(from, *this, to, replace);
}

// Both parents are resolved by their own roots, so an entry can move between two open folders. The
// system refuses the move with EXDEV if they lie on different file systems.
int RootedFolder::renameTo(std::string_view from, const RootedFolder& target, std::string_view to, bool replace) {
  Fd fromParent, toParent;
  std::string fromLeaf, toLeaf;
  if (int err = openParent(from, fromParent.fd, fromParent.owned, fromLeaf)) return err;
  if (int err = target.openParent(to, toParent.fd, toParent.owned, toLeaf)) return err;
  EntryKind kind;
  if (int err = leafKind(fromParent.fd, fromLeaf, kind)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Link) return ELOOP;
  EntryKind existing;
  if (int err = leafKind(toParent.fd, toLeaf, existing)) return err;
  if (existing == EntryKind::Link) return ELOOP;
  if (existing != EntryKind::None && !replace) return EEXIST;
  // The EEXIST test above can be outdated by now. RENAME_NOREPLACE makes the system itself refuse
  // an entry that appeared in between.
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(fromParent.fd, fromLeaf.c_str(), toParent.fd, toLeaf.c_str(), flags) != 0) return errno;
  return 0;
}

// Moves a file or a link out of the way to `to`, removing a file or link already there. Unlike in
// renameTo, a link at `name` is accepted and moved as a link.
int RootedFolder::setAside(std::string_view name, std::string_view to) {
  Fd parent, toParent;
  std::string leaf, toLeaf;
  if (int err = openParent(name, parent.fd, parent.owned, leaf)) return err;
  if (int err = openParent(to, toParent.fd, toParent.owned, toLeaf)) return err;
  EntryKind kind, there;
  if (int err = leafKind(parent.fd, leaf, kind)) return err;
  if (int err = leafKind(toParent.fd, toLeaf, there)) return err;
  if (kind == EntryKind::None) return ENOENT;
  if (kind == EntryKind::Folder || there == EntryKind::Folder) return EISDIR;
  if (kind == EntryKind::Other || there == EntryKind::Other) return EINVAL;
  // Unlinking a link removes the link, not what it names.
  if (there != EntryKind::None && ::unlinkat(toParent.fd, toLeaf.c_str(), 0) != 0 && errno != ENOENT) return errno;
  // `to` was emptied just before, so anything found there now came from someone else and is left
  // alone with EEXIST.
  if (::renameat2(parent.fd, leaf.c_str(), toParent.fd, toLeaf.c_str(), RENAME_NOREPLACE) != 0) return errno;
  return 0;
}

// Swaps two regular files in one step, so neither name is missing at any moment. Both must exist,
// and each end goes through the same checks.
int RootedFolder::exchange(std::string_view from, const RootedFolder& target, std::string_view to) {
  Fd fromParent, toParent;
  std::string fromLeaf, toLeaf;
  if (int err = openParent(from, fromParent.fd, fromParent.owned, fromLeaf)) return err;
  if (int err = target.openParent(to, toParent.fd, toParent.owned, toLeaf)) return err;
  for (const auto& [fd, leaf] : {std::pair<int, const std::string*>{fromParent.fd, &fromLeaf}, {toParent.fd, &toLeaf}}) {
    EntryKind kind;
    if (int err = leafKind(fd, *leaf, kind)) return err;
    if (kind == EntryKind::None) return ENOENT;
    if (kind == EntryKind::Link) return ELOOP;
    if (kind == EntryKind::Folder) return EISDIR;
    if (kind != EntryKind::File) return EINVAL;
  }
  if (::renameat2(fromParent.fd, fromLeaf.c_str(), toParent.fd, toLeaf.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    // Missing support shows up as different codes depending on the kernel and file system. They
    // are folded into EINVAL, which renameat2 itself gives for a flag the file system does not
    // take.
    return err == ENOSYS || err == EOPNOTSUPP ? EINVAL : err;
  }
  return 0;
}

// The copy has a descriptor of its own, so either object can be closed first. The write-back state
// is not passed on to it.
RootedFolder RootedFolder::duplicate() const {
  if (m_fd < 0) return RootedFolder();
  const int fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? RootedFolder() : RootedFolder(fd, m_path);
}

int RootedFolder::linkTo(std::string_view from, const RootedFolder& target, std::string_view to) const {
  Fd file;
  if (int err = openFile(from, O_RDONLY, 0, file.fd)) return err;
  Fd toParent;
  std::string toLeaf;
  if (int err = target.openParent(to, toParent.fd, toParent.owned, toLeaf)) return err;
  // The open file itself gets the new name: a link put at `from` meanwhile
  // is not what is linked.
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
  // The path under /proc is itself a link to the open file. AT_SYMLINK_FOLLOW is needed to link
  // the file behind it, and an existing entry at `to` gives EEXIST.
  if (::linkat(AT_FDCWD, self.c_str(), toParent.fd, toLeaf.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  return 0;
}

// ELOOP, EINVAL and EBADF get their own texts because the methods here use them in a narrower
// sense than the system's wording conveys.
std::string RootedFolder::errorText(int error) {
  switch (error) {
    case 0: return "no error";
    case ELOOP: return "a link is in the way";
    case EINVAL:
      return "not a name this folder takes (empty, absolute, \".\" or \"..\", or one Windows reads as "
             "another file: a device, a stream, a trailing dot or blank, a short name, a refused character), "
             "or not a plain file";
    case EBADF: return "the folder is not open";
    default: return std::strerror(error);
  }
}

}  // namespace nr::platform
