#include "nrplatform/Screen.h"

#include <fstream>
#include <sstream>
#include <string>

#include "nrplatform/Paths.h"

namespace nr::platform::screen {
namespace {

// A line "<key> <left> <top> <right> <bottom>" of <root>/system/screen.
bool readRect(const std::string& key, Rect& out) {
  std::ifstream in(root() + "/system/screen");
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Rect r;
    if (!(fields >> name) || name != key) continue;
    if (!(fields >> r.left >> r.top >> r.right >> r.bottom)) return false;
    out = r;
    return true;
  }
  return false;
}

}  // namespace

bool workArea(Rect& out) { return readRect("workarea", out); }
bool foregroundWindow(Rect& out) { return readRect("foreground", out); }

}  // namespace nr::platform::screen
