#pragma once
// The arithmetic of the frameless frame: client-rectangle inset, window
// styles, resize bands, the drag area and edge-drag geometry. Pure functions,
// shared by the frame template, the windows built on it and the tests.
#include "UiKit/NativeTypes.h"
#include "UiKit/UiKitExport.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>

namespace UiKit::Frame {

// The window rectangle that a client rectangle needs for a style at a DPI
// (96 is 100 %): one border pixel for WS_BORDER, a 3-pixel fixed frame for
// WS_DLGFRAME, an 8-pixel sizing frame for WS_THICKFRAME and a 23-pixel
// caption on top for WS_CAPTION, each scaled by dpi / 96 (rounded, at least 1).
NR_UIKIT_EXPORT RECT adjustWindowRectForDpi(RECT rect, unsigned long style, int dpi);

// The frame widths a style adds to rect. Below Windows 10 the left, right and
// bottom sides are exactly one pixel outside rect, whatever the DPI.
NR_UIKIT_EXPORT RECT windowBorder(const RECT& rect, unsigned long style, int dpi, bool belowWindows10);

// Turns a proposed window rectangle into the client rectangle of a frameless
// window: inset by the border on the left, right and bottom; the top stays,
// so the client area reaches the top edge and no caption is drawn.
NR_UIKIT_EXPORT void insetClientRect(RECT& proposed, const RECT& border);

// style with WS_CAPTION set and the maximise box, minimise box and sizing
// frame set or cleared by the flags; no other bit changes.
NR_UIKIT_EXPORT unsigned long styleWithFrameFlags(unsigned long style, bool canMaximize, bool canMinimize,
                                                  bool canResize);

// True on Windows 8.1 and older. The major version is read once per process
// when the probe succeeds; a failed probe counts as Windows 10 or later and
// is tried again at the next call.
NR_UIKIT_EXPORT bool isSystemVersionBelowWindows10();

// Resize bars: the bits of ResizeRules::bars.
enum ResizeBar : int { LeftBar = 1, TopBar = 2, RightBar = 4, BottomBar = 8 };

struct ResizeRules {
  bool resizeable = false;
  bool maximized = false;
  int bars = RightBar | BottomBar;
  bool grip = false;  // a 13-pixel bottom-right grip answers HTBOTTOMRIGHT
};

// Resize answer for a point relative to the window's top-left corner, or
// HTNOWHERE. Bands are 3 pixels wide: 1..3 on the left and top, the last
// three columns and rows on the right and bottom; corners need both bits.
NR_UIKIT_EXPORT int resizeHitTest(const QPoint& pos, const QSize& size, const ResizeRules& rules);

// Drag area: pos (relative to the drag panel) lies in the panel and outside
// the geometry of the box of buttons inside it.
NR_UIKIT_EXPORT bool inDragArea(const QPoint& pos, const QSize& panelSize, const QRect& buttonBox);

// The window edges that a resize answer moves (none for other answers).
NR_UIKIT_EXPORT Qt::Edges resizeEdges(int hitTest);

// The pointer shape over a resize answer (Qt::ArrowCursor for the others).
NR_UIKIT_EXPORT Qt::CursorShape resizeCursor(int hitTest);

// A window geometry dragged by delta along edges, kept within the size
// limits; the opposite edges stay where they were.
NR_UIKIT_EXPORT QRect resizedGeometry(const QRect& start, Qt::Edges edges, const QPoint& delta, const QSize& minSize,
                                      const QSize& maxSize);

}  // namespace UiKit::Frame
