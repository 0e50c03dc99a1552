#include "nrplatform/ShellLink.h"

#include "nrplatform/FileWrite.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace nr::platform {
namespace {

constexpr const char* kSection = "[ShellLink]";

std::string escape(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[++i];
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
  }
  return out;
}

bool toInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool writeShellLink(const std::string& path, const ShellLink& link, int& error, bool replace) {
  std::ostringstream text;
  text << kSection << "\n"
       << "Target=" << escape(link.target) << "\n"
       << "Arguments=" << escape(link.arguments) << "\n"
       << "WorkingDirectory=" << escape(link.workingDirectory) << "\n"
       << "Description=" << escape(link.description) << "\n"
       << "ShowCommand=" << link.showCommand << "\n"
       << "IconLocation=" << escape(link.iconPath) << "\n"
       << "IconIndex=" << link.iconIndex << "\n";
  return replace ? writeFileWhole(path, text.str(), 0644, error) : writeFileNew(path, text.str(), 0644, error);
}

bool readShellLink(const std::string& path, ShellLink& link) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != kSection) return false;
  ShellLink out;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
    if (key == "Target") out.target = value;
    else if (key == "Arguments") out.arguments = value;
    else if (key == "WorkingDirectory") out.workingDirectory = value;
    else if (key == "Description") out.description = value;
    else if (key == "IconLocation") out.iconPath = value;
    else if (key == "ShowCommand" && !toInt(value, out.showCommand)) return false;
    else if (key == "IconIndex" && !toInt(value, out.iconIndex)) return false;
  }
  link = out;
  return true;
}

}  // namespace nr::platform
