/*
 * Builds four-part versions from numbers, free text, a file's version stamp or the operating
 * system's release, and compares and prints them. Parts run from most to least significant, and
 * both comparisons walk them in that order. A lookup that finds nothing usable logs an error and
 * returns a default-constructed Version.
 */
#include "Common/Version.h"

#include <optional>

#include "Common/FileSystem.h"
#include "Common/Logger.h"
#include "nrplatform/OsVersion.h"
#include "nrplatform/Paths.h"
#include "nrplatform/VersionStamp.h"

namespace fs = std::filesystem;

namespace Nerith::Common {

Version::Version(int major, int minor, int patch, int build) : m_parts{major, minor, patch, build} {}

// Collects runs of digits and treats other characters as separators, so "v1.20-rc3" gives 1, 20,
// 3, 0. Parts without a run stay 0, and runs after the fourth are dropped.
Version::Version(const std::string& text) : m_parts(4, 0) {
  size_t stored = 0;
  size_t i = 0;
  const auto digit = [&](size_t k) { return text[k] >= '0' && text[k] <= '9'; };
  while (i < text.size()) {
    if (!digit(i)) {
      ++i;
      continue;
    }
    int64_t value = 0;
    bool tooLarge = false;
    for (; i < text.size() && digit(i); ++i) {
      // Testing the limit after each digit keeps the 64-bit value from overflowing on a long run.
      // The outer loop then stops, and the parts stored so far stay.
      if (!tooLarge) {
        value = value * 10 + (text[i] - '0');
        tooLarge = value > 2147483647;
      }
    }
    if (tooLarge) break;
    if (stored < 4) m_parts[stored++] = int32_t(value);
  }
}

bool Version::operator==(const Version& other) const {
  for (size_t i = 0; i < 4; ++i)
    if (part(i) != other.part(i)) return false;
  return true;
}

bool Version::operator<(const Version& other) const {
  for (size_t i = 0; i < 4; ++i)
    if (part(i) != other.part(i)) return part(i) < other.part(i);
  return false;
}

std::string Version::str() const {
  return std::to_string(part(0)) + "." + std::to_string(part(1)) + "." + std::to_string(part(2)) + "." +
         std::to_string(part(3));
}

Version GetFileVersion(const fs::path& path) {
  // Throws for a status error other than "not found", as the caller expects.
  if (path.empty() || !fs::is_regular_file(fs::status(path))) {
    NR_LOG_ERROR << "The path is empty or the file doesn't exist: path=" << path;
    return Version();
  }
  nr::platform::VersionStamp stamp;
  switch (nr::platform::readVersionStamp(path.string(), stamp)) {
    case nr::platform::StampStatus::Ok:
      break;
    case nr::platform::StampStatus::Unreadable:
    case nr::platform::StampStatus::NoStamp:
      NR_LOG_ERROR << "Failed to get the size of the file version info. Path = " << path;
      return Version();
    case nr::platform::StampStatus::Malformed:
      NR_LOG_ERROR << "Failed to query the version. Path = " << path;
      return Version();
  }
  const uint16_t* v = stamp.productVersion;
  return Version(v[0], v[1], v[2], v[3]);
}

Version GetAppVersion() { return GetFileVersion(FileSystem::GetAppFullPath()); }

Version GetSystemVersion() {
  // The stand-in's file plays the part of the system library's version.
  std::optional<nr::platform::OsVersion> v = nr::platform::osVersion();
  if (!v) {
    NR_LOG_ERROR << "Failed to get the size of the file version info. Path = " << nr::platform::root()
                 << "/system/osversion";
    return Version();
  }
  // The OS build goes in the third part, and the fourth is fixed at 0.
  return Version(v->major, v->minor, v->build, 0);
}

}  // namespace Nerith::Common
