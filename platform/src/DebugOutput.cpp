/*
 * Appends debug text to one file under the root, holding a file lock so that a long text written
 * in several pieces stays together among writers that take the same lock. Wide text becomes UTF-8
 * first, narrow text goes in byte for byte.
 */
#include "nrplatform/DebugOutput.h"

#include "nrplatform/DriverSettings.h"
#include "nrplatform/Paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nr::platform {
namespace {

void append(const std::string& text) {
  if (text.empty()) return;
  const std::string dir = ensureRootDir("system");
  if (dir.empty()) return;
  int fd = ::open((dir + "/debug-output.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  size_t off = 0;
  while (off < text.size()) {
    // A write may take only part of the text, so the loop resumes at the first unwritten byte.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

}  // namespace

void outputDebugStringA(const char* text) {
  if (text) append(text);
}

void outputDebugStringW(const char16_t* text) {
  if (!text) return;
  size_t n = 0;
  while (text[n]) ++n;
  append(drs::fieldToUtf8(text, n));
}

std::string debugOutputPath() { return root() + "/system/debug-output.txt"; }

}  // namespace nr::platform
