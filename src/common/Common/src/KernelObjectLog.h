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
