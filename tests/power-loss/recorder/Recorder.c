// A preloaded library that records, in order, what a process (and every
// child that inherits LD_PRELOAD) does to the files below the watched
// folders: creations, writes, syncs, name changes and closes. One line a
// record, appended with one write to the log named by NR_PL_LOG; the
// content of a file is kept in NR_PL_LOG.blobs/ when it is closed or synced.
// The format is in tests/power-loss/README.md.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
// Fallbacks for headers that lack the renameat2 flags; the numbers are the kernel's own, since the
// flags go straight through to the real call.
#define RENAME_NOREPLACE 1
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE 2
#endif

#define MAX_FDS 4096
#define MAX_WATCH 8

// What is known of a descriptor: 0 not looked at, 1 not ours, 2 ours.
typedef struct {
  int state;
  // Set when a write, a resize or an allocation through the descriptor succeeds; it makes
  // beforeClose store the content.
  int written;
  // Set for a stream opened for writing, whose buffered output fclose has to account for.
  int stdio;
  dev_t dev;
  ino_t ino;
  // A stdio file at its last sync: its size and change time.
  int synced;
  off_t syncedSize;
  struct timespec syncedTime;
} FdInfo;

// Indexed by descriptor number. All zero means not looked at, so the table needs no setup and
// forget can simply clear an entry.
static FdInfo fds[MAX_FDS];
static char watch[MAX_WATCH][PATH_MAX];
static size_t watchLen[MAX_WATCH];
static int watchCount = -1;
// Stays -1 when the settings are missing or the log can't be opened; ready then says no and the
// calls pass straight through unrecorded.
static int logFd = -1;
static char blobDir[PATH_MAX];
static __thread int busy;  // a record is being made: the calls it makes are not recorded
static pthread_once_t once = PTHREAD_ONCE_INIT;

// Makes a pointer to the real function and its loader. RTLD_NEXT searches the libraries after this
// one, so the lookup finds the C library's function and not the wrapper of the same name below. A
// loader may be run again without harm.
#define REAL(ret, name, ...)                                   \
  static ret (*real_##name)(__VA_ARGS__);                      \
  static void load_##name(void) {                              \
    if (!real_##name) real_##name = dlsym(RTLD_NEXT, #name);   \
  }

REAL(int, open, const char*, int, ...)
REAL(int, open64, const char*, int, ...)
REAL(int, openat, int, const char*, int, ...)
REAL(int, openat64, int, const char*, int, ...)
REAL(int, creat, const char*, mode_t)
REAL(int, creat64, const char*, mode_t)
REAL(FILE*, fopen, const char*, const char*)
REAL(FILE*, fopen64, const char*, const char*)
REAL(int, fclose, FILE*)
REAL(ssize_t, write, int, const void*, size_t)
REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void*, size_t, off64_t)
REAL(ssize_t, writev, int, const struct iovec*, int)
REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t)
REAL(int, ftruncate, int, off_t)
REAL(int, ftruncate64, int, off64_t)
REAL(int, truncate, const char*, off_t)
REAL(int, fallocate, int, int, off_t, off_t)
REAL(int, posix_fallocate, int, off_t, off_t)
REAL(ssize_t, sendfile, int, int, off_t*, size_t)
REAL(ssize_t, sendfile64, int, int, off64_t*, size_t)
REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t, unsigned)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, syncfs, int)
REAL(void, sync, void)
REAL(int, sync_file_range, int, off64_t, off64_t, unsigned)
REAL(int, rename, const char*, const char*)
REAL(int, renameat, int, const char*, int, const char*)
REAL(int, renameat2, int, const char*, int, const char*, unsigned)
REAL(int, link, const char*, const char*)
REAL(int, linkat, int, const char*, int, const char*, int)
REAL(int, unlink, const char*)
REAL(int, unlinkat, int, const char*, int)
REAL(int, rmdir, const char*)
REAL(int, mkdir, const char*, mode_t)
REAL(int, mkdirat, int, const char*, mode_t)
REAL(int, symlink, const char*, const char*)
REAL(int, symlinkat, const char*, int, const char*)
REAL(int, close, int)
REAL(int, dup2, int, int)
REAL(int, dup3, int, int, int)

