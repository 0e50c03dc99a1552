/*
 * Lists the network adapters, each with a name, hardware address and IPv4 address. When
 * system/adapters exists under root(), readFakeList supplies the whole list and the real
 * interfaces are not asked. Otherwise the per-address entries of getifaddrs are merged by
 * interface name, loopback is left out, and the result is ordered by interface index.
 */
#include "nrplatform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "nrplatform/Paths.h"

namespace nr::platform {
namespace {

// Accepts "-" for no address, else pairs of hex digits, with "-" and ":" ignored wherever they
// stand: "00-1A:2b" gives 00 1A 2B. Sixteen digits, 8 bytes, are the limit.
bool parseHardwareAddress(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  if (text == "-") return true;
  std::string hex;
  for (char c : text) {
    if (c == '-' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() % 2 != 0 || hex.size() > 16) return false;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return true;
}

// One adapter a line: "<name> <hardware address or -> <IPv4 or 0.0.0.0>";
// blank lines and lines starting with "#" are skipped.
bool readFakeList(const std::string& path, std::vector<NetworkAdapter>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::istringstream fields(line);
    NetworkAdapter a;
    std::string hw, extra;
    // A missing or fourth field fails the whole list, not just the line. Adapters already read
    // stay in out, so the caller clears it.
    if (!(fields >> a.name >> hw >> a.ipAddress) || (fields >> extra)) return false;
    in_addr probe{};
    if (inet_pton(AF_INET, a.ipAddress.c_str(), &probe) != 1) return false;
    if (!parseHardwareAddress(hw, a.address)) return false;
    out.push_back(std::move(a));
  }
  return !in.bad();
}

}  // namespace

bool networkAdapters(std::vector<NetworkAdapter>& out) {
  out.clear();
  const std::string fake = root() + "/system/adapters";
  struct stat st{};
  if (::stat(fake.c_str(), &st) == 0) {
    if (readFakeList(fake, out)) return true;
    out.clear();
    return false;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::map<std::string, NetworkAdapter> byName;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || (i->ifa_flags & IFF_LOOPBACK)) continue;
    // An interface comes up once per address, so its entries land in the same map element; one
    // without an address is still listed.
    NetworkAdapter& a = byName[i->ifa_name];
    a.name = i->ifa_name;
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      // sll_addr is declared with 8 bytes, so a larger sll_halen must not drive the copy.
      a.address.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, 8));
    } else if (i->ifa_addr->sa_family == AF_INET && a.ipAddress.empty()) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      a.ipAddress = text;
    }
  }
  freeifaddrs(list);
  std::vector<std::pair<unsigned, NetworkAdapter>> ordered;
  for (auto& [name, a] : byName) {
    if (a.ipAddress.empty()) a.ipAddress = "0.0.0.0";
    ordered.emplace_back(if_nametoindex(name.c_str()), std::move(a));
  }
  // An interface that has vanished meanwhile gets index 0 and sorts first; equal indices keep the
  // map's name order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& entry : ordered) out.push_back(std::move(entry.second));
  return true;
}

}  // namespace nr::platform
