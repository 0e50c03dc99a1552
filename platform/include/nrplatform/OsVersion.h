#pragma once
// The operating system's product version (on Windows, the product version
// stamped into ntdll). Linux has no such number: the stand-in answers a fixed
// Windows 10 version unless a test writes another one under the root.
#include <optional>

namespace nr::platform {

struct OsVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
};

// <root>/system/osversion, when present, holds "major.minor[.build]" on its
// first line; without that file the answer is 10.0.19045. Empty when the file
// exists but cannot be read or does not hold a version. Read on every call.
std::optional<OsVersion> osVersion();

// The product type of the system (on Windows, wProductType of the version
// record): <root>/system/producttype holds "workstation" or "server" on its
// first line; without the file, or with anything else in it, a workstation.
enum class ProductType { Workstation, Server };
ProductType productType();

}  // namespace nr::platform