static void loadAll(void) {
  // A call added to the REAL list needs its loader here too, or its wrapper would jump through a
  // null pointer.
  load_open(); load_open64(); load_openat(); load_openat64(); load_creat(); load_creat64();
  load_fopen(); load_fopen64(); load_fclose(); load_write(); load_pwrite(); load_pwrite64();
  load_writev(); load_pwritev(); load_ftruncate(); load_ftruncate64(); load_truncate(); load_fallocate();
  load_posix_fallocate(); load_sendfile(); load_sendfile64(); load_copy_file_range(); load_fsync();
  load_fdatasync(); load_syncfs(); load_sync(); load_sync_file_range(); load_rename(); load_renameat();
  load_renameat2(); load_link(); load_linkat(); load_unlink(); load_unlinkat(); load_rmdir(); load_mkdir();
  load_mkdirat(); load_symlink(); load_symlinkat(); load_close(); load_dup2(); load_dup3();
}

// A program linked with the recorder (not preloaded) and started with an
// environment of its own (an elevated run's) takes its settings from
// "nr-pl-recorder.conf" beside it: the log on the first line, the watched
// folders on the second. They go into its environment, with the recorder
// preloaded, so that the programs it starts are recorded too.
__attribute__((constructor)) static void configureFromFile(void) {
  // With both settings in the environment, as under a normal preload, there is nothing to do. This
  // also ends the second run early, since the function is both a constructor and called from
  // setUp.
  if (getenv("NR_PL_LOG") && getenv("NR_PL_WATCH")) return;
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = 0;
  char* slash = strrchr(self, '/');
  if (!slash) return;
  // Puts the file's name in place of the program's: "/opt/x/tool" becomes
  // "/opt/x/nr-pl-recorder.conf".
  snprintf(slash + 1, sizeof self - (size_t)(slash + 1 - self), "nr-pl-recorder.conf");
  // Read by the library's own calls: the recorder is not set up yet.
  load_open();
  // real_close is needed below as well, and loadAll may not have run yet when this runs as a
  // constructor.
  load_close();
  const int fd = real_open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char text[PATH_MAX * 3];
  const ssize_t got = read(fd, text, sizeof text - 1);
  real_close(fd);
  if (got <= 0) return;
  text[got] = 0;
  char* log = text;
  char* folders = strchr(text, '\n');
  if (!folders) return;
  *folders++ = 0;
  // Ends the folder list at its own newline, or leaves it as it is when the text ends without one.
  folders[strcspn(folders, "\n")] = 0;
  Dl_info info;
  // Asks the loader which file this very function came from; that path is what the children must
  // preload.
  if (!dladdr((void*)configureFromFile, &info) || !info.dli_fname) return;
  setenv("NR_PL_LOG", log, 1);
  setenv("NR_PL_WATCH", folders, 1);
  setenv("LD_PRELOAD", info.dli_fname, 1);
}

// Runs once per process through pthread_once, from whichever wrapper is called first. It must use
// the real_ functions: a wrapper called from here would enter pthread_once again while it is still
// running.
static void setUp(void) {
  loadAll();
  // A call another library makes before this one's constructor ran.
  configureFromFile();
  const char* log = getenv("NR_PL_LOG");
  const char* w = getenv("NR_PL_WATCH");
  watchCount = 0;
  // The log and the folders are both required; without either, logFd stays -1 and nothing is
  // recorded.
  if (!log || !*log || !w || !*w) return;
  char list[PATH_MAX * 2];
  snprintf(list, sizeof list, "%s", w);
  // The folders are separated by colons; those past MAX_WATCH are ignored.
  for (char* save = NULL, *p = strtok_r(list, ":", &save); p && watchCount < MAX_WATCH; p = strtok_r(NULL, ":", &save)) {
    snprintf(watch[watchCount], PATH_MAX, "%s", p);
    watchLen[watchCount] = strlen(watch[watchCount]);
    // Trailing slashes go, because watched expects the separator right after the stored prefix:
    // "/w/app/" is kept as "/w/app", length 6.
    while (watchLen[watchCount] > 1 && watch[watchCount][watchLen[watchCount] - 1] == '/')
      watch[watchCount][--watchLen[watchCount]] = 0;
    ++watchCount;
  }
  // O_APPEND lets several processes share one log, each record landing at the current end.
  // O_CLOEXEC keeps the descriptor out of started programs, which open the log themselves.
  logFd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  snprintf(blobDir, sizeof blobDir, "%s.blobs", log);
  // The result is not looked at: in a child process the folder normally exists already.
  real_mkdir(blobDir, 0700);
}

// Asked before a record is made. It sets the recorder up if need be and says no while this thread
// is already making a record; busy is per thread, so the calls of other threads are still
// recorded.
static int ready(void) {
  pthread_once(&once, setUp);
  return logFd >= 0 && !busy;
}

