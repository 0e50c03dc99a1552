/*
 * Decides whether a plain http URL points at a host and port listed in a text file under the
 * platform root. The URL's authority and each line of the file go through the same splitter, so
 * both sides are compared in one normal form: lower-case host and decimal port. The file is read
 * anew on each call, and one that cannot be opened matches nothing.
 */
#include "nrplatform/PlainHttpHosts.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "nrplatform/Paths.h"

namespace nr::platform {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "host" or "host:port" (an IPv6 host in brackets) into the host and port
// text; false when it is not of that form.
bool splitAuthority(const std::string& text, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // With user information before an '@', the text up to the first colon would not be the host, so
  // such an authority is refused.
  if (text.empty() || text.find('@') != std::string::npos) return false;
  size_t hostEnd;
  if (text[0] == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = text.find(':');
    if (hostEnd == std::string::npos) hostEnd = text.size();
  }
  host = lower(text.substr(0, hostEnd));
  if (hostEnd < text.size()) {
    if (text[hostEnd] != ':') return false;
    port = text.substr(hostEnd + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    // Five digits at most keep stoi in range, and the round trip drops leading zeros: "0080"
    // becomes "80".
    port = std::to_string(std::stoi(port));
  }
  if (port.empty()) port = "80";
  return !host.empty();
}

}  // namespace

std::string plainHttpHostsFile() { return root() + "/system/plain-http-hosts.txt"; }

bool plainHttpHostTrusted(const std::string& url) {
  static const std::string kScheme = "http://";
  if (url.size() <= kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme) return false;
  const std::string rest = url.substr(kScheme.size());
  std::string host, port;
  if (!splitAuthority(rest.substr(0, rest.find_first_of("/?#")), host, port)) return false;
  std::ifstream in(plainHttpHostsFile());
  std::string line;
  while (std::getline(in, line)) {
    // Text from '#' on is a remark; a line left empty is turned down by splitAuthority.
    line = trim(line.substr(0, line.find('#')));
    std::string h, p;
    if (splitAuthority(line, h, p) && h == host && p == port) return true;
  }
  return false;
}

}  // namespace nr::platform
