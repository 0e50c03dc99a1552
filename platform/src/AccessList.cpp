#include "nrplatform/AccessList.h"

#include "nrplatform/StandIns.h"

#include <sys/stat.h>

namespace nr::platform {

bool grantEveryoneFullControl(const std::string& path) {
  recordCall("acl", {"everyone-full-control", path});
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace nr::platform
