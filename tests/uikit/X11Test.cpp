// Frame and placement behaviour on a real X server (a private Xvfb without
// a window manager): windows are checked where the server shows them.
#include "FramelessTestWindow.h"
#include "UiKit/Frame.h"
#include "UiKit/FrameMouseDriver.h"
#include "UiKit/NativeWindow.h"
#include "UiKit/Window.h"
#include "nrtest/EventLoop.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

namespace {

using namespace UiKit;
using namespace UiKit::Native;
using nr::test::waitUntil;

bool redOnScreenAt(const QPoint& p) {
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage();
  return !image.isNull() && image.pixelColor(0, 0) == QColor(Qt::red);
}

// A red frameless window whose top 30 rows drag and whose right and bottom
// bands resize.
class RedWindow : public FramelessTestWindow {
 public:
  explicit RedWindow(const QRect& geometry) {
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::red);
    setPalette(p);
    setAutoFillBackground(true);
    setGeometry(geometry);
    setMinimumSize(100, 80);
    driver = new FrameMouseDriver(this, [this](const QPoint& global) {
      const QPoint pos = global - this->geometry().topLeft();
      Frame::ResizeRules rules;
      rules.resizeable = true;
      if (int hit = Frame::resizeHitTest(pos, this->size(), rules)) return hit;
      return pos.y() >= 0 && pos.y() < 30 ? int(HTCAPTION) : int(HTCLIENT);
    });
  }

  void drag(const QPoint& from, const QPoint& to) {
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  }

  FrameMouseDriver* driver;

 private:
  void send(QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
    QWindow* window = windowHandle();
    const QPointF local = global - window->position();
    QMouseEvent event(type, local, local, global, type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
                      buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
  }
};

TEST(FrameOnX11, FirstNativeEventWritesTheStyle) {
  FramelessTestWindow w;
  w.setCanMaximize(false);
  w.resize(200, 100);
  w.show();
  ASSERT_TRUE(waitUntil([&] { return w.nativeEvents > 0; }));
  const unsigned long style = NativeWindow::style(w.windowHandle());
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
}

TEST(FrameOnX11, CaptionDragMovesTheWindowOnTheServer) {
  RedWindow w(QRect(100, 100, 200, 150));
  w.show();
  ASSERT_TRUE(waitUntil([] { return redOnScreenAt({200, 175}); }));
  w.drag({150, 110}, {550, 410});
  EXPECT_TRUE(waitUntil([] { return redOnScreenAt({600, 475}) && !redOnScreenAt({200, 175}); }));
  EXPECT_EQ(w.pos(), QPoint(500, 400));
}

TEST(FrameOnX11, BandDragResizesTheWindowOnTheServer) {
  RedWindow w(QRect(100, 100, 200, 150));
  w.show();
  ASSERT_TRUE(waitUntil([] { return redOnScreenAt({299, 249}); }));
  EXPECT_FALSE(redOnScreenAt({349, 289}));
  w.drag({299, 249}, {399, 329});
  EXPECT_TRUE(waitUntil([] { return redOnScreenAt({349, 289}) && redOnScreenAt({398, 328}); }));
  EXPECT_EQ(w.size(), QSize(300, 230));
  EXPECT_FALSE(w.driver->isTracking());
}

TEST(PlacementOnX11, CentresAndPullsBackOnTheRealScreen) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  RedWindow w(QRect(0, 0, 200, 100));
  Window::moveToScreenCenter(&w, nullptr);
  w.show();
  const QPoint centred = available.center() - QPoint(99, 49);
  EXPECT_EQ(w.pos(), centred);
  EXPECT_TRUE(waitUntil([&] { return redOnScreenAt(centred + QPoint(2, 2)) && redOnScreenAt(centred + QPoint(197, 97)); }));

  w.move(available.right() - 50, available.bottom() - 20);
  Window::validWindowScreenBorder(&w);
  const QPoint inside(available.x() + available.width() - 200, available.y() + available.height() - 100);
  EXPECT_EQ(w.pos(), inside);
  EXPECT_TRUE(waitUntil([&] { return redOnScreenAt(inside + QPoint(2, 2)); }));
}

TEST(PlacementOnX11, BringsAWindowToTheForeground) {
  RedWindow a(QRect(100, 100, 200, 150));
  RedWindow b(QRect(400, 100, 200, 150));
  a.show();
  b.show();
  b.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return b.isActiveWindow(); }));
  Window::bringWindowForeground(&a);
  EXPECT_TRUE(waitUntil([&] { return a.isActiveWindow(); }));
}

}  // namespace
