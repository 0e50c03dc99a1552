/*
 * Works out window positions and applies them. The first group of functions is pure geometry on
 * rectangles; the widget functions below gather screen and frame data, call them and move the
 * widget. The exception is moveBetweenWinAndScreen(), which only reports a position.
 */
#include "UiKit/Window.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace UiKit::Window {
namespace {

// Accepts null and falls back to the primary screen, so callers may call it before checking their
// widget; the result can still be null.
QScreen* screenOf(const QWidget* widget) {
  QScreen* screen = widget ? widget->screen() : nullptr;
  return screen ? screen : QGuiApplication::primaryScreen();
}

// Halves a sum in floating point and truncates toward zero.
int half(double sum) { return static_cast<int>(sum / 2.0); }

}  // namespace

QPoint screenCenterPosition(const QRect& available, const QRect& widgetRect) {
  return available.center() - widgetRect.center();
}

QPoint parentCenterPosition(const QPoint& parentFrameTopLeft, const QRect& parentRect, const QRect& widgetRect) {
  return parentFrameTopLeft + parentRect.center() - widgetRect.center();
}

// Centres the side window in the wider gap beside the main one. On a 1920-wide screen at 0, a main
// window at x = 1000, 800 wide, has its centre at 1400, past 960, so a 300-wide side window goes
// left, at (0 + 1000 - 300) / 2 = 350.
QPoint sidePosition(const QRect& s, const QRect& m, const QSize& w) {
  const int y = static_cast<int>(s.y() + s.height() / 2.0 - w.height() / 2.0);
  const bool mainRightOfCentre = m.x() + m.width() / 2 > s.x() + s.width() / 2;
  const int x = mainRightOfCentre ? half(double(s.x()) + m.x() - w.width())
                                  : half(double(m.x()) + m.width() + s.x() + s.width() - w.width());
  return QPoint(x, y);
}

QPoint positionInside(const QRect& a, const QPoint& pos, const QSize& size) {
  QPoint p = pos;
  // An axis on which the window is larger than the area is left alone.
  if (size.width() <= a.width()) {
    if (p.x() < a.x())
      p.setX(a.x());
    else if (p.x() + size.width() > a.x() + a.width())
      p.setX(a.x() + a.width() - size.width());
  }
  if (size.height() <= a.height()) {
    if (p.y() < a.y())
      p.setY(a.y());
    else if (p.y() + size.height() > a.y() + a.height())
      p.setY(a.y() + a.height() - size.height());
  }
  return p;
}

void moveToScreenCenter(QWidget* widget, QWidget*) {
  QScreen* screen = screenOf(widget);
  if (!widget || !screen) return;
  widget->move(screenCenterPosition(screen->availableGeometry(), widget->rect()));
}

void moveToParentWinCenter(QWidget* widget, QWidget* parent) {
  if (!widget || !parent) return;
  const QWidget* top = parent->window();
  if (!top) return;
  widget->move(parentCenterPosition(top->frameGeometry().topLeft(), top->rect(), widget->rect()));
}

// Leaves pos unchanged when a widget or screen is lacking.
void moveBetweenWinAndScreen(QWidget* side, QWidget* main, QPoint& pos) {
  QScreen* screen = screenOf(main);
  if (!side || !main || !screen) return;
  const QRect mainRect(main->pos(), main->frameGeometry().size());
  pos = sidePosition(screen->availableGeometry(), mainRect, side->sizeHint());
}

void validWindowScreenBorder(QWidget* widget) {
  QScreen* screen = screenOf(widget);
  if (!widget || !screen) return;
  const QPoint p = positionInside(screen->availableGeometry(), widget->pos(), widget->size());
  if (p != widget->pos()) widget->move(p);
}

void bringWindowForeground(QWidget* widget) {
  if (!widget) return;
  QWidget* top = widget->window();
  // Clears only the minimized bit, so a maximized window comes back maximized.
  if (top->isMinimized()) top->setWindowState(top->windowState() & ~Qt::WindowMinimized);
  top->show();
  top->raise();
  top->activateWindow();
}

}  // namespace UiKit::Window
