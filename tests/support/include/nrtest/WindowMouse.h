#pragma once
// Mouse events delivered to a window as the window system would: at a global
// position, the local one taken from the window's place on the screen.
#include <QCoreApplication>
#include <QMouseEvent>
#include <QWindow>

namespace nr::test {

// A move carries no button of its own; presses and releases the left one.
inline void sendWindowMouse(QWindow* window, QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
  const QPointF local = global - window->position();
  QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

}  // namespace nr::test
