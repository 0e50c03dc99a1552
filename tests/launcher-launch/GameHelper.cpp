// A stand-in game for the launch tests. It appends one line to the file
// named by NR_GAME_TRACE: its working folder and its arguments, separated
// by TAB. Then it waits to be ended, and ends by itself after 600 s so that
// no copy outlives a failed test for long. Links nothing but the C++ run
// time, so a copy of it runs from any folder.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* trace = std::getenv("NR_GAME_TRACE")) {
    char cwd[PATH_MAX] = {0};
    std::string line = ::getcwd(cwd, sizeof cwd) ? cwd : "?";
    for (int i = 1; i < argc; ++i) line += std::string("\t") + argv[i];
    line += "\n";
    const int fd = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) return 2;
      ::close(fd);
    }
  }
  for (int i = 0; i < 600; ++i) ::sleep(1);
  return 0;
}
