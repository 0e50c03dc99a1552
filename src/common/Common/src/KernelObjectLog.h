#pragma once
// One log line from the named-object classes, under the qualified name of
// the operation it belongs to (which is not always the C++ function that
// writes it).
#include "Common/Logger.h"

#define NR_KLOG(severity, function)                                                          \
  !::Nerith::Common::Logger::isEnabled(::Nerith::Common::LogLevel::severity)                 \
      ? (void)0                                                                              \
      : ::Nerith::Common::LogDetail::Voidify() &                                             \
            ::Nerith::Common::Logger(__FILE__, __LINE__, function, ::Nerith::Common::LogLevel::severity).Stream()

#include "nrplatform/Paths.h"

#include <string>

namespace Nerith::Common::KernelObjectLog {

// Why no object can be had at all (the run-time folder is not the user's
// own, say), as " (<cause>)"; empty while the folder serves.
inline std::string cause() {
  const std::string why = nr::platform::runtimeDirProblem();
  return why.empty() ? std::string() : " (" + why + ")";
}

}  // namespace Nerith::Common::KernelObjectLog
