// appstore_helper <root> <step>...: another program of the product on the
// same "appstore.dat". Steps: route <text>, toast <0|1>, store <key> <value>,
// load <key>. Prints {"feLastRoute", "feShowUpdateToast", "loads"} as JSON.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base/AppDataStorage.h"
#include "Common/KVStore.h"

using Nerith::Base::AppDataStorage;

// Exit code 64 stands for a missing root, a store that does not open, an unknown step or a step
// without its values. No JSON is printed then, though the steps before it have already run.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || !Nerith::Common::KVStore::initialize(args[0])) return 64;
  AppDataStorage& storage = AppDataStorage::getInstance();
  storage.initialize();
  nlohmann::json loads = nlohmann::json::object();
  for (size_t i = 1; i < args.size(); ++i) {
    // With the arguments root, store, k the size is 3, so at i = 1 two is false and the step is
    // refused.
    const bool one = i + 1 < args.size(), two = i + 2 < args.size();
    if (args[i] == "route" && one) {
      storage.feLastRoute(args[++i]);
    } else if (args[i] == "toast" && one) {
      storage.feShowUpdateToast(args[++i] == "1");
    } else if (args[i] == "store" && two) {
      storage.storeStringData(args[i + 1], args[i + 2]);
      i += 2;
    } else if (args[i] == "load" && one) {
      ++i;
      loads[args[i]] = storage.loadStringData(args[i]);
    } else {
      return 64;
    }
  }
  // Read after the last step, so a route or toast set by this run shows in the answer.
  std::cout << nlohmann::json{{"feLastRoute", storage.feLastRoute()},
                              {"feShowUpdateToast", storage.feShowUpdateToast()},
                              {"loads", loads}}
                   .dump()
            << std::endl;
  // Closed in the reverse order of opening.
  storage.unintialize();
  Nerith::Common::KVStore::uninitialize();
  return 0;
}
