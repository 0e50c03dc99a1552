#pragma once
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::SysBrowser {

// Hands the UTF-8 url, parsed in tolerant mode, to the desktop's handler
// for its scheme (the default web browser for http and https). Failure is
// silent. Call it from the thread that runs the user interface.
NR_COMMON_EXPORT void LaunchUrlWithDefaultBrowser(const std::string& url);

}  // namespace Nerith::Common::SysBrowser