// A prefix match that must end at a path separator or at the end of the path: with "/w/app"
// watched, "/w/app" and "/w/app/f" match, "/w/apple" does not.
static int watched(const char* abs) {
  for (int i = 0; i < watchCount; ++i)
    if (strncmp(abs, watch[i], watchLen[i]) == 0 && (abs[watchLen[i]] == '/' || abs[watchLen[i]] == 0)) return 1;
  return 0;
}

// The absolute path of `path` taken relative to `dirfd`, with "." and ".."
// folded by name (the last name is not followed).
static int absolute(int dirfd, const char* path, char* out) {
  // The base is empty for an absolute path, the working folder for AT_FDCWD, and otherwise
  // whatever folder the descriptor's link in /proc names.
  char base[PATH_MAX];
  if (!path) return -1;
  if (path[0] == '/') {
    base[0] = 0;
  } else if (dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return -1;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, base, sizeof base - 1);
    if (n < 0) return -1;
    base[n] = 0;
  }
  char joined[PATH_MAX * 2];
  snprintf(joined, sizeof joined, "%s/%s", base, path);
  size_t len = 0;
  out[0] = 0;
  // Builds the path part by part, skipping empty ones. For base "/w/app" and path "../x/./f", the
  // joined "/w/app/../x/./f" goes from "/w/app" back to "/w", then to "/w/x" and "/w/x/f". Nothing
  // is looked up on disk, so it also works for a name that was just removed or renamed away.
  for (char* save = NULL, *part = strtok_r(joined, "/", &save); part; part = strtok_r(NULL, "/", &save)) {
    if (strcmp(part, ".") == 0) continue;
    if (strcmp(part, "..") == 0) {
      while (len > 0 && out[len - 1] != '/') --len;
      // Drops the slash before the removed part as well. At the root len is already 0, so ".."
      // stays there.
      if (len > 0) --len;
      out[len] = 0;
      continue;
    }
    size_t n = strlen(part);
    // Leaves room for the slash and the terminator; a path that doesn't fit fails, and the callers
    // then make no record.
    if (len + n + 2 >= PATH_MAX) return -1;
    out[len++] = '/';
    memcpy(out + len, part, n);
    len += n;
    out[len] = 0;
  }
  if (len == 0) strcpy(out, "/");
  return 0;
}

// Appends one record: fields separated by tabs; tabs, newlines and
// backslashes inside a field escaped.
static void emit(const char* kind, int n, const char** fields) {
  char line[PATH_MAX * 3];
  size_t len = 0;
  len += (size_t)snprintf(line, sizeof line, "%s", kind);
  for (int i = 0; i < n; ++i) {
    // A record that doesn't fit is dropped whole, so no cut-off line gets into the log.
    if (len + 2 >= sizeof line) return;
    line[len++] = '\t';
    for (const char* c = fields[i]; *c; ++c) {
      // Keeps room for a two-byte escape and the final newline.
      if (len + 3 >= sizeof line) return;
      if (*c == '\t') { line[len++] = '\\'; line[len++] = 't'; }
      else if (*c == '\n') { line[len++] = '\\'; line[len++] = 'n'; }
      else if (*c == '\\') { line[len++] = '\\'; line[len++] = '\\'; }
      else line[len++] = *c;
    }
  }
  line[len++] = '\n';
  // One write on an O_APPEND descriptor, so that lines from several threads and processes don't
  // mix. real_write keeps the recorder's own output out of the record.
  real_write(logFd, line, len);
}

// Names a file as "device:inode", which stays the same across renames. The callers' buffers must
// hold 48 bytes; two 64-bit numbers, the colon and the terminator need at most 42.
static void inode(char* out, dev_t dev, ino_t ino) {
  snprintf(out, 48, "%llu:%llu", (unsigned long long)dev, (unsigned long long)ino);
}

// Looks a descriptor up: ours when it is a regular file below a watched folder.
static FdInfo* lookup(int fd) {
  // A number outside the table counts as not ours.
  if (fd < 0 || fd >= MAX_FDS) return NULL;
  FdInfo* f = &fds[fd];
  // Looked up on first use, so a descriptor that was inherited or duplicated, and so never passed
  // through afterOpen, is found too. The answer is kept until forget clears it.
  if (f->state == 0) {
    struct stat st;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    // Set before the checks, so that whatever fails them is remembered as not ours.
    f->state = 1;
    if (n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      path[n] = 0;
      // An unnamed file (O_TMPFILE) reads as "<folder>/#<inode> (deleted)".
      char* cut = strstr(path, " (deleted)");
      if (cut) *cut = 0;
      if (watched(path)) {
        f->state = 2;
        f->dev = st.st_dev;
        f->ino = st.st_ino;
      }
    }
  }
  return f->state == 2 ? f : NULL;
}

