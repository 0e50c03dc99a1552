// Second process for the messaging tests.
//   nr_ipc_helper names        prints the pid and a fresh process's addresses
#include "Common/IPCAddress.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

using Nerith::Common::IPCAddress;

namespace {

void printAddress(const char* label, const IPCAddress& a) {
  std::cout << label << " " << a.nodeId() << " " << (a.isValid() ? 1 : 0) << " " << a.formatPipeName() << "\n";
}

int names() {
  std::cout << "pid " << ::getpid() << "\n";
  IPCAddress first;                 // automatic: 1
  IPCAddress fixed(7, 0);           // does not count
  IPCAddress connection(0, 1);      // does not count
  IPCAddress second(0, 2);          // automatic: 2
  IPCAddress copy = first;          // copies take no id
  IPCAddress third(0, 0);           // automatic: 3
  printAddress("first", first);
  printAddress("fixed", fixed);
  printAddress("connection", connection);
  printAddress("second", second);
  printAddress("copy", copy);
  printAddress("third", third);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "names") return names();
  std::cerr << "usage: nr_ipc_helper names\n";
  return 2;
}
