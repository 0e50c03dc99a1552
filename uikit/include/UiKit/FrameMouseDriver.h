#pragma once
// Moves and resizes a frameless top-level widget by the mouse. It watches the
// widget's QWindow; a left press where the hit test answers a resize band
// starts QWindow::startSystemResize, one where it answers HTCAPTION starts
// QWindow::startSystemMove. When the platform cannot do either (no window
// manager support, offscreen), the driver follows the pointer itself until
// the button is released. A double click on HTCAPTION calls the caption
// handler. The pointer takes the resize shapes over the bands.
#include "UiKit/UiKitExport.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include <functional>

class QWidget;
class QWindow;
class QMouseEvent;

namespace UiKit {

class NR_UIKIT_EXPORT FrameMouseDriver : public QObject {
 public:
  // Answers a Native::HitTest value for a point in screen coordinates.
  using HitTest = std::function<int(const QPoint& globalPos)>;

  // host must be a top-level widget; the driver becomes its child.
  FrameMouseDriver(QWidget* host, HitTest hitTest);

  void setCaptionDoubleClickHandler(std::function<void()> handler);

  // True while the driver itself follows the pointer.
  bool isTracking() const { return m_tracking != 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void attach();
  bool mousePress(QWindow* window, QMouseEvent* event);
  bool mouseMove(QWindow* window, QMouseEvent* event);
  void updateCursor(QWindow* window, int hit);

  QWidget* m_host;
  HitTest m_hitTest;
  std::function<void()> m_captionDoubleClick;
  QPointer<QWindow> m_window;
  int m_tracking = 0;  // the hit-test answer being followed, 0 when none
  QPoint m_pressGlobal;
  QPoint m_startPos;
  QRect m_startGeometry;
  bool m_cursorSet = false;
};

}  // namespace UiKit
