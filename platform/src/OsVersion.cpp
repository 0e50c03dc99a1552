/*
 * Reports the Windows version and product type to present, each of which a file under system in
 * root() can override. Without a version file the answer is 10.0.19045; one that cannot be read or
 * parsed gives nullopt, not the default.
 */
#include "nrplatform/OsVersion.h"

#include "nrplatform/Paths.h"

#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>

namespace nr::platform {

std::optional<OsVersion> osVersion() {
  const std::string path = root() + "/system/osversion";
  struct stat st {};
  if (root().empty() || ::stat(path.c_str(), &st) != 0) return OsVersion{10, 0, 19045};

  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // Never destroyed: library threads may still read it at exit.
  static const std::regex& pattern = *new std::regex(R"(\s*(\d{1,5})\.(\d{1,5})(?:\.(\d{1,9}))?\s*)");
  std::smatch m;
  // The digit limits in the pattern keep stoi within int: nine digits end at 999999999. "6.1"
  // gives build 0.
  if (!std::regex_match(line, m, pattern)) return std::nullopt;
  OsVersion v;
  v.major = std::stoi(m[1].str());
  v.minor = std::stoi(m[2].str());
  v.build = m[3].matched ? std::stoi(m[3].str()) : 0;
  return v;
}

ProductType productType() {
  std::ifstream in(root() + "/system/producttype");
  std::string line;
  if (in && std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line == "server") return ProductType::Server;
  }
  return ProductType::Workstation;
}

}  // namespace nr::platform
