#pragma once
// Stand-in for opening a folder to every user: recorded, never applied
// (see platform/README.md, "Access lists").
#include <string>

namespace nr::platform {

// Records the request; true when the path exists.
bool grantEveryoneFullControl(const std::string& path);

}  // namespace nr::platform
