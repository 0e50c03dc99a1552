/*
 * Holds the frame arithmetic that needs no window: border sizes for a style and dpi, hit tests,
 * and the geometry that results from dragging an edge. Hit tests return the Windows HT codes,
 * which resizeEdges and resizeCursor translate for Qt. Apart from the remembered system version,
 * the results depend on the arguments alone.
 */
#include "UiKit/Frame.h"

#include "nrplatform/OsVersion.h"

#include <algorithm>

namespace UiKit::Frame {
namespace {

using namespace UiKit::Native;

// Rounds to the nearest pixel by adding half of 96: 3 pixels at 120 dpi give (360 + 48) / 96 = 4.
// The result is at least 1, and a dpi of zero or less counts as 96.
int scaled(int pixels, int dpi) {
  if (dpi <= 0) dpi = 96;
  return std::max(1, (pixels * dpi + 48) / 96);
}

// 0 until the version has been read; shared by every window.
int s_majorVer = 0;

}  // namespace

RECT adjustWindowRectForDpi(RECT rect, unsigned long style, int dpi) {
  // Only the widest matching frame counts. A zero rectangle with a resizable, captioned style at
  // 96 dpi becomes -8, -31, 8, 8.
  int frame = 0;
  if (style & WS_THICKFRAME)
    frame = scaled(8, dpi);
  else if (style & WS_DLGFRAME)
    frame = scaled(3, dpi);
  else if (style & WS_BORDER)
    frame = scaled(1, dpi);
  rect.left -= frame;
  rect.top -= frame;
  rect.right += frame;
  rect.bottom += frame;
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so both must be present.
  if ((style & WS_CAPTION) == WS_CAPTION) rect.top -= scaled(23, dpi);
  return rect;
}

RECT windowBorder(const RECT& rect, unsigned long style, int dpi, bool belowWindows10) {
  RECT adjusted = adjustWindowRectForDpi(rect, style, dpi);
  // Below Windows 10 the sides and bottom shrink to one pixel, while the top keeps its computed
  // value.
  if (belowWindows10) {
    adjusted.left = rect.left - 1;
    adjusted.right = rect.right + 1;
    adjusted.bottom = rect.bottom + 1;
  }
  return adjusted;
}

// Expects border offsets with their signs, as computed from a zero rectangle: a left of -8 moves
// the edge 8 pixels inwards. The top stays, so the client area covers the place of the caption.
void insetClientRect(RECT& proposed, const RECT& border) {
  proposed.left -= border.left;
  proposed.right -= border.right;
  proposed.bottom -= border.bottom;
}

unsigned long styleWithFrameFlags(unsigned long style, bool canMaximize, bool canMinimize, bool canResize) {
  style |= WS_CAPTION;
  style = canMaximize ? style | WS_MAXIMIZEBOX : style & ~WS_MAXIMIZEBOX;
  style = canMinimize ? style | WS_MINIMIZEBOX : style & ~WS_MINIMIZEBOX;
  style = canResize ? style | WS_THICKFRAME : style & ~WS_THICKFRAME;
  return style;
}

bool isSystemVersionBelowWindows10() {
  if (s_majorVer != 0) return s_majorVer < 10;
  const auto version = nr::platform::osVersion();
  // A failed reading is not stored, so the next call tries again.
  if (!version || version->major <= 0) return false;
  s_majorVer = version->major;
  return s_majorVer < 10;
}

int resizeHitTest(const QPoint& pos, const QSize& size, const ResizeRules& rules) {
  if (rules.maximized || !rules.resizeable) return HTNOWHERE;
  const int x = pos.x(), y = pos.y(), w = size.width(), h = size.height();
  // The grip comes before the bars and works even when they are off. At a width of 800 it spans x
  // from 787 to 799.
  if (rules.grip && w - 14 < x && x < w && h - 14 < y && y < h) return HTBOTTOMRIGHT;

  const bool left = 1 <= x && x <= 3;
  const bool right = w - 4 < x && x < w;
  const bool top = 1 <= y && y <= 3;
  const bool bottom = h - 4 < y && y < h;
  const bool topOn = (rules.bars & TopBar) && top;
  const bool bottomOn = (rules.bars & BottomBar) && bottom;
  // A corner needs both of its bars enabled; otherwise the hit falls back to the single edge. Left
  // is tested before right and top before bottom, which settles overlaps in tiny windows.
  if ((rules.bars & LeftBar) && left) return topOn ? HTTOPLEFT : bottomOn ? HTBOTTOMLEFT : HTLEFT;
  if ((rules.bars & RightBar) && right) return topOn ? HTTOPRIGHT : bottomOn ? HTBOTTOMRIGHT : HTRIGHT;
  if (topOn) return HTTOP;
  if (bottomOn) return HTBOTTOM;
  return HTNOWHERE;
}

bool inDragArea(const QPoint& pos, const QSize& panelSize, const QRect& buttonBox) {
  return QRect(QPoint(0, 0), panelSize).contains(pos) && !buttonBox.contains(pos);
}

Qt::Edges resizeEdges(int hitTest) {
  switch (hitTest) {
    case HTLEFT: return Qt::LeftEdge;
    case HTRIGHT: return Qt::RightEdge;
    case HTTOP: return Qt::TopEdge;
    case HTBOTTOM: return Qt::BottomEdge;
    case HTTOPLEFT: return Qt::TopEdge | Qt::LeftEdge;
    case HTTOPRIGHT: return Qt::TopEdge | Qt::RightEdge;
    case HTBOTTOMLEFT: return Qt::BottomEdge | Qt::LeftEdge;
    case HTBOTTOMRIGHT: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

Qt::CursorShape resizeCursor(int hitTest) {
  switch (hitTest) {
    case HTLEFT:
    case HTRIGHT: return Qt::SizeHorCursor;
    case HTTOP:
    case HTBOTTOM: return Qt::SizeVerCursor;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT: return Qt::SizeFDiagCursor;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT: return Qt::SizeBDiagCursor;
    default: return Qt::ArrowCursor;
  }
}

QRect resizedGeometry(const QRect& start, Qt::Edges edges, const QPoint& delta, const QSize& minSize,
                      const QSize& maxSize) {
  // When the limits contradict each other, the minimum wins: 200 and 100 give 200.
  auto bound = [](int v, int lo, int hi) { return std::max(lo, std::min(v, std::max(lo, hi))); };
  QRect r = start;
  if (edges & Qt::LeftEdge) {
    const int w = bound(start.width() - delta.x(), minSize.width(), maxSize.width());
    // Keeps the right edge still when the width is clamped. With left 100, width 400, minimum 200
    // and a drag of 300, the width becomes 200 and left 300.
    r.setLeft(start.left() + start.width() - w);
  } else if (edges & Qt::RightEdge) {
    r.setWidth(bound(start.width() + delta.x(), minSize.width(), maxSize.width()));
  }
  if (edges & Qt::TopEdge) {
    const int h = bound(start.height() - delta.y(), minSize.height(), maxSize.height());
    r.setTop(start.top() + start.height() - h);
  } else if (edges & Qt::BottomEdge) {
    r.setHeight(bound(start.height() + delta.y(), minSize.height(), maxSize.height()));
  }
  return r;
}

}  // namespace UiKit::Frame
