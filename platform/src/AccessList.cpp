/*
 * Walks an install folder through open descriptors and takes write access from group and others,
 * entry by entry, down the tree. applyInstallAccessList records the call and then runs
 * inheritInstallAccessList, which makes the folder open to users if it is missing and starts the
 * walk at the top. One Walk carries the first error text and the kept name through the recursion.
 * An entry that fails does not stop its siblings: the result turns false and the walk goes on.
 */
#include "nrplatform/AccessList.h"

#include "nrplatform/StandIns.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nr::platform {
namespace {

constexpr mode_t kNotOthers = S_IWGRP | S_IWOTH;

struct Walk {
  bool admin = ::geteuid() == 0;
  std::string why;

  bool fail(const std::string& path, const char* what) {
    // Only the first failure keeps its text, so the caller reads where the trouble began.
    if (why.empty()) why = path + ": " + what + ": " + std::strerror(errno);
    return false;
  }

  // The entry `fd` (a folder or file) becomes the administrators' and
  // writable by them alone.
  bool own(int fd, const struct stat& st, const std::string& path) {
    // Only root can give entries away, so a plain user's run sets modes alone. The owner goes
    // first: a former owner could otherwise undo the mode set below.
    if (admin && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) return fail(path, "owner");
    // Everyone reads and runs what the owner reads and runs.
    mode_t mode = st.st_mode & 07777 & ~kNotOthers & ~(S_ISUID | S_ISGID);
    // A folder ends at 0755 whatever its owner's bits were, plus the sticky bit if it had one. For
    // a file the owner's bits decide: 0664 becomes 0644, while 0700 and 04775 both become 0755.
    if (S_ISDIR(st.st_mode)) mode |= S_IRUSR | S_IWUSR | S_IXUSR;
    if (mode & S_IRUSR) mode |= S_IRGRP | S_IROTH;
    if (mode & S_IXUSR) mode |= S_IXGRP | S_IXOTH;
    if (mode != (st.st_mode & 07777) && ::fchmod(fd, mode) != 0) return fail(path, "mode");
    return true;
  }

  // A folder of the top left as it is.
  std::string keep;

  // Locks the folder first, so that nobody else changes what is read below.
  bool folder(int dirFd, const std::string& path, const std::string& openName, bool top) {
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return fail(path, "stat");
    if (!own(dirFd, st, path)) return false;
    // closedir also closes the descriptor it was given. The listing gets a duplicate, so dirFd
    // stays open for the calls below and for the caller to close.
    const int listFd = ::dup(dirFd);
    if (listFd < 0) return fail(path, "dup");
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
      ::close(listFd);
      return fail(path, "read");
    }
    bool ok = true;
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || (top && !keep.empty() && name == keep)) continue;
      const std::string at = path + "/" + name;
      struct stat est {};
      if (::fstatat(dirFd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        // fail stands before ok so that it runs, and can note its text, even when ok is already
        // false.
        ok = fail(at, "stat") && ok;
        continue;
      }
      if (S_ISLNK(est.st_mode)) continue;  // never followed, nothing to set
      if (S_ISDIR(est.st_mode)) {
        // O_NOFOLLOW makes the open fail if a link has taken the name's place since fstatat.
        const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          ok = fail(at, "open") && ok;
          continue;
        }
        if (top && name == openName)
          ok = openToUsers(sub, at) && ok;
        else
          ok = folder(sub, at, openName, false) && ok;
        ::close(sub);
      } else if (S_ISREG(est.st_mode)) {
        // O_NONBLOCK keeps the open from hanging should a pipe have taken the file's place since
        // fstatat.
        const int f = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (f < 0) {
          ok = fail(at, "open") && ok;
          continue;
        }
        ok = own(f, est, at) && ok;
        ::close(f);
      }
    }
    ::closedir(dir);
    return ok;
  }

  // The open folder: the administrators' with the sticky bit, writable by
  // all; what users made in it stays theirs.
  bool openToUsers(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(path, "stat");
    if (admin && (st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0) return fail(path, "owner");
    if ((st.st_mode & 07777) != 01777 && ::fchmod(fd, 01777) != 0) return fail(path, "mode");
    return true;
  }
};

}  // namespace

bool applyInstallAccessList(const std::string& installFolder, const std::string& openFolder, std::string* why) {
  recordCall("acl", {"install-access", installFolder, openFolder});
  return inheritInstallAccessList(installFolder, openFolder, why);
}

bool inheritInstallAccessList(const std::string& installFolder, const std::string& openFolder, std::string* why,
                              const std::string& keep) {
  Walk walk;
  walk.keep = keep;
  const int top = ::open(installFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    walk.fail(installFolder, "open");
    if (why) *why = walk.why;
    return false;
  }
  bool ok = true;
  // Only a plain name is made here. It starts at 0755 and gets its open mode when the walk reaches
  // it; one that exists already is fine.
  if (!openFolder.empty() && openFolder.find('/') == std::string::npos && openFolder != "." && openFolder != "..") {
    if (::mkdirat(top, openFolder.c_str(), 0755) != 0 && errno != EEXIST) ok = walk.fail(installFolder + "/" + openFolder, "make");
  }
  ok = walk.folder(top, installFolder, openFolder, true) && ok;
  ::close(top);
  if (why) *why = walk.why;
  return ok;
}

}  // namespace nr::platform
