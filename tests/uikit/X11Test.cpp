// Frame and placement behaviour on a real X server (a private Xvfb without
// a window manager): windows are checked where the server shows them.
#include "FramelessTestWindow.h"
#include "UiKit/BaseCefContainerWindow.h"
#include "UiKit/BaseWindow.h"
#include "UiKit/Frame.h"
#include "UiKit/FrameMouseDriver.h"
#include "UiKit/NativeWindow.h"
#include "UiKit/ShadowFrameWindow.h"
#include "UiKit/Window.h"
#include "nrtest/EventLoop.h"
#include "nrtest/WindowMouse.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdlib>
#include <memory>

namespace {

using namespace UiKit;
using namespace UiKit::Native;
using nr::test::waitUntil;

// Reads one pixel of what the server displays, so a window that is covered or not yet painted does
// not count. A failed grab gives false.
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
      // The geometry is read at each call, so the result stays right after a move. For a window at
      // (100, 100), global (299, 249) becomes (199, 149), the last pixel of 200 by 150.
      const QPoint pos = global - this->geometry().topLeft();
      Frame::ResizeRules rules;
      rules.resizeable = true;
      // A nonzero hit is a resize band. It is tested before the caption, so the band wins where
      // the two overlap at the top right.
      if (int hit = Frame::resizeHitTest(pos, this->size(), rules)) return hit;
      return pos.y() >= 0 && pos.y() < 30 ? int(HTCAPTION) : int(HTCLIENT);
    });
  }

  // Takes global points. The release carries NoButton because the buttons passed are those still
  // held after the event.
  void drag(const QPoint& from, const QPoint& to) {
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  }

  FrameMouseDriver* driver;

 private:
  void send(QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
    // windowHandle() is null until the native window exists, so the window has to be shown before
    // a drag.
    nr::test::sendWindowMouse(windowHandle(), type, global, buttons);
  }
};

TEST(FrameOnX11, FirstNativeEventWritesTheStyle) {
  FramelessTestWindow w;
  w.setCanMaximize(false);
  w.resize(200, 100);
  w.show();
  // The style is written while handling the first native event, so reading it earlier could miss
  // it.
  ASSERT_TRUE(waitUntil([&] { return w.nativeEvents > 0; }));
  const unsigned long style = NativeWindow::style(w.windowHandle());
  // WS_CAPTION spans more than one bit in Win32, so the whole mask is compared; a plain nonzero
  // test would accept part of it.
  EXPECT_EQ(style & WS_CAPTION, WS_CAPTION);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
}

TEST(FrameOnX11, CaptionDragMovesTheWindowOnTheServer) {
  RedWindow w(QRect(100, 100, 200, 150));
  w.show();
  ASSERT_TRUE(waitUntil([] { return redOnScreenAt({200, 175}); }));
  // The press is at local (50, 10), inside the caption. Moving by (400, 300) takes the origin from
  // (100, 100) to (500, 400) and the centre from (200, 175) to (600, 475).
  w.drag({150, 110}, {550, 410});
  EXPECT_TRUE(waitUntil([] { return redOnScreenAt({600, 475}) && !redOnScreenAt({200, 175}); }));
  EXPECT_EQ(w.pos(), QPoint(500, 400));
}

TEST(FrameOnX11, BandDragResizesTheWindowOnTheServer) {
  RedWindow w(QRect(100, 100, 200, 150));
  w.show();
  ASSERT_TRUE(waitUntil([] { return redOnScreenAt({299, 249}); }));
  EXPECT_FALSE(redOnScreenAt({349, 289}));
  // Grabs the bottom right pixel and moves it by (100, 80), so 200 by 150 becomes 300 by 230. The
  // point (349, 289) was outside before and is covered afterwards.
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
  // (99, 49) is what QRect::center() gives for a 200 by 100 rectangle at the origin, as its right
  // and bottom are 199 and 99.
  const QPoint centred = available.center() - QPoint(99, 49);
  EXPECT_EQ(w.pos(), centred);
  EXPECT_TRUE(waitUntil([&] { return redOnScreenAt(centred + QPoint(2, 2)) && redOnScreenAt(centred + QPoint(197, 97)); }));

  // Leaves just 51 columns and 21 rows of the window on the available area.
  w.move(available.right() - 50, available.bottom() - 20);
  Window::validWindowScreenBorder(&w);
  // Uses x plus width because QRect::right() is one less than that sum.
  const QPoint inside(available.x() + available.width() - 200, available.y() + available.height() - 100);
  EXPECT_EQ(w.pos(), inside);
  EXPECT_TRUE(waitUntil([&] { return redOnScreenAt(inside + QPoint(2, 2)); }));
}

TEST(PlacementOnX11, BringsAWindowToTheForeground) {
  RedWindow a(QRect(100, 100, 200, 150));
  RedWindow b(QRect(400, 100, 200, 150));
  a.show();
  b.show();
  // The other window is made active first, so that the last check can pass only through a change
  // of activation.
  b.activateWindow();
  ASSERT_TRUE(waitUntil([&] { return b.isActiveWindow(); }));
  Window::bringWindowForeground(&a);
  EXPECT_TRUE(waitUntil([&] { return a.isActiveWindow(); }));
}