// Has to run whenever a number is closed or comes to mean another file; otherwise the next file
// with that number would be recorded under the old inode.
static void forget(int fd) {
  if (fd >= 0 && fd < MAX_FDS) memset(&fds[fd], 0, sizeof fds[fd]);
}

// Copies the file's content into the blob folder; its name into `name`.
static void keepContent(int fd, char* name, long long* size) {
  // Opening through /proc gives a new open file with its own offset, starting at 0. The program's
  // offset is not moved, a write-only descriptor can be read back, and a file without a name is
  // reached too.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  int in = real_open(link, O_RDONLY | O_CLOEXEC);
  // "-" and -1 are what the record shows when the content can't be opened.
  strcpy(name, "-");
  *size = -1;
  if (in < 0) return;
  size_t cap = 1 << 16, len = 0;
  char* data = malloc(cap);
  for (;;) {
    if (len == cap) {
      cap *= 2;
      char* more = realloc(data, cap);
      if (!more) break;
      data = more;
    }
    ssize_t n = read(in, data + len, cap - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  real_close(in);
  // The blob's name is a hash of the bytes followed by their count, so the same content gets the
  // same name and is stored once, however many files or syncs it comes from.
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < len; ++i) h = (h ^ (unsigned char)data[i]) * 1099511628211ULL;
  snprintf(name, 64, "%016llx-%zu", (unsigned long long)h, len);
  char path[PATH_MAX + 80];
  snprintf(path, sizeof path, "%s/%s", blobDir, name);
  if (access(path, F_OK) != 0) {
    char tmp[PATH_MAX + 100];
    // Written under a name with the process and thread in it and then renamed, so that two
    // recorders storing the same content don't write into one file.
    snprintf(tmp, sizeof tmp, "%s.%d.%lx", path, getpid(), (unsigned long)pthread_self());
    int out = real_open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      size_t done = 0;
      while (done < len) {
        ssize_t n = real_write(out, data + done, len - done);
        if (n <= 0) break;
        done += (size_t)n;
      }
      real_close(out);
      real_rename(tmp, path);
    }
  }
  free(data);
  *size = (long long)len;
}

static void fileRecord(const char* kind, FdInfo* f, int fd, int withContent) {
  char id[48], name[64] = "-", size[32];
  long long bytes = -1;
  inode(id, f->dev, f->ino);
  // With content, the size is the number of bytes copied and the blob's name is added as a third
  // field; without it, fstat gives the size and the record has two fields.
  if (withContent) {
    keepContent(fd, name, &bytes);
  } else {
    struct stat st;
    if (fstat(fd, &st) == 0) bytes = (long long)st.st_size;
  }
  snprintf(size, sizeof size, "%lld", bytes);
  const char* fields[] = {id, size, name};
  emit(kind, withContent ? 3 : 2, fields);
}

static void afterOpen(int fd, int dirfd, const char* path, int flags, int existed) {
  if (fd < 0 || !ready()) return;
  busy = 1;
  // The number may be left over from a descriptor closed inside the C library, where the close
  // wrapper doesn't see it.
  forget(fd);
  // A plain read-only open changes nothing and gets no record; one that may create or truncate
  // counts as writing, whatever its access mode.
  int writing = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_TRUNC | O_CREAT));
  char abs[PATH_MAX];
  FdInfo* f = writing ? lookup(fd) : NULL;
  if (f && absolute(dirfd, path, abs) == 0) {
    char id[48];
    inode(id, f->dev, f->ino);
    char how[8];
    size_t n = 0;
    // O_TMPFILE contains the bits of O_DIRECTORY, so the whole value is compared. The path
    // recorded for such a file is that of the folder. For the others, O_CREAT | O_TRUNC gives "c"
    // on a new name and "t" on an existing one; a plain O_WRONLY gives "-".
    if ((flags & O_TMPFILE) == O_TMPFILE) how[n++] = 'u';
    else if ((flags & O_CREAT) && !existed) how[n++] = 'c';
    if ((flags & O_TRUNC) && existed) how[n++] = 't';
    if (n == 0) how[n++] = '-';
    how[n] = 0;
    const char* fields[] = {id, how, abs};
    emit("O", 3, fields);
  } else if (!writing) {
    fds[fd].state = 0;
  }
  busy = 0;
}

