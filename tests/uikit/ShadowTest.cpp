/*
 * Checks a host window together with the separate shadow window that surrounds it: following its
 * geometry, resizing through its bands, and the lifetime of both. Geometry and visibility changes
 * pass through the window system, so many checks wait for a condition instead of testing at once.
 * Deletion is deferred in Qt, so the tests flush the pending deletes by hand before they look at
 * guarded pointers. The host tests at the end cover its native messages, its own resize bars and
 * the replacement of its central widget.
 */
#include "UiKit/BaseCefContainerWindow.h"
#include "UiKit/NativeTypes.h"
#include "UiKit/ShadowFrameWindow.h"
#include "UiKit/WindowShadowImpl.h"
#include "nrtest/EventLoop.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWindow>

#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace UiKit;
using namespace UiKit::Native;
using nr::test::waitUntil;

// Gives the tests a way into the host's message handling and hit test, and records the size kinds
// it reports.
class Host : public BaseCefContainerWindow {
 public:
  std::vector<unsigned> sizeKinds;
  // Gives the handler's result, or -1 if the message was not handled. The result also starts at
  // -1, so a handler that claims a message without writing an answer looks unhandled.
  long send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    MSG msg;
    msg.hwnd = reinterpret_cast<void*>(0x1);
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    long result = -1;
    return nativeEvent(kWindowsMessageType, &msg, &result) ? result : -1;
  }
  bool hit(const QPoint& local, long* result) {
    // The hit test takes screen coordinates, while the tests state points relative to the window.
    const QPoint g = mapToGlobal(local);
    return resizebarHitTest(g.x(), g.y(), result);
  }

 protected:
  void windowSizeChanged(unsigned kind) override { sizeKinds.push_back(kind); }
};

// The shadow extends 9 pixels beyond the host on each side: a host at (100, 100) of 400 x 300
// gives (91, 91) and 418 x 318.
QRect expectedShadow(const QWidget& w) { return w.geometry().adjusted(-9, -9, 9, 9); }

TEST(ShadowWindow, FollowsItsHostThroughShowMoveResizeAndHide) {
  Host host;
  host.setGeometry(100, 100, 400, 300);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  ShadowFrameWindow* shadow = host.shadowWindow();
  ASSERT_TRUE(shadow);
  EXPECT_TRUE(waitUntil([&] { return shadow->isVisible(); }));
  EXPECT_EQ(shadow->geometry(), QRect(91, 91, 418, 318));
  EXPECT_TRUE(shadow->windowFlags() & Qt::Tool);
  EXPECT_TRUE(shadow->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(shadow->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(shadow->findChild<QWidget*>("shadowTexture")->styleSheet().contains("shadow_common.png"), true);

  host.move(200, 150);
  EXPECT_TRUE(waitUntil([&] { return shadow->geometry() == expectedShadow(host); }));
  host.resize(500, 350);
  EXPECT_TRUE(waitUntil([&] { return shadow->geometry() == expectedShadow(host); }));
  host.hide();
  // Tested without waiting: the shadow has to be hidden within the host's own hide() call, and
  // shown again within show().
  EXPECT_FALSE(shadow->isVisible());
  host.show();
  EXPECT_TRUE(shadow->isVisible());

  // Clicking the shadow leaves the focus where it was.
  host.activateWindow();
  // The host must really be active first, or the checks after the click would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return host.isActiveWindow(); }));
  // Point (2, 2) lies in the 9 pixel margin, so the click lands on the shadow and not on the host.
  QTest::mouseClick(shadow->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2));
  // Lets an activation caused by the click arrive before the checks.
  QCoreApplication::processEvents();
  EXPECT_TRUE(host.isActiveWindow());
  EXPECT_FALSE(shadow->isActiveWindow());
}

TEST(ShadowWindow, BandsAnswerOnlyWhenResizeableAndResizeTheHost) {
  QWidget content;
  ShadowFrameWindow* shadow = new ShadowFrameWindow;
  // The content here is a plain QWidget, so the shadow has to follow it without any help from a
  // host class.
  shadow->setContentWidget(&content);
  content.setGeometry(100, 100, 400, 300);
  content.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&content));
  ASSERT_TRUE(waitUntil([&] { return shadow->geometry() == QRect(91, 91, 418, 318); }));
  // Content edges: right 500, bottom 400, top 100.
  EXPECT_EQ(shadow->resizeHitTest(QPoint(502, 250)), HTNOWHERE);
  // The same point that answered HTNOWHERE before becomes part of the right band.
  shadow->setResizeable(true);
  // Points are global. The right band starts on the content's edge: 500 and 502 hit, 499 and 504
  // do not. Near the top, y 97 still counts as the corner, while y 96 gives plain HTRIGHT.
  struct Case {
    QPoint p;
    int hit;
  } cases[] = {{{502, 250}, HTRIGHT},   {{500, 250}, HTRIGHT},       {{504, 250}, HTNOWHERE},
               {{501, 100}, HTTOPRIGHT}, {{501, 97}, HTTOPRIGHT},    {{501, 96}, HTRIGHT},
               {{501, 401}, HTBOTTOMRIGHT}, {{300, 402}, HTBOTTOM}, {{300, 404}, HTNOWHERE},
               {{499, 250}, HTNOWHERE}};
  for (const Case& c : cases) EXPECT_EQ(shadow->resizeHitTest(c.p), c.hit) << c.p.x() << "," << c.p.y();

  // Dragging the right band by 40 pixels widens the content by 40.
  QWindow* sw = shadow->windowHandle();
  // The press needs window coordinates, so the shadow's own position is taken off the global
  // point.
  const QPoint from = QPoint(502, 250) - sw->position();
  QTest::mousePress(sw, Qt::LeftButton, {}, from);
  // Built by hand so that it carries the left button as held and a global position 40 pixels
  // further right.
  QMouseEvent move(QEvent::MouseMove, from + QPoint(40, 0), from + QPoint(40, 0) + sw->position(),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(sw, &move);
  QTest::mouseRelease(sw, Qt::LeftButton, {}, from + QPoint(40, 0));
  EXPECT_TRUE(waitUntil([&] { return content.size() == QSize(440, 300); }));
  EXPECT_EQ(content.geometry().topLeft(), QPoint(100, 100));
  // The content is a local that dies at the end of the test, so the shadow is detached from it
  // before closing.
  shadow->setContentWidget(nullptr);
  shadow->close();
}

