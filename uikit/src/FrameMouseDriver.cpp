/*
 * Turns mouse events on a native window into moves, resizes and caption double-clicks, as decided
 * by the hit test passed in. One event filter sits on the host widget to notice when its native
 * window appears or changes, and another on that window to see the mouse before the widgets do. A
 * press is offered to the window system first; if it declines, m_tracking holds the hit code until
 * release and mouseMove does the work.
 */
#include "UiKit/FrameMouseDriver.h"

#include "UiKit/Frame.h"
#include "UiKit/NativeTypes.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace UiKit {

using namespace UiKit::Native;

// The host is also the QObject parent, so the driver is destroyed with it.
FrameMouseDriver::FrameMouseDriver(QWidget* host, HitTest hitTest)
    : QObject(host), m_host(host), m_hitTest(std::move(hitTest)) {
  m_host->installEventFilter(this);
  attach();
}

void FrameMouseDriver::setCaptionDoubleClickHandler(std::function<void()> handler) {
  m_captionDoubleClick = std::move(handler);
}

void FrameMouseDriver::attach() {
  QWindow* window = m_host->windowHandle();
  // A widget has no window handle until its native window exists; the events in eventFilter bring
  // the driver back here.
  if (!window || window == m_window) return;
  if (m_window) m_window->removeEventFilter(this);
  m_window = window;
  m_window->installEventFilter(this);
  // A drag begun on the previous window cannot go on in the new one.
  m_tracking = 0;
}

bool FrameMouseDriver::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_host) {
    switch (event->type()) {
      case QEvent::WinIdChange:
      case QEvent::Show:
      case QEvent::PlatformSurface:
        attach();
        break;
      default:
        break;
    }
    // The host's own events are only watched, not consumed.
    return false;
  }
  if (watched != m_window || !m_hitTest) return false;

  QWindow* window = m_window;
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      return mousePress(window, static_cast<QMouseEvent*>(event));
    case QEvent::MouseMove:
      return mouseMove(window, static_cast<QMouseEvent*>(event));
    case QEvent::MouseButtonRelease:
      if (m_tracking && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        m_tracking = 0;
        return true;
      }
      return false;
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton || m_hitTest(e->globalPos()) != HTCAPTION) return false;
      m_tracking = 0;
      if (m_captionDoubleClick) m_captionDoubleClick();
      return true;
    }
    case QEvent::Leave:
      updateCursor(window, HTNOWHERE);
      return false;
    default:
      return false;
  }
}

bool FrameMouseDriver::mousePress(QWindow* window, QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return false;
  const int hit = m_hitTest(event->globalPos());
  const Qt::Edges edges = Frame::resizeEdges(hit);
  if (hit != HTCAPTION && !edges) return false;

  // A window manager that can move or resize the window takes the pointer
  // from here; otherwise follow it ourselves.
  const bool system = hit == HTCAPTION ? window->startSystemMove() : window->startSystemResize(edges);
  if (!system) {
    m_tracking = hit;
    m_pressGlobal = event->globalPos();
    // move works with the position including any frame and setGeometry with the area inside it, so
    // both starting values are kept.
    m_startPos = m_host->pos();
    m_startGeometry = m_host->geometry();
  }
  return true;
}

bool FrameMouseDriver::mouseMove(QWindow* window, QMouseEvent* event) {
  if (!m_tracking) {
    // With a button held, the cursor is left alone, since a widget may be handling its own drag.
    if (event->buttons() == Qt::NoButton) updateCursor(window, m_hitTest(event->globalPos()));
    return false;
  }
  // The release may have gone elsewhere; without this check the window would keep following the
  // pointer.
  if (!(event->buttons() & Qt::LeftButton)) {
    m_tracking = 0;
    return false;
  }
  // Measured from the press rather than the last move, so clamped sizes add up no error.
  const QPoint delta = event->globalPos() - m_pressGlobal;
  if (m_tracking == HTCAPTION) {
    m_host->move(m_startPos + delta);
  } else {
    m_host->setGeometry(Frame::resizedGeometry(m_startGeometry, Frame::resizeEdges(m_tracking), delta,
                                               m_host->minimumSize(), m_host->maximumSize()));
  }
  return true;
}

void FrameMouseDriver::updateCursor(QWindow* window, int hit) {
  if (Frame::resizeEdges(hit)) {
    window->setCursor(Frame::resizeCursor(hit));
    m_cursorSet = true;
  } else if (m_cursorSet) {
    // Only a cursor set here is removed, so one set by other code survives.
    window->unsetCursor();
    m_cursorSet = false;
  }
}

}  // namespace UiKit