// Must be asked before the real open, which would itself create the file. Without O_CREAT a
// successful open means the file was there, so 1 is right without looking.
static int existsAt(int dirfd, const char* path, int flags) {
  if (!(flags & O_CREAT) || logFd < 0 || busy) return 1;
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Runs after the real call succeeded, so fstat sees the new size. The record holds that size
// without the content, which is stored at the next sync or at the close.
static void afterWrite(int fd) {
  if (!ready()) return;
  busy = 1;
  FdInfo* f = lookup(fd);
  if (f) {
    f->written = 1;
    fileRecord("W", f, fd, 0);
  }
  busy = 0;
}

static void afterSync(int fd) {
  if (!ready()) return;
  busy = 1;
  FdInfo* f = lookup(fd);
  if (f) {
    // The content is copied right after the sync, giving the log a copy of what the sync covered.
    fileRecord("S", f, fd, 1);
    struct stat st;
    // Remembered so that fclose can tell whether stdio wrote anything after this sync.
    if (f->stdio && fstat(fd, &st) == 0) {
      f->synced = 1;
      f->syncedSize = st.st_size;
      f->syncedTime = st.st_mtim;
    }
  } else {
    // lookup accepts regular files alone, so a folder ends up here. Its sync is recorded by path,
    // as "D".
    struct stat st;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      path[n] = 0;
      if (watched(path)) {
        const char* fields[] = {path};
        emit("D", 1, fields);
      }
    }
  }
  busy = 0;
}

// Must run before the real close, while the content can still be read through the descriptor. A
// file that was not written gets no "C" record.
static void beforeClose(int fd) {
  if (!ready()) return;
  busy = 1;
  FdInfo* f = lookup(fd);
  if (f && f->written) fileRecord("C", f, fd, 1);
  forget(fd);
  busy = 0;
}

// A record of names: kind, flags, then the absolute paths; recorded only
// when one of them is watched.
static void names(const char* kind, const char* flags, int d1, const char* p1, int d2, const char* p2) {
  if (!ready()) return;
  busy = 1;
  char a[PATH_MAX], b[PATH_MAX];
  int ok = absolute(d1, p1, a) == 0 && (!p2 || absolute(d2, p2, b) == 0);
  if (ok && (watched(a) || (p2 && watched(b)))) {
    const char* fields[] = {flags, a, b};
    emit(kind, p2 ? 3 : 2, fields);
  }
  busy = 0;
}

// --- the calls --------------------------------------------------------

#define MODE_ARG(flags, mode)                        \
  mode_t mode = 0;                                   \
  if ((flags) & (O_CREAT | O_TMPFILE)) {             \
    va_list ap;                                      \
    va_start(ap, flags);                             \
    mode = (mode_t)va_arg(ap, int);                  \
    va_end(ap);                                      \
  }