// A toolkit window with its shadow on the server, over a white backdrop so
// that the shadow shows: the shadow lies in the 9 pixels round the window,
// never over it, and goes along when the window moves and is resized.
class ShadowOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    backdrop.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
    QPalette p = backdrop.palette();
    p.setColor(QPalette::Window, Qt::white);
    backdrop.setPalette(p);
    backdrop.setAutoFillBackground(true);
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    // The shadow checks compare against white, so the backdrop has to be on the server before a
    // test begins.
    ASSERT_TRUE(waitUntil([] { return screenAt({5, 5}) == QColor(Qt::white); }));
  }

  // rgb() drops the alpha so that colours compare by their visible channels. A failed grab gives
  // an invalid colour, which equals no real one.
  static QColor screenAt(const QPoint& p) {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage();
    return image.isNull() ? QColor() : QColor(image.pixelColor(0, 0).rgb());
  }

  // The window is on top of its shadow where the server shows the window's
  // own pixels along its four edges; the shadow shows just outside them and
  // nothing beyond.
  static bool shownWithShadow(QWidget& w, const QImage& own) {
    // The same local points index both the screen and own, so own must be a grab of w at its
    // current size.
    const QRect g = w.geometry();
    const int midX = g.width() / 2, midY = g.height() / 2;
    for (const QPoint& local : {QPoint(1, midY), QPoint(g.width() - 2, midY), QPoint(midX, 1),
                                QPoint(midX, g.height() - 2), QPoint(midX, midY)})
      if (screenAt(g.topLeft() + local) != QColor(own.pixelColor(local).rgb())) return false;
    const QColor white(Qt::white);
    // For a window at x 200 and 480 wide, the side shadows cover 191 to 199 and 680 to 688. The
    // samples are at 196 and 684, and those beyond at 188 and 692.
    for (const QPoint& band : {QPoint(g.left() - 4, g.top() + midY), QPoint(g.right() + 5, g.top() + midY),
                               QPoint(g.left() + midX, g.top() - 4), QPoint(g.left() + midX, g.bottom() + 5)})
      if (screenAt(band) == white) return false;
    for (const QPoint& beyond : {QPoint(g.left() - 12, g.top() + midY), QPoint(g.right() + 13, g.top() + midY)})
      if (screenAt(beyond) != white) return false;
    return true;
  }

  // Outlives the windows local to a test body, so the white stays behind them throughout.
  QWidget backdrop;
};

TEST_F(ShadowOnX11, BaseWindowShadowStaysBehindAndFollowsMovesAndResizes) {
  UiKit::BaseWindow window;
  window.setWindowTitle(QStringLiteral("Base window"));
  auto* content = new QLabel(QStringLiteral("Client area"));
  content->setAlignment(Qt::AlignCenter);
  content->setStyleSheet(QStringLiteral("background:#d03030;color:white;"));
  window.clientareaWidget()->layout()->addWidget(content);
  auto* shadow = new ShadowFrameWindow;  // deletes itself when closed
  shadow->setContentWidget(&window);
  window.show();
  window.setGeometry(200, 150, 480, 320);
  // A second window kind: the host that makes its shadow itself.
  UiKit::BaseCefContainerWindow host;
  auto* page = new QLabel(QStringLiteral("Web view host"));
  page->setStyleSheet(QStringLiteral("background:#2d6cdf;color:white;"));
  host.setCentralWdiget(page);
  host.setGeometry(900, 150, 400, 260);
  host.show();

  const auto expectShadowed = [&](QWidget& w, ShadowFrameWindow* s) {
    // The geometry is awaited before the pixels. A window at (200, 150) of 480 by 320 needs a
    // shadow at (191, 141) of 498 by 338.
    EXPECT_TRUE(waitUntil([&] { return s->geometry() == w.geometry().adjusted(-9, -9, 9, 9); }));
    // Renders the widget itself rather than the screen, so it shows what should be visible even if
    // the shadow lies on top. It is taken anew at each call because the size changes.
    const QImage own = w.grab().toImage();
    EXPECT_TRUE(waitUntil([&] { return shownWithShadow(w, own); })) << w.geometry().x() << "," << w.geometry().y();
  };
  expectShadowed(window, shadow);
  expectShadowed(host, host.shadowWindow());

  window.move(300, 420);
  expectShadowed(window, shadow);
  // The point (196, 310) was in the old left band. The shadow now starts at x 291, so the white
  // backdrop has to show there again.
  EXPECT_TRUE(waitUntil([] { return screenAt({200 - 4, 150 + 160}) == QColor(Qt::white); }))
      << "the shadow left its old place";
  window.resize(600, 380);
  expectShadowed(window, shadow);
  // Puts the host's outer sample at x 988, clear of the first window's shadow, which ends at 908.
  host.setGeometry(1000, 500, 480, 300);
  expectShadowed(host, host.shadowWindow());

  // A picture for people to look at.
  // Kept where NR_SCREENSHOT_DIR says, else in the test's own folder.
  const QByteArray dir = qgetenv("NR_SCREENSHOT_DIR");
  // Removed with its contents when the test ends, so the picture lasts only if the variable names
  // a folder.
  QTemporaryDir own;
  const QString file = QDir(dir.isEmpty() ? own.path() : QString::fromLocal8Bit(dir))
                           .filePath(QStringLiteral("uikit-x11-shadow.png"));
  EXPECT_TRUE(QGuiApplication::primaryScreen()->grabWindow(0).save(file)) << file.toStdString();
  std::printf("screenshot: %s\n", qPrintable(file));

  // The shadow lets go of the window, which lives on the stack, before closing. The pointer must
  // not be used after close().
  shadow->setContentWidget(nullptr);
  shadow->close();
}

}  // namespace
