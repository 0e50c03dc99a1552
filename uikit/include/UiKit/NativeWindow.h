#pragma once
// Linux stand-in for the native window state that the frame code reads and
// writes on Windows: the style word of a window and the requests to
// recalculate its frame. Kept on the QWindow itself; GUI thread only.
#include "UiKit/UiKitExport.h"

class QWindow;

namespace UiKit::NativeWindow {

// The style of a window whose style was never written: a popup that clips
// its children and siblings and carries a sizing frame.
NR_UIKIT_EXPORT unsigned long initialStyle();

// The window's style (initialStyle() until written; 0 for null).
NR_UIKIT_EXPORT unsigned long style(const QWindow* window);
NR_UIKIT_EXPORT void setStyle(QWindow* window, unsigned long style);

// Asks for the frame to be recalculated (the native frame-changed request).
// On Linux the client area is the whole window, so only the count changes.
NR_UIKIT_EXPORT void requestFrameChange(QWindow* window);
NR_UIKIT_EXPORT int frameChangeCount(const QWindow* window);

// The window's DPI in the native sense: 96 times its device-pixel ratio.
NR_UIKIT_EXPORT int dpi(const QWindow* window);

}  // namespace UiKit::NativeWindow
