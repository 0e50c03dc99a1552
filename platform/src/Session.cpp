/*
 * Gives the caller's own process id and the session of an existing process, which is 1 unless
 * <root>/session/id holds another number.
 */
#include "nrplatform/Session.h"

#include "nrplatform/Paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace nr::platform {

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

bool sessionIdOf(uint32_t processId, uint32_t& sessionId) {
  // kill takes 0 and negative ids for process groups, and a larger value would turn negative in
  // pid_t.
  if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 only probes; EPERM still means the process exists.
  if (::kill(static_cast<pid_t>(processId), 0) != 0 && errno == ESRCH) return false;

  uint32_t value = 1;
  std::string r = root();
  if (!r.empty()) {
    std::ifstream in(r + "/session/id");
    if (in) {
      std::string text;
      std::getline(in, text);
      while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return false;
      unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
      if (v > UINT32_MAX) return false;
      value = static_cast<uint32_t>(v);
    }
  }
  sessionId = value;
  return true;
}

}  // namespace nr::platform
