#pragma once
// A fresh folder of the benchmark's own below $TMPDIR (else /tmp).
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace nrbench {

// "" when it cannot be made.
inline std::string makeTempFolder(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace nrbench