// The pattern of the wrappers below: set up, make the real call, save errno, record, then put
// errno back, because the recorder's own calls may change it and the program must see the real
// call's value.
int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  pthread_once(&once, setUp);
  int existed = existsAt(AT_FDCWD, path, flags);
  int fd = real_open(path, flags, mode);
  int e = errno;
  afterOpen(fd, AT_FDCWD, path, flags, existed);
  errno = e;
  return fd;
}
int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  pthread_once(&once, setUp);
  int existed = existsAt(AT_FDCWD, path, flags);
  int fd = real_open64(path, flags, mode);
  int e = errno;
  afterOpen(fd, AT_FDCWD, path, flags, existed);
  errno = e;
  return fd;
}
int openat(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  pthread_once(&once, setUp);
  int existed = existsAt(dirfd, path, flags);
  int fd = real_openat(dirfd, path, flags, mode);
  int e = errno;
  afterOpen(fd, dirfd, path, flags, existed);
  errno = e;
  return fd;
}
int openat64(int dirfd, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  pthread_once(&once, setUp);
  int existed = existsAt(dirfd, path, flags);
  int fd = real_openat64(dirfd, path, flags, mode);
  int e = errno;
  afterOpen(fd, dirfd, path, flags, existed);
  errno = e;
  return fd;
}
// creat is open with these flags, so it goes through the wrapper above and is recorded there.
int creat(const char* path, mode_t mode) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return open64(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

// Turns an fopen mode into the open flags afterOpen expects: "w+" gives O_RDWR | O_CREAT |
// O_TRUNC, "r+" gives O_RDWR without creating, and "r" gives O_RDONLY, which leaves no record.
static int stdioFlags(const char* mode) {
  int flags = strchr(mode, '+') ? O_RDWR : O_WRONLY;
  if (mode[0] == 'r') return strchr(mode, '+') ? O_RDWR : O_RDONLY;
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  return flags;
}
// The C library opens the file inside fopen without coming through the open wrapper, so the check
// for an existing file and the "O" record are made here.
static FILE* stdioOpen(FILE* (*real)(const char*, const char*), const char* path, const char* mode) {
  pthread_once(&once, setUp);
  int flags = stdioFlags(mode);
  int existed = existsAt(AT_FDCWD, path, flags);
  FILE* f = real(path, mode);
  int e = errno;
  if (f) {
    int fd = fileno(f);
    afterOpen(fd, AT_FDCWD, path, flags, existed);
    // What stdio writes goes past this library: count it at the close.
    if (fd >= 0 && fd < MAX_FDS && fds[fd].state == 2 && (flags & O_ACCMODE) != O_RDONLY) fds[fd].stdio = 1;
  }
  errno = e;
  return f;
}
// The loader runs first because real_fopen is read as an argument here, before stdioOpen gets to
// the setup.
FILE* fopen(const char* path, const char* mode) { load_fopen(); return stdioOpen(real_fopen, path, mode); }
FILE* fopen64(const char* path, const char* mode) { load_fopen64(); return stdioOpen(real_fopen64, path, mode); }
int fclose(FILE* f) {
  pthread_once(&once, setUp);
  int fd = f ? fileno(f) : -1;
  if (fd >= 0 && fd < MAX_FDS && fds[fd].state == 2 && fds[fd].stdio && ready()) {
    // Pushes the buffered text into the file first, so that the size, the time and the stored
    // content below include it.
    fflush(f);
    busy = 1;
    // Written since its last sync, as far as its size and change time tell.
    struct stat st;
    FdInfo* i = &fds[fd];
    // If a 20-byte file was synced and then closed with nothing more written, size and time match,
    // and neither "W" nor "C" follows its "S". A file that was never synced counts as changed.
    int changed = !i->synced || fstat(fd, &st) != 0 || st.st_size != i->syncedSize ||
                  st.st_mtim.tv_sec != i->syncedTime.tv_sec || st.st_mtim.tv_nsec != i->syncedTime.tv_nsec;
    if (changed) {
      i->written = 1;
      fileRecord("W", i, fd, 0);
    }
    busy = 0;
  }
  // The record has to come before real_fclose, which closes the descriptor inside the C library.
  beforeClose(fd);
  return real_fclose(f);
}

ssize_t write(int fd, const void* buf, size_t n) {
  pthread_once(&once, setUp);
  ssize_t r = real_write(fd, buf, n);
  int e = errno;
  // A failed call or one of zero bytes changed nothing and leaves no record.
  if (r > 0) afterWrite(fd);
  errno = e;
  return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  pthread_once(&once, setUp);
  ssize_t r = real_pwrite(fd, buf, n, off);
  int e = errno;
  if (r > 0) afterWrite(fd);
  errno = e;
  return r;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  pthread_once(&once, setUp);
  ssize_t r = real_pwrite64(fd, buf, n, off);
  int e = errno;
  if (r > 0) afterWrite(fd);
  errno = e;
  return r;
}
ssize_t writev(int fd, const struct iovec* v, int n) {
  pthread_once(&once, setUp);
  ssize_t r = real_writev(fd, v, n);
  int e = errno;
  if (r > 0) afterWrite(fd);
  errno = e;
  return r;
}
ssize_t pwritev(int fd, const struct iovec* v, int n, off_t off) {
  pthread_once(&once, setUp);
  ssize_t r = real_pwritev(fd, v, n, off);
  int e = errno;
  if (r > 0) afterWrite(fd);
  errno = e;
  return r;
}
// A change of length counts as a write, so the content is stored again at the close.
int ftruncate(int fd, off_t len) {
  pthread_once(&once, setUp);
  int r = real_ftruncate(fd, len);
  int e = errno;
  if (r == 0) afterWrite(fd);
  errno = e;
  return r;
}
int ftruncate64(int fd, off64_t len) {
  pthread_once(&once, setUp);
  int r = real_ftruncate64(fd, len);
  int e = errno;
  if (r == 0) afterWrite(fd);
  errno = e;
  return r;
}
int truncate(const char* path, off_t len) {
  pthread_once(&once, setUp);
  int r = real_truncate(path, len);
  int e = errno;
  // There is no descriptor here, so the record names the path; the new length is not in it.
  if (r == 0) names("T", "-", AT_FDCWD, path, 0, NULL);
  errno = e;
  return r;
}
int fallocate(int fd, int mode, off_t off, off_t len) {
  pthread_once(&once, setUp);
  int r = real_fallocate(fd, mode, off, len);
  int e = errno;
  if (r == 0) afterWrite(fd);
  errno = e;
  return r;
}
int posix_fallocate(int fd, off_t off, off_t len) {
  pthread_once(&once, setUp);
  int r = real_posix_fallocate(fd, off, len);
  // posix_fallocate returns its error instead of setting errno, so there is no errno to save.
  if (r == 0) afterWrite(fd);
  return r;
}
ssize_t sendfile(int out, int in, off_t* off, size_t n) {
  pthread_once(&once, setUp);
  ssize_t r = real_sendfile(out, in, off, n);
  int e = errno;
  // The file written to is the first argument here, while copy_file_range takes it third; in both
  // the record is for the target.
  if (r > 0) afterWrite(out);
  errno = e;
  return r;
}
ssize_t sendfile64(int out, int in, off64_t* off, size_t n) {
  pthread_once(&once, setUp);
  ssize_t r = real_sendfile64(out, in, off, n);
  int e = errno;
  if (r > 0) afterWrite(out);
  errno = e;
  return r;
}
ssize_t copy_file_range(int in, off64_t* inOff, int out, off64_t* outOff, size_t n, unsigned flags) {
  pthread_once(&once, setUp);
  ssize_t r = real_copy_file_range(in, inOff, out, outOff, n, flags);
  int e = errno;
  if (r > 0) afterWrite(out);
  errno = e;
  return r;
}
int fsync(int fd) {
  pthread_once(&once, setUp);
  int r = real_fsync(fd);
  int e = errno;
  // Recorded after success alone, since a failed sync promises nothing about what is on disk.
  if (r == 0) afterSync(fd);
  errno = e;
  return r;
}
int fdatasync(int fd) {
  pthread_once(&once, setUp);
  int r = real_fdatasync(fd);
  int e = errno;
  if (r == 0) afterSync(fd);
  errno = e;
  return r;
}
// Shared by sync and syncfs. The record has no volume in it, so the two look the same in the log.
static void wholeSync(void) {
  if (!ready()) return;
  busy = 1;
  const char* fields[] = {"-"};
  emit("Y", 1, fields);
  busy = 0;
}
int syncfs(int fd) {
  pthread_once(&once, setUp);
  int r = real_syncfs(fd);
  int e = errno;
  if (r == 0) wholeSync();
  errno = e;
  return r;
}
void sync(void) {
  pthread_once(&once, setUp);
  real_sync();
  wholeSync();
}
int sync_file_range(int fd, off64_t off, off64_t n, unsigned flags) {
  // Starts write-back at most: no promise, nothing recorded.
  pthread_once(&once, setUp);
  return real_sync_file_range(fd, off, n, flags);
}
int rename(const char* a, const char* b) {
  pthread_once(&once, setUp);
  int r = real_rename(a, b);
  int e = errno;
  if (r == 0) names("R", "-", AT_FDCWD, a, AT_FDCWD, b);
  errno = e;
  return r;
}
int renameat(int da, const char* a, int db, const char* b) {
  pthread_once(&once, setUp);
  int r = real_renameat(da, a, db, b);
  int e = errno;
  if (r == 0) names("R", "-", da, a, db, b);
  errno = e;
  return r;
}
int renameat2(int da, const char* a, int db, const char* b, unsigned flags) {
  pthread_once(&once, setUp);
  int r = real_renameat2(da, a, db, b, flags);
  int e = errno;
  // An exchange gets its own kind, because both names exist afterwards; "n" marks a rename that
  // was not allowed to replace anything.
  if (r == 0) names((flags & RENAME_EXCHANGE) ? "X" : "R", (flags & RENAME_NOREPLACE) ? "n" : "-", da, a, db, b);
  errno = e;
  return r;
}
int link(const char* a, const char* b) {
  pthread_once(&once, setUp);
  int r = real_link(a, b);
  int e = errno;
  if (r == 0) names("L", "-", AT_FDCWD, a, AT_FDCWD, b);
  errno = e;
  return r;
}
int linkat(int da, const char* a, int db, const char* b, int flags) {
  pthread_once(&once, setUp);
  int r = real_linkat(da, a, db, b, flags);
  int e = errno;
  if (r == 0 && ready()) {
    // A file linked by its descriptor (an unnamed file given its name)
    // is named by its inode.
    int fd = -1;
    // Two ways to name a file by its descriptor: an empty path with AT_EMPTY_PATH, or its link in
    // /proc, whose prefix is 14 characters long with the number after it.
    if ((flags & AT_EMPTY_PATH) && a[0] == 0) fd = da;
    else if (strncmp(a, "/proc/self/fd/", 14) == 0) fd = atoi(a + 14);
    if (fd >= 0) {
      busy = 1;
      FdInfo* f = lookup(fd);
      char to[PATH_MAX], id[48];
      if (f && absolute(db, b, to) == 0) {
        inode(id, f->dev, f->ino);
        // "i" tells the reader that the next field is an inode and not a path, as it is in an
        // ordinary "L" record.
        const char* fields[] = {"i", id, to};
        emit("L", 3, fields);
      }
      busy = 0;
    } else {
      names("L", "-", da, a, db, b);
    }
  }
  errno = e;
  return r;
}
int unlink(const char* p) {
  pthread_once(&once, setUp);
  int r = real_unlink(p);
  int e = errno;
  if (r == 0) names("U", "-", AT_FDCWD, p, 0, NULL);
  errno = e;
  return r;
}
int unlinkat(int d, const char* p, int flags) {
  pthread_once(&once, setUp);
  int r = real_unlinkat(d, p, flags);
  int e = errno;
  // "d" marks a removed folder, the same as rmdir records it.
  if (r == 0) names("U", (flags & AT_REMOVEDIR) ? "d" : "-", d, p, 0, NULL);
  errno = e;
  return r;
}
int rmdir(const char* p) {
  pthread_once(&once, setUp);
  int r = real_rmdir(p);
  int e = errno;
  if (r == 0) names("U", "d", AT_FDCWD, p, 0, NULL);
  errno = e;
  return r;
}
// A folder made: its inode goes in the flags' place.
static void madeFolder(int d, const char* p) {
  if (!ready()) return;
  struct stat st;
  char id[48] = "-";
  // Asked after the folder was made, when it has an inode; "-" stays if that fails.
  if (fstatat(d, p, &st, AT_SYMLINK_NOFOLLOW) == 0) inode(id, st.st_dev, st.st_ino);
  names("M", id, d, p, 0, NULL);
}
int mkdir(const char* p, mode_t m) {
  pthread_once(&once, setUp);
  int r = real_mkdir(p, m);
  int e = errno;
  if (r == 0) madeFolder(AT_FDCWD, p);
  errno = e;
  return r;
}
int mkdirat(int d, const char* p, mode_t m) {
  pthread_once(&once, setUp);
  int r = real_mkdirat(d, p, m);
  int e = errno;
  if (r == 0) madeFolder(d, p);
  errno = e;
  return r;
}
int symlink(const char* target, const char* p) {
  pthread_once(&once, setUp);
  int r = real_symlink(target, p);
  int e = errno;
  // The target is recorded as given, not made absolute, because that text is what the link holds.
  if (r == 0) names("K", target, AT_FDCWD, p, 0, NULL);
  errno = e;
  return r;
}
int symlinkat(const char* target, int d, const char* p) {
  pthread_once(&once, setUp);
  int r = real_symlinkat(target, d, p);
  int e = errno;
  if (r == 0) names("K", target, d, p, 0, NULL);
  errno = e;
  return r;
}
int close(int fd) {
  pthread_once(&once, setUp);
  // Has to come first: after the real close the number may already belong to a file another thread
  // opened.
  beforeClose(fd);
  return real_close(fd);
}
int dup2(int a, int b) {
  pthread_once(&once, setUp);
  // dup2 closes b without a call to close, so its last record is made here. With a equal to b
  // nothing is closed, and what is known of it must stay.
  if (a != b) beforeClose(b);
  int r = real_dup2(a, b);
  // The number now stands for a's file; clearing the entry has it looked up again at its next use.
  if (r >= 0) forget(r);
  return r;
}
int dup3(int a, int b, int flags) {
  pthread_once(&once, setUp);
  beforeClose(b);
  int r = real_dup3(a, b, flags);
  if (r >= 0) forget(r);
  return r;
}
