#pragma once
// Version stamps: the stand-in for Windows version resources. The CMake
// function nr_stamp_version puts one ELF note into a program or shared
// library we build; these functions read it and re-stamp a file in place.
// Format: platform/README.md, "Version stamps".
#include <cstdint>
#include <string>

namespace nr::platform {

struct VersionStamp {
  uint16_t fileVersion[4] = {0, 0, 0, 0};     // major, minor, patch, build
  uint16_t productVersion[4] = {0, 0, 0, 0};
};

enum class StampStatus {
  Ok,
  Unreadable,  // the file cannot be opened or read
  NoStamp,     // not a 64-bit little-endian ELF file, or no version note in it
  Malformed,   // a version note with a description of the wrong size
};

// Reads the first version note of the file.
StampStatus readVersionStamp(const std::string& path, VersionStamp& stamp);

// Overwrites the version note of an already stamped file.
StampStatus writeVersionStamp(const std::string& path, const VersionStamp& stamp);

// Note name and type, as nr_stamp_version writes them.
constexpr const char kVersionNoteName[] = "Nerith";
constexpr uint32_t kVersionNoteType = 0x4e520001;
constexpr uint32_t kVersionNoteDescSize = 16;

}  // namespace nr::platform
