#pragma once
// HKLM values that Windows fills from the hardware, answered from the
// machine's facts when the hive does not hold them.
#include <string>

#include "nrplatform/Registry.h"

namespace nr::platform::registry {

bool machineValue(const std::string& path, const std::string& name, Value& out);

}  // namespace nr::platform::registry
