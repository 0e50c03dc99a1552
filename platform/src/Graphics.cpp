#include "nrplatform/Graphics.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "nrplatform/MachineFacts.h"
#include "nrplatform/Paths.h"

namespace nr::platform::graphics {
namespace {

// An unsigned number of a sysfs file: decimal, or hex after "0x". A sign,
// blanks inside or a figure past 64 bits read as no number.
bool readNumber(const std::string& path, uint64_t& out) {
  const std::optional<std::string> line = firstLineOf(path, 64);
  if (!line) return false;
  const size_t begin = line->find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  const std::string text = line->substr(begin, line->find_last_not_of(" \t") + 1 - begin);
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  if (error != std::errc() || end != last) return false;
  out = value;
  return true;
}

// "11_0" and the like.
bool parseLevel(const std::string& text, uint32_t& level) {
  static const std::map<std::string, uint32_t> names{
      {"9_1", kLevel9_1},   {"9_2", kLevel9_2},   {"9_3", kLevel9_3},   {"10_0", kLevel10_0}, {"10_1", kLevel10_1},
      {"11_0", kLevel11_0}, {"11_1", kLevel11_1}, {"12_0", kLevel12_0}, {"12_1", kLevel12_1}};
  const auto it = names.find(text);
  if (it == names.end()) return false;
  level = it->second;
  return true;
}

// The hardware's level: the first line of <root>/system/d3d ("none" for a
// machine that creates no device), 11_0 without the file.
bool hardwareLevel(uint32_t& level) {
  std::ifstream in(root() + "/system/d3d");
  if (!in) {
    level = kLevel11_0;
    return true;
  }
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return parseLevel(line, level);
}

}  // namespace

std::vector<Adapter> adapters() {
  std::vector<Adapter> out;
  const std::string drm = machinePath("/sys/class/drm");
  DIR* dir = ::opendir(drm.c_str());
  if (!dir) return out;
  // Card number and folder name; a number past 32 bits is no card.
  std::vector<std::pair<uint32_t, std::string>> cards;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (std::strncmp(name, "card", 4) != 0 || name[4] == '\0') continue;
    const char* last = name + std::strlen(name);
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(name + 4, last, number);
    if (error == std::errc() && end == last && name[4] >= '0' && name[4] <= '9') cards.emplace_back(number, name);
  }
  ::closedir(dir);
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    const std::string device = drm + "/" + card.second + "/device/";
    uint64_t vendor = 0, id = 0, memory = 0;
    // PCI ids are 16 bits; anything else is no PCI device.
    if (!readNumber(device + "vendor", vendor) || !readNumber(device + "device", id) || vendor > 0xFFFF ||
        id > 0xFFFF)
      continue;
    Adapter a;
    a.vendorId = static_cast<uint32_t>(vendor);
    a.deviceId = static_cast<uint32_t>(id);
    if (readNumber(device + "mem_info_vram_total", memory)) a.dedicatedVideoMemory = memory;
    if (out.empty()) a.description = gpuName();
    out.push_back(std::move(a));
  }
  return out;
}

bool createDevice(const std::vector<uint32_t>& levels, uint32_t& reached) {
  if (adapters().empty()) return false;
  uint32_t hardware = 0;
  if (!hardwareLevel(hardware)) return false;
  if (levels.empty()) {
    reached = std::min(hardware, kLevel11_0);
    return true;
  }
  uint32_t best = 0;
  for (uint32_t l : levels)
    if (l <= hardware) best = std::max(best, l);
  if (best == 0) return false;
  reached = best;
  return true;
}

}  // namespace nr::platform::graphics
