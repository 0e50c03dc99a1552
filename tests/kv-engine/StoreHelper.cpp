// A second process on a shared store: kv_store_helper <root> <id> <command> ...
//   inc <key> <n>      n locked read-modify-write increments of a decimal value
//   set <key> <value>  one set
//   compact            a full write-back
//   hold <key> <value> sets, prints "ready", then waits to be killed
//   fill <n>           sets k0=0, k1=1, ... (up to two million), printing "ready"
//                      after n of them (to be killed mid-append)
//   trim               compacts and cuts the data file down
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "Core/MapStore.h"

using namespace mapstore;

static ByteBuffer bytes(const std::string& text) { return ByteBuffer(text.data(), text.size()); }

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  MapStore::initEngine(argv[1], kLogError, nullptr);
  MapStore* store = MapStore::openStore(argv[2], kMultiProcess);
  if (!store) return 3;
  const std::string command = argv[3];
  int rc = 0;
  if (command == "inc" && argc == 6) {
    const int n = std::atoi(argv[5]);
    for (int i = 0; i < n; ++i) {
      store->lockProcesses();
      const ByteBuffer value = store->valueCopy(argv[4]);
      // The value field is the length prefix, then the digits.
      long current = value.length() > 1 ? std::atol(std::string(value.data() + 1, value.data() + value.length()).c_str()) : 0;
      if (!store->putValue(bytes(std::to_string(current + 1)), argv[4], true)) rc = 4;
      store->unlockProcesses();
    }
  } else if (command == "set" && argc == 6) {
    rc = store->putValue(bytes(argv[5]), argv[4], true) ? 0 : 4;
  } else if (command == "fill" && argc == 5) {
    const long ready = std::atol(argv[4]);
    for (long i = 0; i < 2000000; ++i) {
      if (!store->putValue(bytes(std::to_string(i)), "k" + std::to_string(i), true)) return 4;
      if (i + 1 == ready) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
  } else if (command == "trim") {
    store->trim();
  } else if (command == "compact") {
    rc = store->compactAll() ? 0 : 4;
  } else if (command == "hold" && argc == 6) {
    store->putValue(bytes(argv[5]), argv[4], true);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  } else {
    rc = 2;
  }
  MapStore::shutdownAll();
  return rc;
}
