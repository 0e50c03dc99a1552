#pragma once
// New random identifiers as text.
#include "Common/CommonExport.h"

#include <string>

namespace Nerith::Common::UUID {

// A random (version 4) UUID: 36 lower-case characters in the groups
// 8-4-4-4-12, or 38 with braces. Safe on any thread.
NR_COMMON_EXPORT std::string CreateUuid(bool withBraces);

}  // namespace Nerith::Common::UUID
