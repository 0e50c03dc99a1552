// Tries, as whichever user it runs as, what another local user would try on
// an installation and on a user's named objects; prints one line a try.
#include "Common/PipeTransport.h"
#include "Common/AppSingleton.h"
#include "Common/SharedMem.h"
#include "Common/WinUtils.h"
#include "nrplatform/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int result(const char* what, const std::string& path, bool ok) {
  std::printf("%s %s %s\n", what, ok ? "ok" : "denied", ok ? "" : std::strerror(errno));
  (void)path;
  return ok ? 0 : 1;
}

bool bindSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  // Left bound: the name stays taken while the helper runs (it ends now).
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string op = argv[1];
  const std::string a = argc > 2 ? argv[2] : "";
  const std::string b = argc > 3 ? argv[3] : "";
  if (op == "write") {
    const int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    const bool ok = fd >= 0 && ::write(fd, "x", 1) == 1;
    if (fd >= 0) ::close(fd);
    return result("write", a, ok);
  }
  if (op == "mkdir") return result("mkdir", a, ::mkdir(a.c_str(), 0755) == 0);
  if (op == "rename") return result("rename", a, ::rename(a.c_str(), b.c_str()) == 0);
  if (op == "unlink") return result("unlink", a, ::unlink(a.c_str()) == 0);
  if (op == "runtime-dir") {
    const std::string dir = nr::platform::runtimeDir();
    std::printf("runtime-dir %s %s\n", dir.empty() ? "denied" : "ok", dir.empty() ? nr::platform::runtimeDirProblem().c_str() : dir.c_str());
    return dir.empty() ? 1 : 0;
  }
  if (op == "take") {
    // The objects of a single-instance guard, and a pipe, of base name `a`.
    Nerith::Common::WinUtils::WinEvent event;
    Nerith::Common::WinUtils::WinMutex mutex;
    Nerith::Common::SharedMem mem;
    const bool e = event.create(a, false, false);
    const bool m = mutex.create(a) && mutex.acquire(true);
    const bool s = mem.create(a + "-mem", 16388);
    const bool p = bindSocket(Nerith::Common::pipeSocketPath("\\\\.\\pipe\\" + a));
    std::printf("event %s\nmutex %s\nmapping %s\npipe %s\n", e ? "ok" : "denied", m ? "ok" : "denied",
                s ? "ok" : "denied", p ? "ok" : "denied");
    std::fflush(stdout);
    if (b == "hold") {
      // Keeps what it took until its standard input ends.
      char c;
      while (::read(0, &c, 1) > 0) {
      }
    }
    return (e || m || s || p) ? 0 : 1;
  }
  if (op == "notify") {
    Nerith::Common::AppSingleton second;
    if (!second.open(a)) return result("open", a, false);
    return result("notify", a, second.notify(b));
  }
  return 64;
}
