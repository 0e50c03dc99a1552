// Second process for the lock tests: holds FileByteLocks on byte 0 of the
// file named on the command line, driven by commands on standard input:
//   lock S|E, try S|E, unlock S|E  ->  "ok", "busy" (held by another) or "fail"
// It exits at the end of its input.
#include "Core/FileRangeLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  mapstore::FileByteLock lock(fd);
  ::close(fd);
  std::string verb, kindText;
  while (std::cin >> verb >> kindText) {
    const auto kind = kindText == "E" ? mapstore::LockKind::Exclusive : mapstore::LockKind::Shared;
    const char* answer = "fail";
    if (verb == "lock") {
      answer = lock.lock(kind) ? "ok" : "fail";
    } else if (verb == "try") {
      bool busy = false;
      answer = lock.tryLock(kind, &busy) ? "ok" : (busy ? "busy" : "fail");
    } else if (verb == "unlock") {
      answer = lock.unlock(kind) ? "ok" : "fail";
    }
    std::printf("%s\n", answer);
    std::fflush(stdout);
  }
  return 0;
}
