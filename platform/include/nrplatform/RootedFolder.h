#pragma once
// A folder opened once, and the only door to the files below it.
//
// Every name is relative ("data/a.pak", parts separated by "/") and is
// walked one part at a time from the folder's descriptor, never following a
// link: a link anywhere on the way, or at the name itself, is refused, as
// are "", ".", "..", an absolute name, an empty part and a NUL. Nothing
// outside the folder can be reached whatever a name says, and a folder
// renamed or a link swapped in meanwhile cannot redirect a call. A link
// found below the folder is the user's: it is neither followed nor removed.
//
// A name's every part must pass the one rule of names (PathRules.h): no
// part is a device, a stream, a short name or ends in a dot or blank, so no
// name that passes here is special on Windows. "\" is no separator here
// and no part holds one: names from outside go through relativeName().
//
// Errors are errno values: EINVAL for a name this class does not take,
// ELOOP for a link on the way or at the name, ENOTDIR for a file where a
// folder is meant, EISDIR for a folder where a file is meant, EBADF when
// the folder is not open; otherwise what the system call gave.
//
// An object may be used from several threads at once (each call opens what
// it walks); moving or closing it while a call runs is not allowed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nrplatform/Durable.h"
#include "nrplatform/PathRules.h"

namespace nr::platform {

enum class EntryKind { None, File, Folder, Link, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::None;
  std::uint64_t size = 0;
  // Bytes of the disk the entry holds (its blocks; less than its size for a
  // sparse file).
  std::uint64_t allocated = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedSeconds = 0;
  // When its status last changed (a write, a rename, a new file made at
  // the name: a file made anew under an inode number used before differs).
  std::int64_t changedSeconds = 0;
  std::uint32_t changedNanoseconds = 0;
  // Permission bits (07777).
  std::uint32_t mode = 0;
  // When it was made, where the file system tells (identity() only; both 0
  // when it does not).
  std::int64_t bornSeconds = 0;
  std::uint32_t bornNanoseconds = 0;
};

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::None;
};

class RootedFolder {
 public:
  RootedFolder() = default;
  ~RootedFolder();
  RootedFolder(RootedFolder&& other) noexcept;
  RootedFolder& operator=(RootedFolder&& other) noexcept;
  RootedFolder(const RootedFolder&) = delete;
  RootedFolder& operator=(const RootedFolder&) = delete;

  // Opens the folder at `path`. The path's last part must be a folder and
  // not a link; the parts before it are resolved as the system does. With
  // `create`, a missing last folder is made first (its parent must exist).
  static RootedFolder open(const std::string& path, int* error = nullptr, bool create = false);

  bool isOpen() const { return m_fd >= 0; }
  // The path it was opened with: for log texts, never for file work.
  const std::string& path() const { return m_path; }
  // `path()` joined with a name, for log texts only.
  std::string describe(std::string_view name) const;
  // Device and inode of the folder itself, and when it was made.
  EntryInfo identity() const;

  // True when `name` is a name this class takes (see above).
  static bool validName(std::string_view name);
  // Why a name is not taken (NameFault::None when it is).
  static NameFault nameFault(std::string_view name);

  // The entry at `name` itself (a link is reported as a link). A missing
  // entry is 0 with kind None; a link or file on the way is ELOOP/ENOTDIR.
  int stat(std::string_view name, EntryInfo& info) const;
  // The same with the entry's birth time where the file system keeps one
  // (0 where it keeps none).
  int statBorn(std::string_view name, EntryInfo& info) const;
  // The kind of the entry, None when missing or not reachable.
  EntryKind kind(std::string_view name) const;

  // The folder's entries (without "." and ".."), in no particular order.
  int list(std::string_view name, std::vector<FolderEntry>& entries) const;
  int listRoot(std::vector<FolderEntry>& entries) const;
  // A folder below this one, as a folder of its own.
  RootedFolder openFolder(std::string_view name, int* error = nullptr) const;

  // Makes one folder (EEXIST when something is there already).
  int makeFolder(std::string_view name, unsigned mode = 0755);
  // Makes every missing folder of `name`; `made` (when given) receives the
  // names of the folders this call made, outermost first.
  int makeFolders(std::string_view name, std::vector<std::string>* made = nullptr, unsigned mode = 0755);