TEST(ShadowWindow, GoesWithItsOwner) {
  QPointer<ShadowFrameWindow> shadow;
  {
    WindowShadowImpl<QWidget> w;
    shadow = w.shadowWindow();
    ASSERT_TRUE(shadow);
  }
  // The shadow is deleted later and not in the destructor itself; no event loop runs here, so the
  // pending delete is carried out by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(shadow.isNull());
}

// However the shadow goes away before its host, the host never touches it
// again and makes a new one at its next show.
TEST(ShadowWindow, ClosedBeforeItsHostIsMadeAnewAtTheNextShow) {
  const struct {
    const char* way;
    std::function<void(ShadowFrameWindow*)> close;
  } cases[] = {
      {"closed by itself", [](ShadowFrameWindow* s) { s->close(); }},
      // What a window manager's close request becomes.
      {"closed by the window manager",
       [](ShadowFrameWindow* s) {
         QCloseEvent close;
         // Sent to the native window and not to the widget, since that is where a request from
         // outside comes in.
         QCoreApplication::sendEvent(s->windowHandle(), &close);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // Held by pointer so that the host can be destroyed in the middle of the loop body.
    auto host = std::make_unique<Host>();
    host->setGeometry(100, 100, 400, 300);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    // Guarded, because the shadow is deleted while this pointer is still in use.
    QPointer<ShadowFrameWindow> old = host->shadowWindow();
    ASSERT_TRUE(old);
    ASSERT_TRUE(waitUntil([&] { return old->isVisible(); }));
    c.close(old);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(old.isNull());
    // The host must have dropped its own pointer too, and not merely have lost the object behind
    // it.
    EXPECT_EQ(host->shadowWindow(), nullptr);

    // Native messages and moves without a shadow.
    EXPECT_EQ(host->send(WM_SHOWWINDOW, 1, 0), -1);
    host->move(120, 110);
    // Showing a window that is already visible does nothing, so it has to be hidden first for the
    // next show to make a shadow.
    host->hide();
    host->show();
    ShadowFrameWindow* fresh = host->shadowWindow();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(waitUntil([&] { return fresh->isVisible(); }));
    EXPECT_EQ(fresh->geometry(), expectedShadow(*host));
    EXPECT_EQ(fresh->contentWidget(), host.get());
    host->resize(300, 200);
    EXPECT_TRUE(waitUntil([&] { return fresh->geometry() == expectedShadow(*host); }));
    // The host's own setting carries over: its shadow bands still resize.
    EXPECT_EQ(fresh->resizeHitTest(host->geometry().topRight() + QPoint(2, 100)), HTRIGHT);

    // Closed again, then the host goes: its destructor leaves the shadow alone.
    fresh->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // With the shadow already deleted, the destructor runs without one; the flush after it would
    // bring out a second delete.
    host.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST(HostWindow, OnePixelFrameAndSizeKinds) {
  Host host;
  EXPECT_EQ(host.objectName(), "root");
  EXPECT_FALSE(host.testAttribute(Qt::WA_DeleteOnClose));
  EXPECT_TRUE(host.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(host.layout()->contentsMargins(), QMargins(1, 1, 1, 1));

  NCCALCSIZE_PARAMS params;
  params.rgrc[0] = RECT{10, 20, 110, 220};
  // Here the top is inset as well: {10, 20, 110, 220} loses one pixel on each of its four sides.
  EXPECT_EQ(host.send(WM_NCCALCSIZE, 1, reinterpret_cast<std::intptr_t>(&params.rgrc[0])), 0);
  EXPECT_EQ(host.send(WM_NCPAINT, 0, 0), 0);
  EXPECT_EQ(params.rgrc[0], (RECT{11, 21, 109, 219}));

  host.send(WM_SIZE, SIZE_MAXIMIZED, 0);
  host.send(WM_SIZE, SIZE_RESTORED, 0);
  // A size kind other than maximized or restored must not be passed on, so the list below holds
  // two entries.
  host.send(WM_SIZE, 4, 0);
  EXPECT_EQ(host.sizeKinds, (std::vector<unsigned>{2, 0}));

  // Emptied so that what follows counts changes made through Qt and not the messages sent by hand.
  host.sizeKinds.clear();
  host.setGeometry(100, 100, 400, 300);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  host.showMaximized();
  ASSERT_TRUE(waitUntil([&] { return host.isMaximized(); }));
  host.showNormal();
  ASSERT_TRUE(waitUntil([&] { return !host.isMaximized(); }));
  // The window system may report more than two changes, so the checks look at the first and last
  // entries alone.
  ASSERT_GE(host.sizeKinds.size(), 2u);
  EXPECT_EQ(host.sizeKinds.front(), 2u);
  EXPECT_EQ(host.sizeKinds.back(), 0u);

  // The one-pixel frame is painted in its colour.
  const QImage image = host.grab().toImage();
  // Columns 0 and 399 are the outermost ones of a 400 pixel wide window, which the one-pixel
  // margins keep free of content.
  EXPECT_EQ(image.pixelColor(0, 150), QColor(0x17, 0x18, 0x1a));
  EXPECT_EQ(image.pixelColor(399, 150), QColor(0x17, 0x18, 0x1a));
}

TEST(HostWindow, ResizeBarsOnTheRightAndBottom) {
  Host host;
  host.setGeometry(100, 100, 400, 300);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // A hit of 0 stands for a point the host does not claim. The top has no bar of its own, so {200,
  // 2} misses, yet {398, 2} on the right bar still counts as the top right corner.
  struct Case {
    QPoint p;
    long hit;
  } cases[] = {{{398, 150}, HTRIGHT}, {{398, 2}, HTTOPRIGHT}, {{398, 298}, HTBOTTOMRIGHT},
               {{200, 298}, HTBOTTOM}, {{396, 150}, 0},       {{200, 2}, 0}};
  for (const Case& c : cases) {
    long result = 0;
    EXPECT_EQ(host.hit(c.p, &result), c.hit != 0) << c.p.x() << "," << c.p.y();
    // The result is compared only for claimed points; for the others the return value alone
    // counts.
    if (c.hit) {
      EXPECT_EQ(result, c.hit);
    }
  }
}

TEST(HostWindow, ReplacingTheCentralWidgetDeletesTheOldLater) {
  Host host;
  QPointer<QWidget> first = new QWidget;
  auto* second = new QWidget;
  host.setCentralWdiget(first);
  // A null widget is ignored and the current one stays in place.
  host.setCentralWdiget(nullptr);
  EXPECT_EQ(host.centralWidget(), first.data());
  host.setCentralWdiget(second);
  EXPECT_EQ(host.centralWidget(), second);
  // The old widget leaves the layout and is hidden at once, while its deletion waits for the event
  // loop, so it is still valid here.
  EXPECT_EQ(host.layout()->indexOf(first), -1);
  EXPECT_TRUE(first->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  // A form file that cannot be loaded must leave the current central widget in place.
  host.setupUi("/no/such/form.ui");
  EXPECT_EQ(host.centralWidget(), second);

  host.setTaskbarTitle("Web");
  EXPECT_EQ(host.windowTitle(), "Web");
}

}  // namespace
