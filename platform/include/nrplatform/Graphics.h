#pragma once
// Stands in for DXGI's adapter list and for Direct3D 11 device creation.
// Adapters are the DRM devices of the machine (/sys/class/drm/card<N>, read
// through the fake machine), in card order; their PCI vendor and device ids
// come from the card's device/vendor and device/device files, the dedicated
// video memory from device/mem_info_vram_total (0 when absent), and the
// first adapter's name from <root>/system/gpu (Linux has none to ask for).
// What a device can reach is set by <root>/system/d3d (see README).
#include <cstdint>
#include <string>
#include <vector>

namespace nr::platform::graphics {

struct Adapter {
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint64_t dedicatedVideoMemory = 0;
  std::string description;  // UTF-8
};

// Direct3D feature levels (the D3D_FEATURE_LEVEL numbers).
constexpr uint32_t kLevel9_1 = 0x9100, kLevel9_2 = 0x9200, kLevel9_3 = 0x9300, kLevel10_0 = 0xA000,
                   kLevel10_1 = 0xA100, kLevel11_0 = 0xB000, kLevel11_1 = 0xB100, kLevel12_0 = 0xC000,
                   kLevel12_1 = 0xC100;

// The machine's graphics adapters, first one first.
std::vector<Adapter> adapters();

// Creates a Direct3D 11 device on the first adapter and gives the feature
// level it reached: the hardware's level, capped at 11_0 when no list of
// levels is given (Direct3D's default list ends there), else the highest
// listed level the hardware reaches. False without an adapter, or when the
// machine cannot create one.
bool createDevice(const std::vector<uint32_t>& levels, uint32_t& reached);

}  // namespace nr::platform::graphics
