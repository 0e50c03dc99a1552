#pragma once
// A four-part version number (major, minor, patch, build).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/CommonExport.h"

// <sys/sysmacros.h> defines function-like macros of these names.
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

namespace Nerith::Common {

class NR_COMMON_EXPORT Version {
 public:
  Version(int major = 0, int minor = 0, int patch = 0, int build = 0);
  // Reads up to four decimal numbers from free text; any non-digit
  // separates them ("release 2.10.0-beta3" is 2.10.0.3). Parsing stops at a
  // number above 2147483647; missing parts are 0.
  explicit Version(const std::string& text);
  Version(const Version&) = default;
  Version(Version&&) noexcept = default;
  Version& operator=(const Version&) = default;
  Version& operator=(Version&&) noexcept = default;
  ~Version() = default;

  // A moved-from version reads as 0.0.0.0.
  int major() const { return part(0); }
  int minor() const { return part(1); }
  int patch() const { return part(2); }
  int build() const { return part(3); }

  bool operator==(const Version& other) const;
  // Major first, then minor, patch and build.
  bool operator<(const Version& other) const;

  // "major.minor.patch.build".
  std::string str() const;

 private:
  int part(std::size_t i) const { return i < m_parts.size() ? m_parts[i] : 0; }
  std::vector<int32_t> m_parts;
};

// The product version stamped into a file we built (nr_stamp_version in
// CMake). 0.0.0.0 with an ERROR line for a missing file or a file without
// a stamp; throws std::filesystem::filesystem_error when the file's status
// cannot be read for a reason other than "not found".
NR_COMMON_EXPORT Version GetFileVersion(const std::filesystem::path& path);

// GetFileVersion of the running executable.
NR_COMMON_EXPORT Version GetAppVersion();

// The version of the operating system in Windows' numbering,
// major.minor.build.0 (platform/README.md, "Operating system version");
// 0.0.0.0 with an ERROR line when it cannot be read.
NR_COMMON_EXPORT Version GetSystemVersion();

}  // namespace Nerith::Common
