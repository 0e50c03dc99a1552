#pragma once
// Shell links (.lnk shortcuts): a small INI text file written exactly at the
// link path (see README for the format).
#include <string>

namespace nr::platform {

struct ShellLink {
  std::string target;
  std::string arguments;
  std::string workingDirectory;
  std::string description;
  int showCommand = 0;  // 0 = not set (Windows: SW_SHOWNORMAL)
  std::string iconPath;
  int iconIndex = 0;
};

// Writes the link file whole (temporary file + rename in the same folder).
// False with `error` (an errno value) when it cannot be written. Without
// `replace` it goes in only where nothing of that name is (EEXIST else).
bool writeShellLink(const std::string& path, const ShellLink& link, int& error, bool replace = true);

// Reads a link file; false when it is missing or not a link file.
bool readShellLink(const std::string& path, ShellLink& link);

}  // namespace nr::platform
