#include "nrplatform/Graphics.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "nrplatform/MachineFacts.h"
#include "nrplatform/Paths.h"

namespace nr::platform::graphics {
namespace {

bool readNumber(const std::string& path, uint64_t& out) {
  std::ifstream in(path);
  std::string text;
  if (!in || !(in >> text)) return false;
  try {
    size_t used = 0;
    out = std::stoull(text, &used, 0);
    return used == text.size();
  } catch (...) {
    return false;
  }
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
  std::vector<int> cards;
  // Never destroyed: library threads may still read it at exit.
  static const std::regex& cardName = *new std::regex("card(\\d+)");
  while (dirent* e = ::readdir(dir)) {
    std::cmatch m;
    if (std::regex_match(e->d_name, m, cardName)) cards.push_back(std::stoi(m[1].str()));
  }
  ::closedir(dir);
  std::sort(cards.begin(), cards.end());
  for (int card : cards) {
    const std::string device = drm + "/card" + std::to_string(card) + "/device/";
    uint64_t vendor = 0, id = 0, memory = 0;
    if (!readNumber(device + "vendor", vendor) || !readNumber(device + "device", id)) continue;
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
