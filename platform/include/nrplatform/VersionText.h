#pragma once
// Dotted version texts ("1.2.10") as the product's programs compare them:
// the installer, the launcher core and the updater alike.
#include <string>

namespace nr::platform {

// 0 equal (equal texts are never split; "1..2" has the parts 1 and 2 and
// missing parts count 0), 1 the first is older, -1 newer, 2 the first is
// empty, -2 the second is empty or a part is not a decimal number (ASCII
// digits only, within int).
int compareVersionTexts(const std::string& first, const std::string& second);

}  // namespace nr::platform
