/* A library a user preloads into the programs the user starts: each process
   it is loaded into appends its real user id and its program to
   "preloaded.txt" beside the library. Plain C, never instrumented. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void mark(void) __attribute__((constructor));

static void mark(void) {
  Dl_info info;
  if (!dladdr((void*)&mark, &info) || !info.dli_fname) return;
  char file[4096];
  snprintf(file, sizeof file, "%s", info.dli_fname);
  char* slash = strrchr(file, '/');
  if (!slash) return;
  snprintf(slash + 1, sizeof file - (size_t)(slash + 1 - file), "preloaded.txt");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  char line[8300];
  const int len = snprintf(line, sizeof line, "%u %s\n", (unsigned)getuid(), exe);
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (write(fd, line, (size_t)len) < 0) {
  }
  close(fd);
}
