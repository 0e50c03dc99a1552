/*
 * Moves a file or folder so that a failed step is undone rather than left half done.
 * moveFileAtomically checks both paths first, then tries a single rename when the destination
 * folder is on the source's device. Otherwise a regular file is copied to a hidden sibling of the
 * destination, put in place under the final name, and only then is the source removed. Errors are
 * carried as errno values and turned into Windows codes when the result is built.
 */
#include "nrplatform/FileMove.h"

#include "nrplatform/Durable.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CopyBytes.h"

namespace nr::platform {
namespace {

// The name stays in the folder of path, so a later rename or link between the two does not cross
// file systems. For "/data/a.txt", tag "nr-move", process 42 and serial 0 it is
// "/data/.a.txt.nr-move.42.0". The atomic counter keeps names apart between threads of one
// process.
std::string siblingName(const std::string& path, const char* tag) {
  static std::atomic<unsigned> serial{0};
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + name + "." + tag + "." + std::to_string(::getpid()) + "." + std::to_string(serial++);
}

// Copies a regular file's bytes and mode; errno on failure (0 on success).
int copyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL refuses a name that is already taken, so the unlink further down can only remove a file
  // this call created.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int err = detail::copyBytes(in, out);
  // The mode given to open is reduced by the umask, so it is set again here. A source of mode 0666
  // under umask 022 would otherwise end up as 0644.
  if (!err && ::fchmod(out, mode & 07777) != 0) err = errno;
  // The bytes are flushed before the caller gives the copy its final name. The first error is the
  // one kept, and a later close failure does not overwrite it.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) ::unlink(to.c_str());
  return err;
}

MoveResult failed(MoveStage stage, unsigned long error) {
  MoveResult r;
  r.failedAt = stage;
  r.error = error;
  return r;
}

}  // namespace

// Several errno values share one code, so the mapping cannot be reversed: EACCES and EROFS both
// give 5. A value without a case gives 31.
unsigned long windowsError(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ENOTEMPTY:
    case EROFS:
    case ETXTBSY: return 5;
    case EXDEV: return 17;
    case EBUSY: return 32;
    case EINVAL: return 87;
    case ENOSPC:
    case EDQUOT: return 112;
    case EEXIST: return 183;
    case ENAMETOOLONG: return 206;
    case EIO: return 1117;
    default: return 31;
  }
}

MoveResult moveFileAtomically(const std::string& source, const std::string& destination, bool replaceExisting,
                              const MoveStage* failAt) {
  // A non-null failAt forces a failure at that stage. On the rename path both stages are tested
  // before anything changes, while on the copy path they come after the copy and at the source's
  // removal, so cleanup and undo run as for a real error.
  auto injected = [&](MoveStage s) { return failAt && *failAt == s; };
  struct stat src {};
  if (source.empty() || destination.empty()) return failed(MoveStage::Prepare, 87);
  if (::lstat(source.c_str(), &src) != 0) return failed(MoveStage::Prepare, windowsError(errno));
  struct stat dst {};
  bool dstExists = ::lstat(destination.c_str(), &dst) == 0;
  // Two hard links to one file also match here. rename would report success for them and leave
  // both names in place.
  if (dstExists && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) return failed(MoveStage::Prepare, 5);
  if (dstExists && !replaceExisting) return failed(MoveStage::Prepare, 183);
  if (dstExists && S_ISDIR(dst.st_mode)) return failed(MoveStage::Prepare, 5);
  // The source was found by lstat above, so a later ENOENT is put down to the destination's path
  // and becomes 3 instead of 2.
  auto pathError = [](int e) { return e == ENOENT ? 3ul : windowsError(e); };

  // One file system: a single rename.
  size_t slash = destination.rfind('/');
  std::string dstDir = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  struct stat dir {};
  // A folder that cannot be examined counts as the same device, so the rename is tried and
  // supplies the error.
  bool sameDevice = ::stat(dstDir.c_str(), &dir) != 0 || dir.st_dev == src.st_dev;
  int rc = -1;
  errno = EXDEV;
  if (sameDevice) {
    if (injected(MoveStage::Prepare)) return failed(MoveStage::Prepare, 5);
    if (injected(MoveStage::Commit)) return failed(MoveStage::Commit, 5);
    if (replaceExisting) {
      rc = ::rename(source.c_str(), destination.c_str());
    } else {
      rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && S_ISREG(src.st_mode)) {
        // File systems without RENAME_NOREPLACE: link never replaces.
        rc = ::link(source.c_str(), destination.c_str());
        // If the source name cannot be removed, the new link is taken away again and the file
        // keeps just its old name.
        if (rc == 0 && ::unlink(source.c_str()) != 0) {
          int e = errno;
          ::unlink(destination.c_str());
          return failed(MoveStage::Commit, windowsError(e));
        }
      }
    }
    // EXDEV can come back even when the device numbers match, as between two mounts of one file
    // system, so that error alone goes on to the copy.
    if (rc == 0) return MoveResult{true, MoveStage::Commit, 0};
    // Nothing changed: the move failed as a whole.
    if (errno != EXDEV) return failed(MoveStage::Prepare, pathError(errno));
  }

  // Across file systems: copy beside the destination, put it in place, then
  // remove the source; undo when the source stays.
  if (!S_ISREG(src.st_mode)) return failed(MoveStage::Prepare, 17);
  const std::string staged = siblingName(destination, "nr-move");
  int err = copyFile(source, staged, src.st_mode);
  if (!err && injected(MoveStage::Prepare)) {
    ::unlink(staged.c_str());
    err = EACCES;
  }
  if (err) return failed(MoveStage::Prepare, pathError(err));

  std::string backup;
  if (dstExists) {
    backup = siblingName(destination, "nr-backup");
    // The hard link gives the old destination a second name, so its content outlives the rename
    // below and can be put back.
    if (::link(destination.c_str(), backup.c_str()) != 0) {
      err = errno;
      ::unlink(staged.c_str());
      return failed(MoveStage::Commit, windowsError(err));
    }
    rc = ::rename(staged.c_str(), destination.c_str());
  } else {
    // link fails with EEXIST if the destination has appeared since the check above, where rename
    // would silently replace it.
    rc = ::link(staged.c_str(), destination.c_str());
    if (rc == 0) ::unlink(staged.c_str());
  }
  if (rc != 0) {
    err = errno;
    ::unlink(staged.c_str());
    if (!backup.empty()) ::unlink(backup.c_str());
    return failed(MoveStage::Commit, windowsError(err));
  }
  // The copy's name is on disk before the source goes.
  {
    const size_t slash = destination.find_last_of('/');
    syncFolder(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : destination.substr(0, slash));
  }
  // The comma expression sets errno first, so a forced failure reads like a real one and is
  // reported as 5.
  rc = injected(MoveStage::Commit) ? (errno = EACCES, -1) : ::unlink(source.c_str());
  if (rc != 0) {
    err = errno;
    // With a backup, one rename puts the old file back over the copy. Without one, there was no
    // destination before, so the copy is removed.
    if (!backup.empty())
      ::rename(backup.c_str(), destination.c_str());
    else
      ::unlink(destination.c_str());
    return failed(MoveStage::Commit, windowsError(err));
  }
  if (!backup.empty()) ::unlink(backup.c_str());
  return MoveResult{true, MoveStage::Commit, 0};
}

}  // namespace nr::platform
