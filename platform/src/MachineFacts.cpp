#include "nrplatform/MachineFacts.h"

#include "nrplatform/Paths.h"

#include <fstream>
#include <sys/stat.h>

namespace nr::platform {
namespace {

std::string fakeRoot() {
  const std::string base = root();
  if (base.empty()) return {};
  const std::string dir = base + "/machine";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

}  // namespace

bool fakeMachine() { return !fakeRoot().empty(); }

std::string machinePath(const std::string& path) {
  const std::string fake = fakeRoot();
  if (fake.empty()) return path;
  return fake + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

std::string machineId() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(machinePath(file));
    std::string line, id;
    if (!in || !std::getline(in, line)) continue;
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') id += c;
    if (!id.empty()) return id;
  }
  return {};
}

std::string gpuName() {
  const std::string base = root();
  if (base.empty()) return {};
  std::ifstream in(base + "/system/gpu");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace nr::platform
