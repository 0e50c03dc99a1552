// Writes one file below a folder the way its first argument names, for the
// tests of the recorder and of the states built from its log:
//   plain <dir>     a new file written in place, never synced
//   durable <dir>   a temporary beside it, synced, renamed into place, the folder synced
//   over <dir>      a temporary renamed over the existing file, never synced
//   exchange <dir>  a temporary exchanged with the existing file, never synced
//   unnamed <dir>   an unnamed file, synced, then linked into place
//   stdio <dir>     a new file written through stdio, synced
//   ahead <dir>     a new file written in place, its volume flushed ahead
//   volume <dir>    a new file written in place, its volume synced
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nrplatform/Durable.h"

namespace {

int WriteAll(int fd, const std::string& text) {
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  const std::string how = argv[1], dir = argv[2], file = dir + "/file", tmp = dir + "/file.tmp";
  const std::string text = "new content of " + how;
  if (how == "plain" || how == "ahead" || how == "volume") {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || WriteAll(fd, text) || ::close(fd)) return 1;
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return 1;
    nr::platform::WriteBackError seen;
    if (how == "ahead") nr::platform::flushVolumeAhead(d, seen);
    if (how == "volume" && nr::platform::syncVolume(d) != 0) return 1;
    return ::close(d);
  }
  if (how == "durable" || how == "over" || how == "exchange") {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || WriteAll(fd, text)) return 1;
    if (how == "durable" && ::fsync(fd) != 0) return 1;
    ::close(fd);
    if (how == "exchange") {
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) return 1;
      return ::unlink(tmp.c_str());
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) return 1;
    if (how == "durable") {
      const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (d < 0 || ::fsync(d) != 0) return 1;
      ::close(d);
    }
    return 0;
  }
  if (how == "unnamed") {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || WriteAll(fd, text) || ::fsync(fd) != 0) return 1;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) != 0) return 1;
    return ::close(fd);
  }
  if (how == "stdio") {
    FILE* f = ::fopen(file.c_str(), "w");
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) return 1;
    return std::fclose(f) != 0;
  }
  return 64;
}
