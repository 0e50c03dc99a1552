/*
 * Makes randomly named private folders below a parent, fills them by link, copy or rename, lists
 * their content and removes them again. A folder object holds its own handle, a duplicate of the
 * parent's handle, its name and the identity read when it was opened; removal relies on that
 * identity, not on the name alone. When a ledger is attached, creation is noted before and after
 * the folder is made, and removal notes it gone, so a later sweep can find what a killed process
 * left. Calls that fill or walk the folder need it open, and discarding ends its use.
 */
#include "nrplatform/StagingFolder.h"

#include "nrplatform/PathRules.h"
#include "nrplatform/StagingLedger.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "CopyBytes.h"
#include "FolderIdentity.h"

namespace nr::platform {
namespace {

// The root is depth 0, so a folder 256 levels down is still listed and one at 257 is refused.
constexpr int kMaxDepth = 256;
constexpr int kMakeAttempts = 16;

// "a/b/c" gives "a/b"; "c" gives an empty string, which makeParents takes as nothing to make.
std::string parentOf(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

// Makes the folders holding `name` below `folder`.
int makeParents(RootedFolder& folder, std::string_view name) {
  const std::string parent = parentOf(name);
  return parent.empty() ? 0 : folder.makeFolders(parent, nullptr, 0700);
}

int walkAt(const RootedFolder& root, const std::string& folder, int depth, std::vector<std::string>& files,
           std::vector<std::string>* folders, std::string* bad) {
  if (depth > kMaxDepth) {
    if (bad) *bad = folder;
    return ELOOP;
  }
  std::vector<FolderEntry> entries;
  if (int err = folder.empty() ? root.listRoot(entries) : root.list(folder, entries)) {
    if (bad) *bad = folder;
    return err;
  }
  // Makes the result independent of directory order. It sorts per folder, not by full path: folder
  // "a" holding "x" beside file "a.txt" yields "a/x" first, then "a.txt".
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  for (const FolderEntry& e : entries) {
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    // A name Windows would not open as the file it names (a device, a
    // stream, a trailing dot, a short name, ...).
    if (e.kind != EntryKind::None && partFault(e.name) != NameFault::None) {
      if (bad) *bad = name;
      return EINVAL;
    }
    switch (e.kind) {
      case EntryKind::File: files.push_back(name); break;
      case EntryKind::Folder:
        // Pushed before descending, so a parent comes ahead of its subfolders in the list.
        if (folders) folders->push_back(name);
        if (int err = walkAt(root, name, depth + 1, files, folders, bad)) return err;
        break;
      case EntryKind::None: break;  // gone meanwhile
      // Links are refused rather than followed.
      case EntryKind::Link:
        if (bad) *bad = name;
        return ELOOP;
      default:
        if (bad) *bad = name;
        return EINVAL;
    }
  }
  return 0;
}

// Copies the open file `in` into the new file `name` below `folder`.
int copyInto(int in, RootedFolder& folder, std::string_view name, unsigned mode) {
  int out = -1;
  // Returns before the cleanup below: with O_EXCL an existing file of this name makes the open
  // fail, and that file must not be removed.
  if (int err = folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, mode & 0777, out)) return err;
  int err = detail::copyBytes(in, out);
  // A delayed write error may surface only at close; an earlier copy error takes precedence.
  if (::close(out) != 0 && !err) err = errno;
  if (err) folder.removeFile(name);
  return err;
}

}  // namespace

StagingFolder StagingFolder::opened(const RootedFolder& parent, std::string name, int* error) {
  int err = 0;
  StagingFolder s;
  s.m_folder = parent.openFolder(name, &err);
  if (!err) {
    s.m_parent = parent.duplicate();
    if (!s.m_parent.isOpen()) err = EBADF;
  }
  if (err) {
    if (error) *error = err;
    return StagingFolder();
  }
  s.m_name = std::move(name);
  s.m_made = s.m_folder.identity();
  if (error) *error = 0;
  return s;
}

StagingFolder StagingFolder::makeNamed(RootedFolder& parent, std::string_view name, int* error) {
  if (const int err = parent.makeFolder(name, 0700)) {
    if (error) *error = err;
    return StagingFolder();
  }
  return opened(parent, std::string(name), error);
}

StagingFolder StagingFolder::make(RootedFolder& parent, std::string_view prefix, int* error) {
  return makeRecorded(parent, prefix, nullptr, error);
}

// Only EEXIST leads to another try, with a fresh random name; any other error ends the loop. The
// starting value of EEXIST lets the first attempt run, and is what the caller gets once all
// attempts collide.
StagingFolder StagingFolder::makeRecorded(RootedFolder& parent, std::string_view prefix,
                                          const std::shared_ptr<StagingLedger>& ledger, int* error) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kMakeAttempts && err == EEXIST; ++attempt) {
    const std::string name = std::string(prefix) + "." + detail::randomHex();
    // Named in the ledger before it is made: a kill in between leaves an
    // empty folder the ledger names.
    if (ledger && (err = ledger->noteMaking(name))) break;
    StagingFolder s = makeNamed(parent, name, &err);
    if (ledger && !err) err = ledger->noteMade(name, s.identity());
    if (!err) {
      s.m_ledger = ledger;
      if (error) *error = 0;
      return s;
    }
    // Not made (something of that name was there), or not recorded.
    if (ledger) {
      // The ledger is not attached to `s` yet, so discard cannot note the removal itself; the next
      // call does.
      if (s.isOpen()) s.discard();
      ledger->noteGone(name);
    }
  }
  if (error) *error = err;
  return StagingFolder();
}

