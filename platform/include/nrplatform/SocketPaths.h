#pragma once
// Paths of Unix-domain sockets. A socket address holds at most 107 bytes of
// path; a socket in a deeper folder is reached through a descriptor of its
// folder that the process keeps open ("/proc/self/fd/<n>/<name>"), so that
// any folder of the user's own serves, however long its path.
#include <cstddef>
#include <string>

namespace nr::platform {

constexpr size_t kSocketPathLimit = 107;

// A path of `name` in the folder `dir` that fits a socket address: the
// plain path when it fits, else one through the folder's kept descriptor.
// Empty when neither fits or the folder cannot be opened; `why` then says so
// (the plain path and its length, or the folder's error).
std::string socketAddressPath(const std::string& dir, const std::string& name, std::string* why = nullptr);

}  // namespace nr::platform
