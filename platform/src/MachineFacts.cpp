/*
 * Gathers facts about the machine, such as its id, processor, memory, graphics names and first
 * IPv4 address, mostly from small text files. System paths go through machinePath, which redirects
 * them into a "machine" folder under root() when that folder exists. Lines are read with a byte
 * limit, so odd or huge files cannot make a string grow without bound. Facts that cannot be read
 * come back empty or zero instead of as errors.
 */
#include "nrplatform/MachineFacts.h"

#include "nrplatform/Paths.h"
#include "nrplatform/Utf8.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <sys/stat.h>

namespace nr::platform {
namespace {

// The folder is looked up again on each call, so creating or removing it takes effect at once.
std::string fakeRoot() {
  const std::string base = root();
  if (base.empty()) return {};
  const std::string dir = base + "/machine";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return dir;
}

// The largest figure in kB whose bytes fit a signed 64-bit number.
constexpr uint64_t kMaxKib = static_cast<uint64_t>(INT64_MAX) / 1024;

// "<blanks><decimal digits>[<blank> kB]" in kB, as bytes; false for a sign,
// no digits, anything else after them or a figure past kMaxKib.
bool parseKib(const std::string& text, unsigned long long& bytes) {
  // " 16384 kB" gives 16777216 bytes. "-1 kB" and "12 MB" are refused, and bytes is then left
  // untouched.
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos || text[i] < '0' || text[i] > '9') return false;
  uint64_t kib = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    kib = kib * 10 + static_cast<uint64_t>(text[i] - '0');
    // Testing after each digit keeps kib small enough that the next multiplication by ten cannot
    // overflow 64 bits.
    if (kib > kMaxKib) return false;
  }
  const size_t unit = text.find_first_not_of(" \t", i);
  if (unit != std::string::npos && text.compare(unit, std::string::npos, "kB") != 0) return false;
  bytes = kib * 1024;
  return true;
}

}  // namespace

// Returns false only when nothing was left to read, so an empty line still gives true. A stream
// whose file did not open gives false on the first call, which ends the callers' loops.
bool readLine(std::istream& in, std::string& line, size_t maxBytes) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (!in || !buf) return false;
  bool any = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      break;
    }
    any = true;
    if (c == '\n') break;
    // Bytes past the limit are consumed but dropped, so the next call starts on the next line.
    // With a limit of 4, "abcdefg" is returned as "abcd".
    if (line.size() < maxBytes) line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// An empty or unreadable file gives nullopt, while a file that starts with a line end gives an
// empty string.
std::optional<std::string> firstLineOf(const std::string& file, size_t maxBytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  line.reserve(maxBytes < kMaxFactLineBytes ? maxBytes : kMaxFactLineBytes);
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  // Stops at the line end or once `maxBytes` are kept: a huge line is not read.
  for (int c; line.size() < maxBytes && (c = buf->sbumpc()) != std::char_traits<char>::eof();) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool fakeMachine() { return !fakeRoot().empty(); }

// With root() at "/r" and the folder "/r/machine" present, "/etc/machine-id" becomes
// "/r/machine/etc/machine-id".
std::string machinePath(const std::string& path) {
  const std::string fake = fakeRoot();
  if (fake.empty()) return path;
  return fake + (path.empty() || path[0] != '/' ? "/" : "") + path;
}

std::string machineId() {
  // The second file is used when the first is missing or holds nothing but blanks on its first
  // line.
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const std::optional<std::string> line = firstLineOf(machinePath(file), kMaxFactLineBytes);
    if (!line) continue;
    std::string id;
    for (char c : *line)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') id += c;
    if (!id.empty()) return cutUtf8(id, kMaxFactLength);
  }
  return {};
}

std::string gpuName() {
  // This reads below root() directly, so it works without the "machine" folder. With no root there
  // is no name.
  const std::string base = root();
  if (base.empty()) return {};
  const std::optional<std::string> line = firstLineOf(base + "/system/gpu", kMaxFactLineBytes);
  return line ? cutUtf8(*line, kMaxFactLength) : std::string();
}

std::vector<std::string> gpuNames() {
  std::vector<std::string> out;
  const std::string base = root();
  if (base.empty()) return out;
  std::ifstream in(base + "/system/gpu", std::ios::binary);
  for (std::string line; readLine(in, line, kMaxFactLineBytes);) {
    if (!line.empty()) out.push_back(cutUtf8(line, kMaxFactLength));
  }
  return out;
}

std::string cpuName() {
  std::ifstream in(machinePath("/proc/cpuinfo"), std::ios::binary);
  std::string fallback;
  for (std::string line; readLine(in, line, kMaxFactLineBytes);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (key == "model name") return cutUtf8(value, kMaxFactLength);
    // The first of these keys is only remembered, because a "model name" line further down still
    // takes precedence.
    if (fallback.empty() && (key == "Processor" || key == "cpu model" || key == "Hardware"))
      fallback = cutUtf8(value, kMaxFactLength);
  }
  return fallback;
}

MemoryStatus memoryStatus() {
  MemoryStatus status;
  std::ifstream in(machinePath("/proc/meminfo"), std::ios::binary);
  unsigned long long available = 0, free = 0;
  bool haveAvailable = false;
  for (std::string line; readLine(in, line, kMaxFactLineBytes);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    unsigned long long bytes = 0;
    const bool valid = parseKib(line.substr(colon + 1), bytes);
    // An unreadable total becomes 0, while an unreadable MemAvailable is ignored and leaves the
    // MemFree figure in use.
    if (key == "MemTotal") status.total = valid ? bytes : 0;
    if (key == "MemAvailable" && valid) {
      available = bytes;
      haveAvailable = true;
    }
    if (key == "MemFree" && valid) free = bytes;
  }
  // The flag, not the number, decides, so a MemAvailable of 0 is reported as 0 and not replaced by
  // MemFree.
  status.available = haveAvailable ? available : free;
  return status;
}

std::string firstIpv4Address() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string result;
  for (const struct ifaddrs* it = list; it != nullptr && result.empty(); it = it->ifa_next) {
    // getifaddrs can list an interface without an address, so the null test has to come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* address = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
    if (ntohl(address->sin_addr.s_addr) == INADDR_LOOPBACK) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) result = text;
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace nr::platform