StagingFolder StagingFolder::makeBeside(std::string_view prefix, int* error) {
  if (!m_parent.isOpen()) {
    if (error) *error = EBADF;
    return StagingFolder();
  }
  // The sibling shares this folder's ledger, or goes unrecorded if there is none.
  return makeRecorded(m_parent, prefix, m_ledger, error);
}

// Opens a folder by a name and identity kept from earlier. If the name now leads to a different
// folder, the result is ESTALE and a closed object.
StagingFolder StagingFolder::reopen(const RootedFolder& parent, std::string_view name, const EntryInfo& made,
                                    int* error) {
  int err = 0;
  StagingFolder s = opened(parent, std::string(name), &err);
  if (err) {
    if (error) *error = err;
    return StagingFolder();
  }
  if (!detail::sameFolder(made, s.m_made)) {
    if (error) *error = ESTALE;
    return StagingFolder();
  }
  s.m_made = made;
  if (error) *error = 0;
  return s;
}

bool StagingFolder::isEmpty() const {
  std::vector<FolderEntry> entries;
  // A listing that fails counts as not empty.
  return m_folder.listRoot(entries) == 0 && entries.empty();
}

int StagingFolder::walk(std::vector<std::string>& files, std::vector<std::string>* folders, std::string* bad) const {
  files.clear();
  if (folders) folders->clear();
  if (!isOpen()) return EBADF;
  // Handed to the caller only on success; after an error `folders` stays empty, while `files` may
  // hold what was found so far.
  std::vector<std::string> allFolders;
  if (int err = walkAt(m_folder, std::string(), 0, files, &allFolders, bad)) return err;
  // Two names Windows opens as one (case, trailing dots): refused too.
  NameKeys keys;
  for (const std::string& f : files)
    if (!keys.add(f)) {
      if (bad) *bad = f;
      return EINVAL;
    }
  if (folders) *folders = std::move(allFolders);
  return 0;
}

// Tries a hard link first, which shares the source's data, so a later write through either name
// shows in both. Only three link errors lead to a copy; others, such as EEXIST, are returned.
int StagingFolder::linkIn(const RootedFolder& from, std::string_view fromName, std::string_view name) {
  if (!isOpen()) return EBADF;
  if (int err = makeParents(m_folder, name)) return err;
  const int err = from.linkTo(fromName, m_folder, name);
  if (err != EXDEV && err != EPERM && err != EMLINK) return err;
  // Another file system below the source (a mount), or no links there: a copy.
  int in = -1;
  if (int e = from.openFile(fromName, O_RDONLY, 0, in)) return e;
  struct stat st {};
  // Permission bits only: a source of mode 04755 is copied with 0755.
  const unsigned mode = ::fstat(in, &st) == 0 ? unsigned(st.st_mode & 0777) : 0644u;
  const int copied = copyInto(in, m_folder, name, mode);
  ::close(in);
  return copied;
}

// No copy fallback here, unlike linkIn: a rename error goes straight back to the caller.
int StagingFolder::moveIn(RootedFolder& from, std::string_view fromName, std::string_view name, bool replace) {
  if (!isOpen()) return EBADF;
  if (int err = makeParents(m_folder, name)) return err;
  return from.renameTo(fromName, m_folder, name, replace);
}

int StagingFolder::rename(std::string_view from, std::string_view to, bool replace) {
  if (!isOpen()) return EBADF;
  if (int err = makeParents(m_folder, to)) return err;
  return m_folder.rename(from, to, replace);
}

int StagingFolder::discard() {
  if (!m_parent.isOpen() || m_name.empty()) return EBADF;
  m_folder = RootedFolder();
  // On other errors the ledger still names the folder, so StagingLedger::sweep can try again.
  const int err = m_parent.removeMadeTree(m_name, m_made);
  // Gone, or another entry in its place: the folder made is no more.
  if (m_ledger && (err == 0 || err == ENOENT || err == ESTALE || err == ELOOP)) m_ledger->noteGone(m_name);
  // Cleared even when removal failed, so a second discard returns EBADF.
  m_ledger.reset();
  m_parent = RootedFolder();
  m_name.clear();
  m_made = EntryInfo();
  return err == ENOENT ? 0 : err;
}

}  // namespace nr::platform
