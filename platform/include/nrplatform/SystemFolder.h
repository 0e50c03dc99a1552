#pragma once
// Stand-in for the Windows system folder (System32) and for the read-only
// attribute of files.
#include <string>

namespace nr::platform {

// $WINDIR/System32 when WINDIR is an absolute path, else
// <root>/Windows/System32. Not created; decided on every call.
std::string systemFolder();

// True when a regular file of that name lies in systemFolder() (the name
// compared without regard to ASCII case, as Windows does). The library is
// never loaded. A name holding "/" or "\" is never present.
bool systemLibraryPresent(const std::string& fileName);

// Clears the "read-only attribute" of a file: adds the owner's write bit and
// nothing else. A symbolic link is left alone (removing it needs no right on
// its target). False when the file does not exist or cannot be changed.
bool clearReadOnly(const std::string& path);

}  // namespace nr::platform
