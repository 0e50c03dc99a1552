/*
 * Answers a fixed set of HKLM values from files of the machine, such as /proc/cpuinfo and the DMI
 * folder. machineValue brings the key path and value name to one upper-case form, compares them
 * with literals, and fetches the matching fact through cpuInfo, firstLine or machineId. Text facts
 * leave through text(), which turns an empty fact into "no such value" and then leaves type and
 * data untouched.
 */
#include "MachineRegistry.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

#include "nrplatform/MachineFacts.h"
#include "nrplatform/Utf8.h"

namespace nr::platform::registry {
namespace {

// Drops leading, doubled and trailing backslashes and upper-cases the rest, so
// "\Hardware\\Description\" becomes "HARDWARE\DESCRIPTION". The literals compared in machineValue
// must therefore be upper case.
std::string normalise(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The first "<field> : value" of /proc/cpuinfo, cut to kMaxFactLength.
std::string cpuInfo(const std::string& field) {
  std::ifstream in(machinePath("/proc/cpuinfo"), std::ios::binary);
  for (std::string line; readLine(in, line, kMaxFactLineBytes);) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && trim(line.substr(0, colon)) == field)
      return cutUtf8(trim(line.substr(colon + 1)), kMaxFactLength);
  }
  return {};
}

std::string firstLine(const std::string& path) {
  const std::optional<std::string> line = firstLineOf(machinePath(path), kMaxFactLineBytes);
  return line ? cutUtf8(trim(*line), kMaxFactLength) : std::string();
}

bool text(const std::string& value, Value& out) {
  if (value.empty()) return false;
  out.type = kSz;
  out.data = stringData(value);
  return true;
}

}  // namespace

bool machineValue(const std::string& path, const std::string& name, Value& out) {
  const std::string key = normalise(path);
  const std::string value = normalise(name);
  // Set before a match is known, so the name is filled in the caller's spelling even when the
  // result is false.
  out.name = name;
  if (key == "HARDWARE\\DESCRIPTION\\SYSTEM\\CENTRALPROCESSOR\\0") {
    if (value == "PROCESSORNAMESTRING") return text(cpuInfo("model name"), out);
    if (value == "~MHZ") {
      const std::string mhz = cpuInfo("cpu MHz");
      if (mhz.empty()) return false;
      char* end = nullptr;
      const double v = std::strtod(mhz.c_str(), &end);
      // The end test refuses text with no number, the negated comparison also refuses NaN, and the
      // upper bound is the largest 32-bit value. "2399.6" is stored as 2400.
      if (end == mhz.c_str() || !(v >= 0) || v > 4294967295.0) return false;
      const uint32_t dword = static_cast<uint32_t>(std::lround(v));
      out.type = kDword;
      out.data.resize(4);
      std::memcpy(out.data.data(), &dword, 4);
      return true;
    }
  } else if (key == "HARDWARE\\DESCRIPTION\\SYSTEM\\BIOS") {
    if (value == "BASEBOARDPRODUCT") return text(firstLine("/sys/class/dmi/id/board_name"), out);
  } else if (key == "SOFTWARE\\MICROSOFT\\CRYPTOGRAPHY") {
    if (value == "MACHINEGUID") return text(machineId(), out);
  }
  return false;
}

}  // namespace nr::platform::registry
