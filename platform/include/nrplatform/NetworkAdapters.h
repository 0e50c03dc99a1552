#pragma once
// Stands in for the adapter list of GetAdaptersInfo: the machine's network
// interfaces other than loopback, in interface-index order, each with its
// hardware address and its first IPv4 address ("0.0.0.0" when it has none).
// A test machine lists its adapters in <root>/system/adapters instead.
#include <cstdint>
#include <string>
#include <vector>

namespace nr::platform {

struct NetworkAdapter {
  std::string name;
  std::vector<uint8_t> address;  // hardware address, 0 to 8 bytes
  std::string ipAddress;         // dotted IPv4 text
};

// False when the list cannot be had (getifaddrs fails, or the fake list is
// unreadable or malformed).
bool networkAdapters(std::vector<NetworkAdapter>& out);

}  // namespace nr::platform
