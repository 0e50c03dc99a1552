#include "nrplatform/MachineFacts.h"

#include "nrplatform/Paths.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>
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

std::vector<std::string> gpuNames() {
  std::vector<std::string> out;
  const std::string base = root();
  if (base.empty()) return out;
  std::ifstream in(base + "/system/gpu");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string cpuName() {
  std::ifstream in(machinePath("/proc/cpuinfo"));
  std::string fallback;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (key == "model name") return value;
    if (fallback.empty() && (key == "Processor" || key == "cpu model" || key == "Hardware")) fallback = value;
  }
  return fallback;
}

MemoryStatus memoryStatus() {
  MemoryStatus status;
  std::ifstream in(machinePath("/proc/meminfo"));
  unsigned long long free = 0;
  bool haveAvailable = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    unsigned long long kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") status.total = kib * 1024;
    if (key == "MemAvailable:") {
      status.available = kib * 1024;
      haveAvailable = true;
    }
    if (key == "MemFree:") free = kib * 1024;
  }
  if (!haveAvailable) status.available = free;
  return status;
}

std::string firstIpv4Address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string result;
  for (const struct ifaddrs* it = list; it != nullptr && result.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) result = text;
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace nr::platform
