// nr-lattix-pack: builds a chunk content tree (manifest and chunks) from a
// folder, for the loopback server's folder mode.
//   nr-lattix-pack --source DIR --out DIR --package ID --branch NAME --version V
//                  [--password P] [--build-id B] [--depot FIELD=PREFIX]... [--chunk-size BYTES]
#include "lattix/Engine.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  lattix::BuildOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "nr-lattix-pack: " << a << " needs a value\n";
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--source") o.source = value();
    else if (a == "--out") o.out = value();
    else if (a == "--package") o.package_id = value();
    else if (a == "--branch") o.branch = value();
    else if (a == "--version") o.version = value();
    else if (a == "--password") o.password = value();
    else if (a == "--build-id") o.build_id = value();
    else if (a == "--chunk-size") o.chunk_size = std::atoll(value().c_str());
    else if (a == "--depot") {
      const std::string d = value();
      const size_t eq = d.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "nr-lattix-pack: --depot FIELD=PREFIX\n";
        return 64;
      }
      o.depots[d.substr(0, eq)] = d.substr(eq + 1);
    } else {
      std::cerr << "usage: nr-lattix-pack --source DIR --out DIR --package ID --branch NAME --version V"
                   " [--password P] [--build-id B] [--depot FIELD=PREFIX]... [--chunk-size BYTES]\n";
      return 64;
    }
  }
  if (o.source.empty() || o.out.empty() || o.package_id.empty() || o.branch.empty() || o.version.empty()) {
    std::cerr << "nr-lattix-pack: --source, --out, --package, --branch and --version are needed\n";
    return 64;
  }
  if (o.build_id.empty()) o.build_id = o.version;
  std::string error;
  if (!lattix::buildContentTree(o, &error)) {
    std::cerr << "nr-lattix-pack: " << error << "\n";
    return 1;
  }
  std::cout << lattix::manifestPath(o.package_id, o.branch, o.password) << "\n";
  return 0;
}
