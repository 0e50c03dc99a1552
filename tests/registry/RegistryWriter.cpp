// Second process for the registry tests: <count> times reads the DWORD value
// <name> under HKCU <key> (0 when missing) and writes it back plus one. Only
// this process writes <name>, so it ends at <count> unless a write of
// another process put back an old copy of the hive. Exits 0 when every
// read and write succeeded.
#include "nrplatform/Registry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_writer <key> <name> <count>\n");
    return 64;
  }
  namespace reg = nr::platform::registry;
  const std::string key = argv[1], name = argv[2];
  const int count = std::atoi(argv[3]);
  if (reg::createKey(reg::Hive::CurrentUser, key) != 0) return 1;
  for (int i = 0; i < count; ++i) {
    uint32_t v = 0;
    reg::Value old;
    long st = reg::queryValue(reg::Hive::CurrentUser, key, name, old);
    if (st == 0 && old.data.size() == 4)
      v = uint32_t(old.data[0]) | uint32_t(old.data[1]) << 8 | uint32_t(old.data[2]) << 16 |
          uint32_t(old.data[3]) << 24;
    else if (st != reg::kNotFound)
      return std::fprintf(stderr, "read %d failed: %ld\n", i, st), 1;
    ++v;
    st = reg::setValue(reg::Hive::CurrentUser, key, name, reg::kDword, &v, sizeof v);
    if (st != 0) return std::fprintf(stderr, "write %d failed: %ld\n", i, st), 1;
  }
  return 0;
}
