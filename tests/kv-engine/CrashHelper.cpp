// A writer to be stopped midway: kv_crash_helper <root> <id> <key|-> <command> ...
//   writeback <kind>          one full write-back of an existing store: compact,
//                             grow, clear, trim, rekey <new key|->, expiry-on,
//                             expiry-off
//   loop <first op> <count file> [<key prefix>]
//                             runs the operations of crashOp() from <first op>
//                             on, writing the number done to <count file> after
//                             each; prints "ready" once the store is open; with
//                             a prefix, on that writer's own keys, each read
//                             back at once (exit 7 when it does not)
//   restore <folder> [open]   restores the store from <folder>; with "open" the
//                             store is open here while it is restored
//   set <key> <value>         one set
// The engine's fault points (NR_KV_FAULT_STEP, NR_KV_PAUSE_AT) stop it.
//
// kv_crash_helper serve: reads lines "<fault step> <tab-separated arguments>"
// from standard input and runs each in a child forked from this already
// loaded, single-threaded process (step 0: no fault); prints "started <pid>"
// and, once the child has ended, "ended <exit code>" ("ended -1": killed).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CrashOps.h"
#include "Core/MapStore.h"

using namespace mapstore;

namespace {

int run(int argc, char** argv) {
  if (argc < 5) return 2;
  MapStore::initEngine(argv[1], kLogError, nullptr);
  const std::string id = argv[2];
  const std::string key = argv[3];
  const std::string command = argv[4];
  const std::string* cryptKey = key == "-" ? nullptr : &key;
  if (command == "restore" && argc >= 6) {
    if (argc == 7 && !MapStore::openStore(id, kMultiProcess, cryptKey)) return 3;
    const bool ok = MapStore::restoreStore(id, argv[5]);
    MapStore::shutdownAll();
    return ok ? 0 : 4;
  }
  MapStore* store = MapStore::openStore(id, kMultiProcess, cryptKey);
  if (!store) return 3;
  int rc = 0;
  if (command == "writeback" && argc >= 6) {
    const std::string kind = argv[5];
    bool ok = true;
    if (kind == "compact") {
      ok = store->compactAll();
    } else if (kind == "grow") {
      ok = store->setString(std::string(20000, 'g'), "grown");
    } else if (kind == "clear") {
      store->clearAll();
    } else if (kind == "trim") {
      store->trim();
    } else if (kind == "rekey" && argc == 7) {
      ok = store->changeCipherKey(std::strcmp(argv[6], "-") == 0 ? std::string() : std::string(argv[6]));
    } else if (kind == "expiry-on") {
      ok = store->enableExpiry(0);
    } else if (kind == "expiry-off") {
      ok = store->disableExpiry();
    } else {
      return 2;
    }
    rc = ok ? 0 : 4;
  } else if (command == "loop" && (argc == 7 || argc == 8)) {
    const std::string prefix = argc == 8 ? argv[7] : "";
    const int fd = ::open(argv[6], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (long op = std::atol(argv[5]);; ++op) {
      nrtest::crashOp(*store, op, prefix);
      if (!prefix.empty() && !nrtest::readsBack(*store, op, prefix)) return 7;
      const long done = op + 1;
      if (::pwrite(fd, &done, sizeof done, 0) != sizeof done) return 5;
    }
  } else if (command == "set" && argc == 7) {
    rc = store->putValue(ByteBuffer(argv[6], std::strlen(argv[6])), argv[5], true) ? 0 : 4;
  } else {
    rc = 2;
  }
  MapStore::shutdownAll();
  return rc;
}

int serve() {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = ::getline(&line, &capacity, stdin)) > 0) {
    std::string text(line, size_t(length));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
      const size_t tab = text.find('\t', start);
      fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 6;
    if (child == 0) {
      if (std::atol(fields[0].c_str()) > 0) ::setenv("NR_KV_FAULT_STEP", fields[0].c_str(), 1);
      std::vector<char*> args{const_cast<char*>("kv_crash_helper")};
      for (size_t i = 1; i < fields.size(); ++i) args.push_back(&fields[i][0]);
      args.push_back(nullptr);
      const int rc = run(int(args.size()) - 1, args.data());
      std::exit(rc);
    }
    std::printf("started %ld\n", long(child));
    std::fflush(stdout);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return 6;
    }
    std::printf("ended %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::fflush(stdout);
  }
  std::free(line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  return run(argc, argv);
}
