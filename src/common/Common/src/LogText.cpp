/*
 * Forwards the escaping and cutting of outside text to the platform layer, and escapes OutsideText
 * values as they are streamed.
 */
#include "Common/LogText.h"

#include "nrplatform/OutsideText.h"

namespace Nerith::Common::Log {

// Stops the build if the two limits drift apart.
static_assert(kOutsideTextLimit == nr::platform::kOutsideTextLimit);

std::string EscapeOutside(std::string_view text, std::size_t limit) { return nr::platform::escapeOutside(text, limit); }

std::string CutOutside(std::string_view text, std::size_t limit) { return nr::platform::cutOutside(text, limit); }

std::ostream& operator<<(std::ostream& out, const OutsideText& text) {
  return out << EscapeOutside(text.text, text.limit);
}

}  // namespace Nerith::Common::Log
