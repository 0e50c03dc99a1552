/*
 * Exercises the window frame on three levels: messages pushed through a frameless test window, the
 * static geometry functions of Frame called with plain numbers, and a mouse driver fed with
 * hand-made Qt events. In the message tests winId() comes first, so that a native window exists,
 * and the frame does its native setup at the first message after that. The system version comes
 * from a file in the temporary environment, and a successful reading is kept for the process, so
 * the outcome of a version test can depend on what ran before it. The driver tests share a fixture
 * whose hit-test callback decides what a press means.
 */
#include "FramelessTestWindow.h"
#include "UiKit/Frame.h"
#include "UiKit/FrameMouseDriver.h"
#include "UiKit/NativeWindow.h"
#include "nrtest/OwnProcess.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>

#include <vector>

namespace {

using namespace UiKit;
using namespace UiKit::Native;
using nr::test::TempEnvTest;

RECT rect(int l, int t, int r, int b) { return RECT{l, t, r, b}; }

// Rectangles are compared as text, so that a failed check prints the four edges in the order left,
// top, right, bottom.
std::string str(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// Runs one WM_NCCALCSIZE for an 800 x 600 window at (0, 0) and returns the
// client rectangle.
RECT clientRectOf(FramelessTestWindow& w) {
  NCCALCSIZE_PARAMS params;
  params.rgrc[0] = rect(0, 0, 800, 600);
  // Starts at a value other than the expected 0, so the check below proves that the handler wrote
  // the result.
  long result = -1;
  EXPECT_TRUE(w.sendMessage(WM_NCCALCSIZE, 1, reinterpret_cast<std::intptr_t>(&params), &result));
  EXPECT_EQ(result, 0);
  return params.rgrc[0];
}

TEST(FramelessFrame, WindowFlagsAreAlwaysAFramelessWindow) {
  // Both the dialog type and the stay-on-top hint passed here must be gone afterwards: the frame
  // replaces the flags instead of adding to them.
  FramelessTestWindow w(Qt::Dialog | Qt::WindowStaysOnTopHint);
  EXPECT_EQ(w.windowType(), Qt::Window);
  EXPECT_TRUE(w.windowFlags() & Qt::CustomizeWindowHint);
  EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_FALSE(w.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(w.canMaximize() && w.canMinimize() && w.canResize());
}

TEST_F(TempEnvTest, ClientAreaIsInsetByTheBorderExceptAtTheTop) {
  // The same one-pixel inset on Windows 10 at 96 DPI and on older systems.
  for (const char* version : {"10.0.19045", "6.3.9600"}) {
    // A version read earlier in the same process may still be in force here. Both versions give
    // the same inset at 96 DPI, so the expectation holds either way.
    env.writeFile("platform/system/osversion", version);
    FramelessTestWindow w;
    w.winId();
    EXPECT_EQ(str(clientRectOf(w)), "1,0,799,599") << version;
  }
}

TEST(FramelessFrame, BorderScalesWithDpiFromWindows10On) {
  struct Case {
    int dpi;
    bool below10;
    std::string client;
  };
  // From Windows 10 on the inset is about one pixel per 96 DPI: 144 / 96 = 1.5 comes out as 2 and
  // 288 / 96 as 3. Below Windows 10 it stays at 1 whatever the DPI.
  const std::vector<Case> cases = {
      {96, false, "1,0,799,599"},  {144, false, "2,0,798,598"}, {192, false, "2,0,798,598"},
      {288, false, "3,0,797,597"}, {192, true, "1,0,799,599"},  {288, true, "1,0,799,599"},
  };
  for (const auto& c : cases) {
    RECT client = rect(0, 0, 800, 600);
    // windowBorder grows an empty rectangle into signed offsets, and insetClientRect applies them
    // to the sides. The top offset is left out, which is why the second number stays 0 in each
    // case.
    Frame::insetClientRect(client, Frame::windowBorder(RECT{}, WS_POPUP | WS_BORDER, c.dpi, c.below10));
    EXPECT_EQ(str(client), c.client) << c.dpi << " " << c.below10;
  }
  // The top side is the adjusted one also below Windows 10.
  EXPECT_EQ(str(Frame::windowBorder(RECT{}, WS_POPUP | WS_BORDER, 192, true)), "-1,-2,1,1");
  // With a caption and a sizing frame at 96 DPI the rectangle grows by 8 on the left, right and
  // bottom and by 31 at the top.
  EXPECT_EQ(str(Frame::adjustWindowRectForDpi(rect(0, 0, 100, 100), WS_CAPTION | WS_THICKFRAME, 96)),
            "-8,-31,108,108");
}

TEST(FramelessFrame, OnlyCompleteCalcSizeMessagesAreHandled) {
  FramelessTestWindow w;
  w.winId();
  NCCALCSIZE_PARAMS params;
  params.rgrc[0] = rect(0, 0, 800, 600);
  const auto lp = reinterpret_cast<std::intptr_t>(&params);
  // A marker value: a message that is turned down must leave both this and the rectangle as they
  // were.
  long result = 7;
  // The next three calls each lack one thing the size calculation needs: a nonzero wParam, the
  // parameter block, and the window handle.
  EXPECT_FALSE(w.sendMessage(WM_NCCALCSIZE, 0, lp, &result));
  EXPECT_FALSE(w.sendMessage(WM_NCCALCSIZE, 1, 0, &result));
  EXPECT_FALSE(w.sendMessage(WM_NCCALCSIZE, 1, lp, &result, nullptr));
  EXPECT_FALSE(w.sendMessage(WM_NCHITTEST, 1, lp, &result));
  // WM_SIZE reports false too, so the message still goes on to Qt's own handling.
  EXPECT_FALSE(w.sendMessage(WM_SIZE, SIZE_MAXIMIZED, 0, &result));
  EXPECT_EQ(result, 7);
  EXPECT_EQ(str(params.rgrc[0]), "0,0,800,600");
}

TEST(FramelessFrame, NativeStyleIsWrittenOnceAtTheFirstMessage) {
  FramelessTestWindow w;
  // Set before the first message, because that is when these settings are turned into native style
  // bits.
  w.setCanMaximize(false);
  w.setCanResize(false);
  w.winId();
  QWindow* native = w.windowHandle();
  ASSERT_TRUE(native);
  // winId() creates the native window but sends nothing through the frame, so the style is still
  // the initial one.
  EXPECT_EQ(NativeWindow::style(native), NativeWindow::initialStyle());

  long result = 0;
  w.sendMessage(WM_SIZE, SIZE_RESTORED, 0, &result);
  const unsigned long written = NativeWindow::style(native);
  // WS_CAPTION is made of more than one bit. Comparing the masked value with the constant asks for
  // all of them, where a truth test would accept one.
  EXPECT_EQ(written & WS_CAPTION, WS_CAPTION);
  EXPECT_FALSE(written & WS_MAXIMIZEBOX);
  EXPECT_FALSE(written & WS_THICKFRAME);
  EXPECT_TRUE(written & WS_MINIMIZEBOX);
  EXPECT_EQ(written & (WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN), WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);

  // Later changes answer through the getters only.
  w.setCanMaximize(true);
  // A second message gives the frame the chance to write the style again; the bits must still
  // equal those of the first time.
  w.sendMessage(WM_SIZE, SIZE_RESTORED, 0, &result);
  EXPECT_TRUE(w.canMaximize());
  EXPECT_EQ(NativeWindow::style(native), written);
}

TEST(FramelessFrame, FrameIsRecalculatedOncePerChangeOfScreen) {
  FramelessTestWindow w;
  w.winId();
  QWindow* native = w.windowHandle();
  long result = 0;
  // The first message connects the frame to the screen signal; without it the emits below would
  // count nothing.
  w.sendMessage(WM_SIZE, SIZE_RESTORED, 0, &result);
  QScreen* primary = QGuiApplication::primaryScreen();
  // The signal is emitted by hand, so no second monitor is needed. Two emits with the same screen
  // count as one change; going to null and back then adds two, which makes 3.
  emit native->screenChanged(primary);
  emit native->screenChanged(primary);
  EXPECT_EQ(NativeWindow::frameChangeCount(native), 1);
  emit native->screenChanged(nullptr);
  emit native->screenChanged(primary);
  EXPECT_EQ(NativeWindow::frameChangeCount(native), 3);
}

TEST(FramelessFrame, NoScreenTrackingBeforeTheFirstMessage) {
  FramelessTestWindow w;
  w.winId();
  // The native window exists but no message has arrived, so nothing listens to the signal yet.
  emit w.windowHandle()->screenChanged(QGuiApplication::primaryScreen());
  EXPECT_EQ(NativeWindow::frameChangeCount(w.windowHandle()), 0);
}

TEST_F(TempEnvTest, VersionProbeIsCachedOnlyWhenItSucceeds) {
  if (!nr::test::inOwnProcess()) return;  // the probe result is kept for the process
  env.writeFile("platform/system/osversion", "not a version");
  // An unreadable version answers false and is not kept, so the next call reads the file again.
  EXPECT_FALSE(Frame::isSystemVersionBelowWindows10());
  env.writeFile("platform/system/osversion", "6.1.7601");
  EXPECT_TRUE(Frame::isSystemVersionBelowWindows10());
  env.writeFile("platform/system/osversion", "10.0.22631");
  // 6.1.7601 was read successfully before, so the answer stays true although the file now names a
  // later version.
  EXPECT_TRUE(Frame::isSystemVersionBelowWindows10());
}

TEST(FrameHitTest, ResizeBandsCornersAndGrip) {
  const QSize size(400, 300);
  Frame::ResizeRules def;  // right and bottom bars
  def.resizeable = true;
  Frame::ResizeRules all = def;
  all.bars = Frame::LeftBar | Frame::TopBar | Frame::RightBar | Frame::BottomBar;
  Frame::ResizeRules grip = def;
  grip.bars = 0;
  grip.grip = true;
  // The maximized and fixed rules turn on the bars and the grip together, to show that either
  // state switches off both.
  Frame::ResizeRules maximized = all;
  maximized.maximized = true;
  maximized.grip = true;
  Frame::ResizeRules fixed = all;
  fixed.resizeable = false;
  fixed.grip = true;

  struct Case {
    const Frame::ResizeRules* rules;
    QPoint pos;
    int hit;
  };
  // Bands cover distances 1 to 3 from an edge. On the right of a 400 wide window 400 - 397 = 3
  // hits and 400 - 396 = 4 misses; on the left 3 hits while 0 and 4 miss. A corner needs both of
  // its bars: {399, 1} is plain HTRIGHT under def, whose top bar is off. The grip reaches 13
  // pixels from the corner, so 387 hits and 386 misses.
  const std::vector<Case> cases = {
      {&def, {399, 150}, HTRIGHT},       {&def, {397, 150}, HTRIGHT},        {&def, {396, 150}, HTNOWHERE},
      {&def, {200, 299}, HTBOTTOM},      {&def, {399, 299}, HTBOTTOMRIGHT},  {&def, {399, 1}, HTRIGHT},
      {&def, {1, 150}, HTNOWHERE},       {&def, {200, 1}, HTNOWHERE},        {&def, {400, 150}, HTNOWHERE},
      {&all, {1, 1}, HTTOPLEFT},         {&all, {0, 0}, HTNOWHERE},          {&all, {3, 150}, HTLEFT},
      {&all, {4, 150}, HTNOWHERE},       {&all, {2, 298}, HTBOTTOMLEFT},     {&all, {398, 2}, HTTOPRIGHT},
      {&all, {200, 3}, HTTOP},           {&all, {0, 150}, HTNOWHERE},        {&grip, {387, 287}, HTBOTTOMRIGHT},
      {&grip, {386, 290}, HTNOWHERE},    {&grip, {399, 299}, HTBOTTOMRIGHT}, {&maximized, {399, 299}, HTNOWHERE},
      {&maximized, {1, 1}, HTNOWHERE},   {&fixed, {399, 299}, HTNOWHERE},    {&fixed, {399, 150}, HTNOWHERE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Frame::resizeHitTest(c.pos, size, *c.rules), c.hit) << c.pos.x() << "," << c.pos.y();
}

TEST(FrameHitTest, DragAreaExcludesTheButtonBox) {
  const QSize panel(600, 32);
  // The box starts at x 480 and y 8, so x 479 still drags, as does the strip above the box at y 4.
  // The panel's far edge is exclusive: y 32 is outside a height of 32.
  const QRect box(480, 8, 112, 24);
  EXPECT_TRUE(Frame::inDragArea({10, 10}, panel, box));
  EXPECT_TRUE(Frame::inDragArea({479, 20}, panel, box));
  EXPECT_FALSE(Frame::inDragArea({480, 20}, panel, box));
  EXPECT_TRUE(Frame::inDragArea({500, 4}, panel, box));
  EXPECT_FALSE(Frame::inDragArea({10, 32}, panel, box));
  EXPECT_FALSE(Frame::inDragArea({-1, 10}, panel, box));
}

TEST(FrameHitTest, EdgeDragsKeepTheOppositeEdgeAndTheSizeLimits) {
  const QRect start(100, 100, 400, 300);
  const QSize minSize(200, 150), maxSize(600, 500);
  struct Case {
    Qt::Edges edges;
    QPoint delta;
    QRect expected;
  };
  // When a limit is hit, the dragged edge stops and the opposite one stays. Dragging the left edge
  // by 350 would leave a width of 50; the minimum 200 puts it at 500 - 200 = 300. Dragging the top
  // by -300 asks for a height of 600; the maximum 500 puts it at 400 - 500 = -100.
  const std::vector<Case> cases = {
      {Qt::RightEdge, {50, 70}, QRect(100, 100, 450, 300)},
      {Qt::BottomEdge | Qt::RightEdge, {30, 20}, QRect(100, 100, 430, 320)},
      {Qt::LeftEdge, {-40, 0}, QRect(60, 100, 440, 300)},
      {Qt::LeftEdge, {350, 0}, QRect(300, 100, 200, 300)},
      {Qt::TopEdge | Qt::LeftEdge, {10, -300}, QRect(110, -100, 390, 500)},
      {Qt::BottomEdge, {0, -500}, QRect(100, 100, 400, 150)},
      {Qt::RightEdge, {900, 0}, QRect(100, 100, 600, 300)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Frame::resizedGeometry(start, c.edges, c.delta, minSize, maxSize), c.expected)
        << int(c.edges) << " " << c.delta.x() << "," << c.delta.y();
}

// Mouse events as the platform delivers them to the window.
void mouse(QWindow* window, QEvent::Type type, const QPoint& global, Qt::MouseButtons buttons) {
  // The window's position is read anew for each event, so local coordinates stay right while a
  // drag is moving the window.
  const QPointF local = global - window->position();
  // Qt reports a move with no button of its own; the held ones travel in the buttons argument.
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &event);
}

// Holds a 300 x 200 window at (100, 100) whose top 30 rows act as caption, except for the
// rightmost 50 columns. In global coordinates that is x 100 to 349 and y 100 to 129. Other points
// go through the default right and bottom bands.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.setGeometry(100, 100, 300, 200);
    w.setMinimumSize(120, 80);
    driver = new FrameMouseDriver(&w, [this](const QPoint& global) {
      const QPoint pos = global - w.geometry().topLeft();
      if (pos.y() >= 0 && pos.y() < 30 && pos.x() >= 0 && pos.x() < 250) return int(HTCAPTION);
      Frame::ResizeRules rules;
      rules.resizeable = true;
      return Frame::resizeHitTest(pos, w.size(), rules);
    });
    w.show();
    // Taken after show(), since a widget has no window handle until its native window has been
    // created.
    native = w.windowHandle();
  }

  // The stop halfway shows whether the driver counts distances correctly over several moves;
  // counting the first half twice would overshoot the target.
  void drag(const QPoint& from, const QPoint& to) {
    mouse(native, QEvent::MouseButtonPress, from, Qt::LeftButton);
    mouse(native, QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    mouse(native, QEvent::MouseMove, to, Qt::LeftButton);
    mouse(native, QEvent::MouseButtonRelease, to, Qt::NoButton);
  }

  FramelessTestWindow w;
  FrameMouseDriver* driver = nullptr;
  QWindow* native = nullptr;
};

TEST_F(DriverTest, CaptionDragMovesTheWindow) {
  // The press is at (50, 10) inside the window, in the caption, and the distance (50, 40) is added
  // to the position (100, 100).
  drag({150, 110}, {200, 150});
  EXPECT_EQ(w.geometry(), QRect(150, 140, 300, 200));
  EXPECT_FALSE(driver->isTracking());
  // After the release, moves no longer drag.
  mouse(native, QEvent::MouseMove, {400, 400}, Qt::NoButton);
  EXPECT_EQ(w.pos(), QPoint(150, 140));
}

TEST_F(DriverTest, BandDragResizesWithinTheMinimumSize) {
  drag({399, 299}, {429, 319});
  EXPECT_EQ(w.geometry(), QRect(100, 100, 330, 220));
  // The right edge now lies at 430, so x 429 is in its band. Moving by -329 would leave a width of
  // 1, and the minimum of 120 takes over; the height is not touched.
  drag({429, 200}, {100, 200});
  EXPECT_EQ(w.geometry(), QRect(100, 100, 120, 220));
}

TEST_F(DriverTest, ClientPressesReachTheWidgets) {
  struct Recorder : QWidget {
    using QWidget::QWidget;
    int presses = 0;
    void mousePressEvent(QMouseEvent*) override { ++presses; }
  };
  auto* child = new Recorder(&w);
  child->setGeometry(50, 80, 100, 50);
  child->show();
  // A real press travels through the window to the widget under it.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(60, 90), QPointF(160, 190), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // Window position (60, 90) lies below the caption and away from the bands, so the driver must
  // let the press pass.
  QCoreApplication::sendEvent(native, &press);
  EXPECT_EQ(child->presses, 1);
  EXPECT_FALSE(driver->isTracking());
  EXPECT_EQ(w.geometry(), QRect(100, 100, 300, 200));
}

TEST_F(DriverTest, CaptionDoubleClickCallsTheHandlerOnly) {
  int calls = 0;
  driver->setCaptionDoubleClickHandler([&] { ++calls; });
  mouse(native, QEvent::MouseButtonDblClick, {150, 110}, Qt::LeftButton);
  // This point is at y 100 inside the window, outside the caption, and must not raise the count.
  mouse(native, QEvent::MouseButtonDblClick, {150, 200}, Qt::LeftButton);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.geometry(), QRect(100, 100, 300, 200));
}

TEST_F(DriverTest, PointerTakesTheResizeShapeOverBands) {
  // No button is held: the shape follows from hovering alone, and must return to the arrow once
  // the pointer leaves the bands.
  mouse(native, QEvent::MouseMove, {399, 200}, Qt::NoButton);
  EXPECT_EQ(native->cursor().shape(), Qt::SizeHorCursor);
  mouse(native, QEvent::MouseMove, {399, 299}, Qt::NoButton);
  EXPECT_EQ(native->cursor().shape(), Qt::SizeFDiagCursor);
  mouse(native, QEvent::MouseMove, {200, 200}, Qt::NoButton);
  EXPECT_EQ(native->cursor().shape(), Qt::ArrowCursor);
}

}  // namespace
