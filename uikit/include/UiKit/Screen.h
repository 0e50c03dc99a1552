#pragma once
// Facts about the screens, through Qt. Every answer is 0 when there is no
// screen (or no GUI application). GUI thread only.
#include "UiKit/UiKitExport.h"

namespace UiKit::Screen {

// logicalDotsPerInch() of the primary screen.
NR_UIKIT_EXPORT double GetLogicalDotsPerInch();
// The number of screens.
NR_UIKIT_EXPORT int GetScreenCount();
// Size of the primary screen in device-independent pixels, whichever screen
// the windows are on.
NR_UIKIT_EXPORT int GetScreenWidth();
NR_UIKIT_EXPORT int GetScreenHeight();

}  // namespace UiKit::Screen
