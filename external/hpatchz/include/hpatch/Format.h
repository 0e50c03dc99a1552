#pragma once
// What a caller of hpatchz may know of a patch without linking the tool:
// the fixed header (README.md gives the format) and the names of the
// temporary files the tool writes. Header only.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace nr::hpatch {

constexpr size_t kHeaderSize = 64;
constexpr size_t kDigestSize = 16;

struct PatchHeader {
  uint64_t oldSize = 0;
  uint64_t newSize = 0;
  uint8_t oldMd5[kDigestSize] = {};
  uint8_t newMd5[kDigestSize] = {};
};

// Reads the header from the first `size` bytes of a patch; false when they
// are too few or not a patch of the version this tool applies.
inline bool parseHeader(const uint8_t* data, size_t size, PatchHeader& out) {
  static const char kMagic[8] = {'N', 'R', 'H', 'P', 'A', 'T', 'C', 'H'};
  if (size < kHeaderSize || std::memcmp(data, kMagic, 8) != 0) return false;
  auto u64 = [data](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(data[at + size_t(i)]) << (8 * i);
    return v;
  };
  const uint32_t version = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 24;
  if (version != 1) return false;
  out.oldSize = u64(16);
  std::memcpy(out.oldMd5, data + 24, kDigestSize);
  out.newSize = u64(40);
  std::memcpy(out.newMd5, data + 48, kDigestSize);
  return true;
}

// The tool writes OUT as "." + OUT's name + ".hpatch." + its process id +
// "." + a number, beside OUT, and renames it over OUT when it is whole.
inline std::string tempName(std::string_view outName, long pid, int n) {
  return "." + std::string(outName) + ".hpatch." + std::to_string(pid) + "." + std::to_string(n);
}

// True when `entry` is a temporary file of that rule for OUT's name `outName`
// (of any process).
inline bool isTempName(std::string_view entry, std::string_view outName) {
  const std::string head = "." + std::string(outName) + ".hpatch.";
  if (entry.size() <= head.size() || entry.substr(0, head.size()) != head) return false;
  std::string_view rest = entry.substr(head.size());
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i)
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  return true;
}

}  // namespace nr::hpatch
