// A preloaded library that makes one write-back fail, as a disk that loses
// a write does: the N-th call (NR_WB_FAULT_AT, default 1) of the sync named
// by NR_WB_FAULT ("syncfs", also made as the system call itself, "fsync"
// or "fdatasync") on a descriptor below the folder NR_WB_FAULT_WATCH (made
// by a thread of the name NR_WB_FAULT_THREAD, when set) fails with EIO,
// once, as the system reports such an error once; every other call is the
// real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int passes;

// True when this call is the one that fails.
static int failsHere(const char* call, int fd) {
  const char* which = getenv("NR_WB_FAULT");
  const char* watch = getenv("NR_WB_FAULT_WATCH");
  if (!which || strcmp(which, call) != 0 || !watch || !*watch) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  const size_t w = strlen(watch);
  if (strncmp(path, watch, w) != 0 || (path[w] != 0 && path[w] != '/')) return 0;
  const char* thread = getenv("NR_WB_FAULT_THREAD");
  char name[32] = "";
  if (thread && *thread && (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || strcmp(name, thread) != 0))
    return 0;
  const char* at = getenv("NR_WB_FAULT_AT");
  const int wanted = at && *at ? atoi(at) : 1;
  return __atomic_add_fetch(&passes, 1, __ATOMIC_SEQ_CST) == wanted;
}

// The call of that name: EIO when it is the one that fails, else the real one.
#define FAULTY_SYNC(name)                                                  \
  int name(int fd) {                                                       \
    static int (*real)(int);                                               \
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, #name);               \
    if (failsHere(#name, fd)) {                                            \
      errno = EIO;                                                         \
      return -1;                                                           \
    }                                                                      \
    return real(fd);                                                       \
  }

FAULTY_SYNC(syncfs)
FAULTY_SYNC(fsync)
FAULTY_SYNC(fdatasync)

// The flush ahead makes its syncfs as the system call itself.
long syscall(long number, ...) {
  static long (*real)(long, ...);
  if (!real) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_syncfs && failsHere("syncfs", (int)a[0])) {
    errno = EIO;
    return -1;
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
