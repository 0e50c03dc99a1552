/*
 * Gives a container window its own one-pixel frame and lets a single central widget fill the rest.
 * On Windows, nativeEvent claims the frame's size and paint messages before the base class sees
 * them; elsewhere changeEvent reports the window state and the layout margin leaves room for the
 * line. Both routes end in windowSizeChanged for state changes and in paintEvent for the frame.
 */
#include "UiKit/BaseCefContainerWindow.h"

#include "UiKit/BaseUiLoader.h"
#include "UiKit/NativeTypes.h"

#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QVBoxLayout>

namespace UiKit {

using namespace UiKit::Native;

BaseCefContainerWindow::BaseCefContainerWindow(QWidget* parent)
    : WindowShadowImpl<QWidget>(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                                            Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::StrongFocus);
  setObjectName(QStringLiteral("root"));
  auto* layout = new QVBoxLayout(this);
  // On Linux the window has no native frame: the one-pixel frame is the
  // layout's margin, painted by paintEvent.
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  setShadowResizeable(true);
}

void BaseCefContainerWindow::setupUi(const QString& path) {
  if (QWidget* widget = BaseUiLoader::getInstance().loadUiFile(path)) setCentralWdiget(widget);
}

// Takes over the widget, since adding it to the layout makes the window its parent. The one it
// replaces is hidden first, because deleteLater leaves it alive until the event loop runs again.
void BaseCefContainerWindow::setCentralWdiget(QWidget* widget) {
  if (!widget) return;
  if (m_centralWidget && m_centralWidget != widget) {
    layout()->removeWidget(m_centralWidget);
    m_centralWidget->hide();
    m_centralWidget->deleteLater();
  }
  m_centralWidget = widget;
  layout()->addWidget(widget);
}

void BaseCefContainerWindow::setTaskbarIcon(const QString& path) {
  m_taskbarIcon = path;
  setWindowIcon(QIcon(path));
}

void BaseCefContainerWindow::setTaskbarTitle(const QString& title) {
  m_taskbarTitle = title;
  setWindowTitle(title);
}

// With WM_NCCALCSIZE, lParam points to a RECT or to a structure that begins with one, so the same
// cast serves both forms.
bool BaseCefContainerWindow::calcFrameBorder(std::uint64_t /*wParam*/, std::int64_t lParam, long* result) {
  if (auto* rect = reinterpret_cast<RECT*>(lParam)) {
    rect->left += 1;
    rect->top += 1;
    rect->right -= 1;
    rect->bottom -= 1;
  }
  if (result) *result = 0;
  return true;
}

// Queues a repaint through paintEvent and claims the message, so the system does not draw its own
// frame.
bool BaseCefContainerWindow::drawFrameBorder(void* /*hwnd*/, long* result) {
  update();
  if (result) *result = 0;
  return true;
}

// Takes global coordinates. In an 800 by 600 window, x from 797 to 799 is the right edge, and
// (798, 2) gives HTTOPRIGHT.
bool BaseCefContainerWindow::resizebarHitTest(int x, int y, long* result) {
  if (isMaximized()) return false;
  const QPoint origin = mapToGlobal(QPoint(0, 0));
  x -= origin.x();
  y -= origin.y();
  const int w = width(), h = height();
  int hit = HTNOWHERE;
  if (w - 4 < x && x < w)
    hit = (0 < y && y < 4) ? HTTOPRIGHT : (h - 4 < y && y < h) ? HTBOTTOMRIGHT : HTRIGHT;
  else if (h - 4 < y && y < h)
    hit = HTBOTTOM;
  if (!hit) return false;
  if (result) *result = hit;
  return true;
}

bool BaseCefContainerWindow::nativeEvent(const QByteArray& eventType, void* message, long* result) {
  if (eventType == kWindowsMessageType && message) {
    const auto* msg = static_cast<const MSG*>(message);
    switch (msg->message) {
      case WM_SIZE:
        // Larger values tell of another window being maximised or restored, not of this one.
        if (msg->wParam <= SIZE_MAXIMIZED) windowSizeChanged(static_cast<unsigned>(msg->wParam));
        break;
      case WM_NCCALCSIZE: return calcFrameBorder(msg->wParam, msg->lParam, result);
      case WM_NCPAINT: return drawFrameBorder(msg->hwnd, result);
      default: break;
    }
  }
  return WindowShadowImpl<QWidget>::nativeEvent(eventType, message, result);
}

// The Linux form of WM_SIZE.
void BaseCefContainerWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    const Qt::WindowStates state = windowState();
    // A minimised window can keep its maximised flag, so minimised is tested first.
    windowSizeChanged(state & Qt::WindowMinimized ? SIZE_MINIMIZED
                      : state & Qt::WindowMaximized ? SIZE_MAXIMIZED
                                                    : SIZE_RESTORED);
  }
  QWidget::changeEvent(event);
}

void BaseCefContainerWindow::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setPen(QColor(QRgb(kFrameColor)));
  // A one-pixel pen draws one pixel beyond the rectangle's width and height; without the
  // adjustment the right and bottom lines would be clipped.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace UiKit
