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

// Writes the link file whole and durably (writeFileWhole: a synced temporary
// file renamed in the same folder, the folder synced).
// False with `error` (an errno value) when it cannot be written. Without
// `replace` it goes in only where nothing of that name is (EEXIST else).
bool writeShellLink(const std::string& path, const ShellLink& link, int& error, bool replace = true);

// Reads a link file; false when it is missing or not a link file.
bool readShellLink(const std::string& path, ShellLink& link);

// Whether `path` is a link file (a plain file, never a symbolic link, of at
// most 64 KiB) with this target and these arguments: a shortcut as we made it.
bool isShellLinkTo(const std::string& path, const std::string& target, const std::string& arguments);

// The one way product code writes a shortcut: where no entry of that name
// is, or over a link file with the same target and arguments (ours, made
// again). Anything else there (a user's file, a link to another program, a
// folder, a symbolic link) stays, and the call fails with EEXIST.
bool writeOwnShellLink(const std::string& path, const ShellLink& link, int& error);

enum class OwnLinkRemoval {
  Removed,  // it was the shortcut, and is gone
  Kept,     // something else is there (a user's file or link): left
  Gone,     // nothing is there
  Failed,   // it is the shortcut, but could not be removed (`error`)
};
// Removes `path` only while it is a link file with this target and these
// arguments, and only the very file that was checked.
OwnLinkRemoval removeOwnShellLink(const std::string& path, const std::string& target, const std::string& arguments,
                                  int& error);

}  // namespace nr::platform
