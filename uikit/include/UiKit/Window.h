#pragma once
// Placement of top-level widgets, in Qt coordinates. "Available area" is the
// screen less its task bar and docked bars (QScreen::availableGeometry()).
// Null widgets and missing screens leave everything as it is. GUI thread only.
#include "UiKit/UiKitExport.h"

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace UiKit::Window {

// Centres widget in the available area of its screen (or the primary one).
// The second argument is not used.
NR_UIKIT_EXPORT void moveToScreenCenter(QWidget* widget, QWidget* unused = nullptr);
// Centres widget over the top-level window of parent.
NR_UIKIT_EXPORT void moveToParentWinCenter(QWidget* widget, QWidget* parent);
// Computes into pos a place for side beside main, in the free space of
// main's screen on the side away from the screen's centre; moves nothing.
// pos is left alone when either widget is null or there is no screen.
NR_UIKIT_EXPORT void moveBetweenWinAndScreen(QWidget* side, QWidget* main, QPoint& pos);
// Moves widget back inside the available area of its screen, along each axis
// on which it fits.
NR_UIKIT_EXPORT void validWindowScreenBorder(QWidget* widget);
// Restores, shows, raises and activates the top-level window of widget.
NR_UIKIT_EXPORT void bringWindowForeground(QWidget* widget);

// The arithmetic behind the functions above.
// Top-left position that puts the centre of widgetRect on the area's centre.
NR_UIKIT_EXPORT QPoint screenCenterPosition(const QRect& available, const QRect& widgetRect);
// Top-left position centring widgetRect over a parent window whose frame
// starts at parentFrameTopLeft and whose own rectangle is parentRect.
NR_UIKIT_EXPORT QPoint parentCenterPosition(const QPoint& parentFrameTopLeft, const QRect& parentRect,
                                            const QRect& widgetRect);
// Place of a side window of sideSize beside the main window's rectangle on
// an available area: vertically centred on the area, horizontally in the
// middle of the free space left of main when main's centre lies right of the
// area's centre, else right of it (halves truncated toward zero).
NR_UIKIT_EXPORT QPoint sidePosition(const QRect& available, const QRect& mainRect, const QSize& sideSize);
// pos moved so that a window of size lies inside the area along each axis on
// which it fits.
NR_UIKIT_EXPORT QPoint positionInside(const QRect& available, const QPoint& pos, const QSize& size);

}  // namespace UiKit::Window
