/*
 * Returns the path of system/tls-roots.pem below the root, or an empty string unless it is a
 * regular file.
 */
#include "nrplatform/TlsRoots.h"

#include <sys/stat.h>

#include "nrplatform/Paths.h"

namespace nr::platform {

std::string extraTlsRootsFile() {
  const std::string path = root() + "/system/tls-roots.pem";
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

}  // namespace nr::platform