  // open(2) of a file below the folder; O_NOFOLLOW and O_CLOEXEC are always
  // added, O_CREAT makes the file in its (existing) folder. The caller owns
  // the descriptor.
  int openFile(std::string_view name, int flags, unsigned mode, int& fd) const;
  // The whole file, refused with EFBIG when it is larger than `maxBytes`.
  int readFile(std::string_view name, std::string& data, std::uint64_t maxBytes) const;
  // Writes a whole file: a temporary file beside it, synced, renamed over
  // it, the folder synced (replaceDurably), so a reader sees the old file or
  // the new one, also after a power cut. A link or folder at the name is
  // refused, not replaced.
  int writeFile(std::string_view name, std::string_view data, unsigned mode = 0644);
  // The same with the content written by `fill` into the temporary file.
  int writeFileWith(std::string_view name, unsigned mode, const DurableFill& fill,
                    const DurableOptions& options = {});
  // Makes the data of the file `name` durable (fdatasync).
  int syncFile(std::string_view name) const;
  // Makes the entries of the folder (`name` below this one, or this one)
  // durable.
  int syncFolder(std::string_view name = {}) const;
  // Makes everything written on this folder's file system durable in one
  // wait (nrplatform/Durable.h, syncVolume). A write-back error any sync or
  // flush of this object saw fails it, and every later one.
  int syncVolume() const;
  // The same ahead of a sync, promising nothing (flushVolumeAhead); the
  // error it meets is kept for syncVolume.
  void flushVolumeAhead() const;
  // True when `entry` (one part) is the name of a temporary file writeFile
  // makes (".<name>.nrtmp.<pid>.<n>"); `name` and `pid` get its parts.
  static bool temporaryOf(std::string_view entry, std::string* name = nullptr, long* pid = nullptr);

  // Removes a file (not a folder, not a link).
  int removeFile(std::string_view name);
  // Removes a file, or an empty folder; never a link.
  int removeEntry(std::string_view name);
  // Removes a folder when it is empty (ENOTEMPTY otherwise).
  int removeEmptyFolder(std::string_view name);
  // Removes a folder and what it holds, walking without following links.
  // Links found inside are left, with the folders that hold them: the call
  // then ends with ENOTEMPTY and `left` (when given) names them. Only for a
  // folder the caller knows to be its own.
  int removeTree(std::string_view name, std::vector<std::string>* left = nullptr);
  // The same; with `makeWritable`, a folder of the tree that its owner may
  // not write to is given its owner's write permission first.
  int removeTree(std::string_view name, std::vector<std::string>* left, bool makeWritable);

  // Removes a folder this caller made, with everything in it, for a folder
  // whose every entry is the caller's or a program's it ran there (an
  // unpack). `made` is the folder's identity() (openFolder(name).identity())
  // taken when the caller made it: when the folder at `name` is not that
  // folder (device and inode, and birth time where both tell one) the call
  // removes nothing and gives ESTALE. Links inside are removed as entries,
  // never followed; a folder of the tree its owner may not write to gets its
  // owner's permissions first. A link at `name` itself is refused (ELOOP).
  int removeMadeTree(std::string_view name, const EntryInfo& made);

  // Sets the permission bits of a file or folder (never a link).
  int setMode(std::string_view name, unsigned mode);

  // Moves a record that is not to be read out of the way: the file, or the
  // link itself (never what it names), at `name` goes to `to` below this
  // folder (one file system), a file or link at `to` going first. A folder at either end is
  // refused (EISDIR), as is anything that is no file or link (EINVAL).
  int setAside(std::string_view name, std::string_view to);

  // Renames an entry below this folder to another name below it. Without
  // `replace` an existing target gives EEXIST. A link at either end is
  // refused; a folder replaces only an empty folder.
  int rename(std::string_view from, std::string_view to, bool replace);
  // The same, from below this folder to below `target` (one file system).
  int renameTo(std::string_view from, const RootedFolder& target, std::string_view to, bool replace);
  // Swaps the file at `from` (below this folder) and the file at `to` (below
  // `target`, one file system) in one step: each name then holds the other's
  // file. Both must be files: ENOENT when one is missing, ELOOP for a link,
  // EISDIR or EINVAL for anything else; EINVAL also where the file system
  // cannot swap (the caller moves the files one at a time instead).
  int exchange(std::string_view from, const RootedFolder& target, std::string_view to);

  // Text of an error of this class ("a link is in the way" for ELOOP).
  static std::string errorText(int error);

  // A second handle on the same folder (its own descriptor).
  RootedFolder duplicate() const;
  // Makes the file at `from` (a file, never a link) a second name `to` below
  // `target` (a hard link; EXDEV across file systems). The file linked is the
  // one opened, whatever is swapped in meanwhile. `to` must not exist.
  int linkTo(std::string_view from, const RootedFolder& target, std::string_view to) const;

 private:
  RootedFolder(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  // The folder that holds `name`'s last part (`owned`: a descriptor the
  // caller closes; else this folder's own, lent) and that part.
  int openParent(std::string_view name, int& parentFd, bool& owned, std::string& leaf) const;
  // stat() and, with `born`, statBorn().
  int statEntry(std::string_view name, EntryInfo& info, bool born) const;

  int m_fd = -1;
  std::string m_path;
  mutable WriteBackError m_writeBack;  // of m_fd
};

}  // namespace nr::platform
