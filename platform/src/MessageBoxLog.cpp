/*
 * Appends a message box's title and text as one tab-separated line to the file named by
 * NR_MESSAGEBOX_LOG. The result tells whether that variable names a file, not whether the line was
 * written.
 */
#include "nrplatform/MessageBoxLog.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace nr::platform {

bool recordMessageBox(const std::string& title, const std::string& text) {
  const char* file = std::getenv("NR_MESSAGEBOX_LOG");
  if (!file || !*file) return false;
  std::string line = title + "\t" + text + "\n";
  // One write with O_APPEND, so boxes of several processes never interleave.
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // A short write continues with the rest; an interrupted one is repeated.
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  }
  return true;
}

}  // namespace nr::platform
