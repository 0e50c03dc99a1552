// Second process for the store handle tests: kv_api_helper <root> <id>
// <key> <value> writes the value into the multi-process store and copies
// the value of "mine" to "echo".
#include <cstdio>

#include "Common/KVStore.h"

using Nerith::Common::KVStore;

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  if (!KVStore::initialize(argv[1], "")) return 1;
  KVStore store = KVStore::getStore(argv[2], "", "", true);
  const bool ok = store.setString(argv[3], argv[4]) && store.setString("echo", store.getString("mine"));
  KVStore::uninitialize();
  return ok ? 0 : 2;
}
