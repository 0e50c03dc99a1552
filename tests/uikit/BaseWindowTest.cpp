/*
 * Drives BaseWindow with real Qt input and hand-built Windows messages, and checks its hit tests,
 * title bar, closing, style sheets, mask, loaded content and placement. TestWindow opens the
 * native path: send fills an MSG and passes it to nativeEvent, and hitAt uses send to ask about a
 * point. Tests that depend on geometry show the window through shownAt first, and changes of
 * window state are awaited because the window system may apply them later. Where a widget should
 * be deleted later, the test flushes the deferred deletions itself, as no event loop is running to
 * do it.
 */
#include "UiKit/BaseWindow.h"
#include "UiKit/NativeTypes.h"
#include "nrtest/EventLoop.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <functional>

namespace {

using namespace UiKit;
using namespace UiKit::Native;
using nr::test::waitUntil;

class TestWindow : public BaseWindow {
 public:
  explicit TestWindow(int form = 1) : BaseWindow(nullptr, {}, form) {}

  // Gives -1 when the message was not handled. result also starts at -1, so a caller that must
  // tell an unhandled message from a handled one with no answer should pass the handled flag.
  long send(unsigned message, std::uintptr_t wParam, std::intptr_t lParam, bool* handled = nullptr) {
    MSG msg;
    msg.hwnd = reinterpret_cast<void*>(0x1);
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    long result = -1;
    const bool h = nativeEvent(kWindowsMessageType, &msg, &result);
    if (handled) *handled = h;
    return h ? result : -1;
  }
  // WM_NCHITTEST for a point relative to the window's top-left corner.
  long hitAt(int x, int y) {
    // The message carries x in the low 16 bits and y in the next 16: global (300, 250) becomes 250
    // * 65536 + 300 = 16384300. Masking keeps a negative coordinate, possible with several
    // screens, from spilling into the other half.
    const QPoint g = mapToGlobal(QPoint(x, y));
    return send(WM_NCHITTEST, 0, (static_cast<std::intptr_t>(g.y() & 0xFFFF) << 16) | (g.x() & 0xFFFF));
  }
  template <class T = QWidget>
  T* find(const char* name) {
    // Searches the whole tree below the window and gives null when the name is absent or belongs
    // to another type.
    return findChild<T*>(QLatin1String(name));
  }
};

// Sets the geometry after show because the first show centres the window and would undo an earlier
// position. Returns the size the window really got, which may differ from the one asked for, so
// callers should work from that.
QSize shownAt(TestWindow& w, const QRect& geometry) {
  w.show();
  w.setGeometry(geometry);
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
  QCoreApplication::processEvents();
  return w.size();
}

class BaseWindowForms : public ::testing::TestWithParam<int> {};

TEST_P(BaseWindowForms, FindsEveryPartAndStartsWithTheRightState) {
  TestWindow w(GetParam());
  for (const char* name : {"visualtree", "visualmask", "titlebar", "icontitlepanel", "winiconlabel", "wintitlelabel",
                           "wincustomtitle", "sysbtnpanel", "sysbtncontainer", "helperbtnpanel", "sysbtn_min",
                           "sysbtn_max", "sysbtn_close", "clientarea"})
    EXPECT_NE(w.find(name), nullptr) << name;
  EXPECT_EQ(w.clientareaWidget(), w.find("clientarea"));
  EXPECT_EQ(w.titlebarWidget(), w.find("titlebar"));
  EXPECT_EQ(w.visualtreeWidget(), w.find("visualtree"));
  // The container for a custom title exists from the start, as checked above, but holds no widget
  // yet.
  EXPECT_EQ(w.customTitlebar(), nullptr);
  EXPECT_TRUE(w.find("winiconlabel")->isHidden());
  EXPECT_TRUE(w.find("wincustomtitle")->isHidden());
  // Plain text keeps a title that contains markup from being rendered as rich text.
  EXPECT_EQ(w.find<QLabel>("wintitlelabel")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(w.windowFlags() & Qt::Window);
  EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_EQ(w.focusPolicy(), Qt::StrongFocus);
  EXPECT_EQ(w.contextMenuPolicy(), Qt::PreventContextMenu);
  EXPECT_FALSE(w.resizeable());
  EXPECT_EQ(w.titlebarBackgroundColor(), 0u);
  // The form number decides the height of the title bar: 24 for form 0 and 72 for form 1.
  EXPECT_EQ(w.titlebarHeigh(), GetParam() == 0 ? 24 : 72);
}

INSTANTIATE_TEST_SUITE_P(SlimAndNormal, BaseWindowForms, ::testing::Values(0, 1));

TEST(BaseWindowHitTest, ResizeBandsFollowTheBarsAndTheState) {
  TestWindow w;
  const QSize s = shownAt(w, QRect(100, 100, 400, 300));
  // The points below are measured back from the real right and bottom edges.
  const int W = s.width(), H = s.height();
  EXPECT_EQ(w.hitAt(W - 1, H / 2), -1) << "not resizeable by default";

  w.setResizeable(true);
  // The rows pin down a band three pixels deep: W - 3 still hits the right edge and W - 4 does
  // not. At the left and top the outermost pixel is excluded, so (1, 1) is a corner while (0, 0)
  // is nothing.
  struct Case {
    // A set of bits: 1 enables the left edge, 12 the right and bottom, 15 all four. With 1 alone,
    // the point (1, 1) is a plain left edge and not a corner.
    int bars;
    // Adds a larger target in the bottom right corner, reaching points 13 pixels in from both
    // edges that the bands miss.
    bool grip;
    QPoint pos;
    // -1 is what send returns when the window leaves the message unhandled.
    long hit;
  } cases[] = {
      {12, false, {W - 1, H / 2}, HTRIGHT},       {12, false, {W - 3, H / 2}, HTRIGHT},
      {12, false, {W - 4, H / 2}, -1},            {12, false, {W / 2, H - 1}, HTBOTTOM},
      {12, false, {W - 2, H - 2}, HTBOTTOMRIGHT}, {12, false, {2, H / 2}, -1},
      {12, false, {W / 2, 2}, -1},                {15, false, {1, 1}, HTTOPLEFT},
      {15, false, {0, 0}, -1},                    {15, false, {2, H - 2}, HTBOTTOMLEFT},
      {15, false, {W - 2, 2}, HTTOPRIGHT},        {15, false, {W / 2, 3}, HTTOP},
      {1, false, {1, 1}, HTLEFT},                 {12, true, {W - 13, H - 13}, HTBOTTOMRIGHT},
      {12, false, {W - 13, H - 13}, -1},
  };
  for (const Case& c : cases) {
    w.setResizebars(c.bars);
    w.setResizeOnRightBottomCorner(c.grip);
    EXPECT_EQ(w.hitAt(c.pos.x(), c.pos.y()), c.hit) << c.bars << " " << c.pos.x() << "," << c.pos.y();
  }

  w.setResizeOnRightBottomCorner(true);
  w.setResizeable(false);
  EXPECT_EQ(w.hitAt(W - 5, H - 5), -1) << "no grip without resizing";
  w.setResizeable(true);
  w.showMaximized();
  ASSERT_TRUE(waitUntil([&] { return w.isMaximized(); }));
  // Asked directly, the hit test says HTNOWHERE where the message path would give -1. While
  // maximised, both the edge band and the corner grip are off, though resizing is still enabled.
  EXPECT_EQ(w.resizeHitTest(w.mapToGlobal(QPoint(w.width() - 1, w.height() / 2))), HTNOWHERE);
  EXPECT_EQ(w.resizeHitTest(w.mapToGlobal(QPoint(w.width() - 5, w.height() - 5))), HTNOWHERE);
}

TEST(BaseWindowHitTest, OnlyThePanelOutsideTheButtonsDrags) {
  TestWindow w;
  shownAt(w, QRect(100, 100, 400, 300));
  auto* panel = w.find("sysbtnpanel");
  auto* buttons = w.find("sysbtncontainer");
  const QPoint inPanel = panel->mapToGlobal(QPoint(10, 10));
  const QPoint onButtons = buttons->mapToGlobal(buttons->rect().center());
  // Title bar space outside sysbtnpanel does not drag, even where it looks empty.
  const QPoint inTitleRow = w.find("icontitlepanel")->mapToGlobal(QPoint(40, 10));
  EXPECT_TRUE(w.dragHitTest(inPanel));
  EXPECT_FALSE(w.dragHitTest(onButtons));
  EXPECT_FALSE(w.dragHitTest(inTitleRow));
  EXPECT_FALSE(w.dragHitTest(w.find("clientarea")->mapToGlobal(QPoint(5, 5))));

  // The native test reads the pointer, not the message's point.
  QCursor::setPos(inPanel);
  // The message names (200, 200), which is not in the panel, yet the answer is HTCAPTION because
  // the pointer was put there. The pointer stays for the next check, so the -1 comes from
  // switching dragging off.
  EXPECT_EQ(w.hitAt(200, 200), HTCAPTION);
  w.setEnableDrag(false);
  EXPECT_EQ(w.hitAt(200, 200), -1);
}

TEST(BaseWindowButtons, MaximiseRestoreAndMinimiseFollowTheButtons) {
  TestWindow w;
  shownAt(w, QRect(100, 100, 400, 300));
  auto* max = w.find<QPushButton>("sysbtn_max");
  // The same button restores when clicked again, and its checked mark has to follow the real
  // window state each time.
  max->click();
  ASSERT_TRUE(waitUntil([&] { return w.isMaximized(); }));
  EXPECT_TRUE(max->isChecked());
  max->click();
  ASSERT_TRUE(waitUntil([&] { return !w.isMaximized(); }));
  EXPECT_FALSE(max->isChecked());
  w.find<QPushButton>("sysbtn_min")->click();
  ASSERT_TRUE(waitUntil([&] { return w.isMinimized(); }));
  EXPECT_FALSE(max->isChecked());

  // The native size message checks and unchecks it the same way.
  w.send(WM_SIZE, SIZE_MAXIMIZED, 0);
  EXPECT_TRUE(max->isChecked());
  w.send(WM_SIZE, SIZE_MINIMIZED, 0);
  // Minimising a maximised window leaves the mark alone, so the button is still right when the
  // window comes back maximised.
  EXPECT_TRUE(max->isChecked());
  w.send(WM_SIZE, SIZE_RESTORED, 0);
  EXPECT_FALSE(max->isChecked());

  w.setHasMaxSysButton(false);
  w.setHasMinSysButton(false);
  EXPECT_TRUE(max->isHidden());
  EXPECT_TRUE(w.find("sysbtn_min")->isHidden());
  // Hiding a button also takes away the ability behind it.
  EXPECT_FALSE(w.canMaximize());
  EXPECT_FALSE(w.canMinimize());
  w.setEanbleCloseSysButton(false);
  EXPECT_FALSE(w.isCloseSysButtonEnabled());
}

TEST(BaseWindowButtons, DoubleClickOnTheDragAreaMaximisesOnly) {
  TestWindow w;
  shownAt(w, QRect(100, 100, 400, 300));
  bool handled = false;
  EXPECT_EQ(w.send(WM_NCLBUTTONDBLCLK, HTCAPTION, 0, &handled), 1);
  ASSERT_TRUE(waitUntil([&] { return w.isMaximized(); }));
  // The second double click is still consumed, with result 1, but has no further effect. Without
  // that, the system's own handling could toggle the window back.
  EXPECT_EQ(w.send(WM_NCLBUTTONDBLCLK, HTCAPTION, 0), 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.isMaximized()) << "a second double click never restores";
  w.showNormal();
  ASSERT_TRUE(waitUntil([&] { return !w.isMaximized(); }));

  // Through the mouse: a double click on the drag area, none on the client.
  QWindow* window = w.windowHandle();
  const QPoint client = w.find("clientarea")->mapTo(&w, QPoint(20, 20));
  // The client area goes first, while the window is still normal; after the drag area has
  // maximised it, this check could not show anything.
  QTest::mouseDClick(window, Qt::LeftButton, {}, client);
  QCoreApplication::processEvents();
  EXPECT_FALSE(w.isMaximized());
  const QPoint drag = w.find("sysbtnpanel")->mapTo(&w, QPoint(10, 10));
  QTest::mouseDClick(window, Qt::LeftButton, {}, drag);
  EXPECT_TRUE(waitUntil([&] { return w.isMaximized(); }));

  // Without a maximise button nothing happens, but the message is eaten.
  TestWindow plain;
  shownAt(plain, QRect(100, 100, 400, 300));
  plain.setHasMaxSysButton(false);
  EXPECT_EQ(plain.send(WM_NCLBUTTONDBLCLK, HTCAPTION, 0), 1);
  QCoreApplication::processEvents();
  EXPECT_FALSE(plain.isMaximized());
}

TEST(BaseWindowClosing, QueryCloseVetoesEveryWayOfClosing) {
  // The close button, a direct close() and the Escape key have to pass through the same queryClose
  // signal.
  const std::function<void(TestWindow&)> ways[] = {
      [](TestWindow& w) { w.find<QPushButton>("sysbtn_close")->click(); },
      [](TestWindow& w) { w.close(); },
      [](TestWindow& w) { QTest::keyClick(&w, Qt::Key_Escape); },
  };
  int way = 0;
  for (const auto& closeIt : ways) {
    TestWindow w;
    // Escape does nothing by default, so the third way needs this switched on.
    w.setCloseOnKeyEscape(true);
    shownAt(w, QRect(100, 100, 400, 300));
    // The slot reads this by reference. The first attempt is refused and the window stays; after
    // the flag is cleared, the second goes through. A count of exactly 2 shows that one attempt
    // asks once.
    bool veto = true;
    int asked = 0;
    QObject::connect(&w, &BaseWindow::queryClose, [&](QEvent* e) {
      ++asked;
      if (veto) e->ignore();
    });
    closeIt(w);
    EXPECT_TRUE(w.isVisible()) << way;
    veto = false;
    closeIt(w);
    EXPECT_FALSE(w.isVisible()) << way;
    EXPECT_EQ(asked, 2) << way;
    ++way;
  }
}

TEST(BaseWindowClosing, EscapeClosesOnlyWhenAskedTo) {
  TestWindow w;
  shownAt(w, QRect(100, 100, 400, 300));
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_TRUE(w.isVisible());
}

TEST(BaseWindowClosing, HideOnCloseKeepsTheWindow) {
  // A QPointer turns null when its object is destroyed, so a wrong deletion can be detected
  // without touching freed memory.
  QPointer<TestWindow> w = new TestWindow;
  // Asks Qt to delete the window on close, which makes the test strict: hiding on the close button
  // must win over this attribute.
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->setHideOnCloseButton(true);
  shownAt(*w, QRect(100, 100, 400, 300));
  w->find<QPushButton>("sysbtn_close")->click();
  // Runs a deletion that may have been queued, so that it shows in the next check instead of after
  // the test.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_FALSE(w.isNull());
  EXPECT_FALSE(w->isVisible());
  w->show();
  EXPECT_TRUE(w->isVisible());
  // The window was only hidden, so the test still owns it.
  delete w;
}

TEST(BaseWindowStyle, SettersWriteTheirExactStyleSheets) {
  TestWindow w;
  // The sheets are compared letter for letter, so spacing counts: the mask's "border-width: 5" has
  // a space and the background's does not. Colours are written as 0xAARRGGBB, so 0x80FF0000
  // becomes rgba(255,0,0,128), with alpha moved to the end. The two flags stand for horizontal and
  // vertical repeat.
  struct Case {
    std::function<void()> set;
    const char* widget;
    const char* sheet;
  } cases[] = {
      {[&] { w.setTitlebarBackgroundColor(0x80FF0000u); }, "titlebar",
       "#titlebar{background-color:rgba(255,0,0,128);}"},
      {[&] { w.setBackgroundImage(":/a.png", true, true); }, "visualtree",
       "#visualtree{background-image:url(:/a.png);background-repeat:repeat-xy;}"},
      {[&] { w.setBackgroundImage(":/a.png", true, false); }, "visualtree",
       "#visualtree{background-image:url(:/a.png);background-repeat:repeat-x;}"},
      {[&] { w.setBackgroundImage(":/a.png", false, true); }, "visualtree",
       "#visualtree{background-image:url(:/a.png);background-repeat:repeat-y;}"},
      {[&] { w.setBackgroundImage(":/a.png", false, false); }, "visualtree",
       "#visualtree{background-image:url(:/a.png);background-repeat:no-repeat;}"},
      {[&] { w.setBackgroundBorderImage(":/b.png", 1, 2, 3, 4); }, "visualtree",
       "#visualtree{border-image:url(:/b.png) 1 2 3 4;border-width:1 2 3 4;}"},
      {[&] { w.setBackgroundMaskImage(":/m.png", false, true); }, "visualmask",
       "#visualmask{background-image:url(:/m.png);background-repeat:repeat-y;}"},
      {[&] { w.setBackgroundMaskBorderImage(":/m.png", 5, 6, 7, 8); }, "visualmask",
       "#visualmask{border-image:url(:/m.png) 5 6 7 8;border-width: 5 6 7 8;}"},
      {[&] { w.setBackgroundMaskColor(0xFF102030u); }, "visualmask",
       "#visualmask{background-color:rgba(16,32,48,255);}"},
  };
  // Several rows write to the same widget and each expects its own rule alone, so a setter has to
  // replace the earlier sheet and not add to it.
  for (const Case& c : cases) {
    c.set();
    EXPECT_EQ(w.find(c.widget)->styleSheet().toStdString(), c.sheet);
  }
  EXPECT_EQ(w.titlebarBackgroundColor(), 0x80FF0000u);
}

TEST(BaseWindowStyle, TitleFlagsChooseLabelNativeTitleAndAlignment) {
  TestWindow w;
  auto* label = w.find<QLabel>("wintitlelabel");
  w.setWindowTitle("label only", BaseWindow::TitleLabel);
  EXPECT_EQ(label->text(), "label only");
  EXPECT_EQ(w.windowTitle(), "label only");
  // The qualified call reaches the title held by QWidget, which BaseWindow's own windowTitle
  // hides. It stays empty because the label flag does not touch the native title.
  EXPECT_EQ(w.QWidget::windowTitle(), "");
  EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);

  w.setWindowTitle("native only", BaseWindow::NativeTitle);
  EXPECT_EQ(label->text(), "label only");
  EXPECT_EQ(w.windowTitle(), "native only");
  EXPECT_EQ(w.QWidget::windowTitle(), "native only");

  // With the centring flag alone the text is ignored: label and title keep their values and only
  // the alignment changes.
  w.setWindowTitle("centred", BaseWindow::TitleCentered);
  EXPECT_EQ(label->text(), "label only");
  EXPECT_EQ(w.windowTitle(), "native only");
  EXPECT_EQ(label->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);

  w.setTitlebarLeftMargin(0);
  // A margin of 0 is not taken as given but reads back as 4, whereas 20 below is kept.
  EXPECT_EQ(w.titlebarLeftMargin(), 4);
  w.setTitlebarLeftMargin(20);
  EXPECT_EQ(w.titlebarLeftMargin(), 20);
  w.setTitlebarHeight(50);
  EXPECT_EQ(w.titlebarHeigh(), 50);
}

TEST(BaseWindowStyle, IconGoesToTheLabelScaledAndThePathIsKept) {
  TestWindow w;
  QImage image(40, 30, QImage::Format_ARGB32);
  image.fill(Qt::green);
  // A 40 by 30 image must come out as exactly 16 by 16, so scaling does not keep the proportions.
  w.setWindowIcon(image, BaseWindow::TitleLabel, true);
  auto* icon = w.find<QLabel>("winiconlabel");
  EXPECT_FALSE(icon->isHidden());
  EXPECT_EQ(icon->pixmap(Qt::ReturnByValue).size(), QSize(16, 16));
  EXPECT_EQ(icon->minimumSize(), QSize(16, 16));
  w.setWindowIcon(QString(":/uikit/images/btn_close_n.png"), BaseWindow::NativeTitle, false);
  // The path is remembered as text even though the icon itself went to the native window and not
  // to the label.
  EXPECT_EQ(w.windowIcon(), ":/uikit/images/btn_close_n.png");
  EXPECT_FALSE(w.QWidget::windowIcon().isNull());
  w.setWindowIconVisible(false);
  EXPECT_TRUE(icon->isHidden());
}

TEST(BaseWindowMask, CoversTheBackgroundUntilDisabled) {
  TestWindow w;
  shownAt(w, QRect(100, 100, 400, 300));
  w.setWindowMaskColor(0x40000000u);
  w.setEnableWindowMask(true);
  // Held weakly so that the end of the test can see when the mask is really destroyed.
  QPointer<QWidget> mask = w.windowMask();
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->objectName(), "windowmask");
  EXPECT_EQ(mask->parentWidget(), w.visualtreeWidget());
  EXPECT_EQ(mask->geometry(), w.visualtreeWidget()->rect());
  EXPECT_TRUE(mask->isVisible());
  // Qt draws later children over earlier ones, so being last puts the mask on top.
  EXPECT_EQ(w.visualtreeWidget()->children().last(), mask.data()) << "raised above its siblings";
  // The alpha byte 0x40 is 64, written last in rgba.
  EXPECT_EQ(mask->styleSheet().toStdString(), "#windowmask {background-color:rgba(0,0,0,64);}");
  w.setEnableWindowMask(true);
  EXPECT_EQ(w.windowMask(), mask.data()) << "one mask only";

  // Disabling hides the mask and clears the accessor at once, but the object lives until deferred
  // deletions run. Code that kept the pointer must not use it after that.
  w.setEnableWindowMask(false);
  EXPECT_EQ(w.windowMask(), nullptr);
  EXPECT_TRUE(mask->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(mask.isNull());
}

class BaseWindowContent : public nr::test::TempEnvTest {};

// %1 becomes the name of the form's root widget, which lets a test tell two loaded forms apart by
// looking for that name.
const char* kContent = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Content</class>
 <widget class="QWidget" name="%1"/>
</ui>
)";

TEST_F(BaseWindowContent, SetupUiReplacesTheContentAndIgnoresBadForms) {
  TestWindow w;
  env.writeFile("a.ui", QString(kContent).arg("first").toStdString());
  env.writeFile("b.ui", QString(kContent).arg("second").toStdString());
  w.setupUi(QString::fromStdString(env.path("a.ui")));
  QPointer<QWidget> first = w.find("first");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parentWidget(), w.clientareaWidget());

  // A form that cannot be found must leave the current content in place, still first in the
  // layout.
  w.setupUi(QString::fromStdString(env.path("missing.ui")));
  EXPECT_EQ(w.clientareaWidget()->layout()->indexOf(first), 0);

  w.setupUi(QString::fromStdString(env.path("b.ui")));
  ASSERT_TRUE(w.find("second"));
  // The old content leaves the layout and is hidden straight away, while its deletion is deferred.
  EXPECT_EQ(w.clientareaWidget()->layout()->indexOf(first), -1);
  EXPECT_TRUE(first->isHidden());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
}

TEST(BaseWindowContent2, CustomTitleAndHelperWidgets) {
  TestWindow w;
  // Passing null still reveals the container for a custom title; it just holds nothing.
  w.setCustomTitlebar(nullptr);
  EXPECT_FALSE(w.find("wincustomtitle")->isHidden());
  EXPECT_EQ(w.customTitlebar(), nullptr);
  QPointer<QWidget> a = new QWidget;
  auto* b = new QWidget;
  w.setCustomTitlebar(a);
  // Setting a second widget replaces the first, which the window then deletes. A caller therefore
  // gives up its widget when passing it in.
  w.setCustomTitlebar(b);
  EXPECT_EQ(w.customTitlebar(), b);
  EXPECT_EQ(b->parentWidget(), w.find("wincustomtitle"));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(a.isNull());

  QPointer<QWidget> helper = new QWidget;
  w.appendTitlebarHelperWidget(helper);
  // Null is accepted and adds nothing; the helper keeps index 0.
  w.appendTitlebarHelperWidget(nullptr);
  auto* panel = w.find("helperbtnpanel");
  EXPECT_EQ(panel->layout()->indexOf(helper), 0);
  // Removing a helper also queues its deletion, so the caller cannot put it to use again.
  w.removeTitlebarHelperWidget(helper);
  EXPECT_EQ(panel->layout()->indexOf(helper), -1);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(helper.isNull());
}

TEST(BaseWindowPlacement, FirstShowCentresOnTheScreenOnce) {
  TestWindow w;
  w.resize(400, 300);
  // This position must be overridden, since the first show centres the window.
  w.move(0, 0);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const QRect avail = QGuiApplication::primaryScreen()->availableGeometry();
  // One pixel of tolerance covers rounding when a width or height is odd or even.
  EXPECT_LE(std::abs(w.geometry().center().x() - avail.center().x()), 1);
  EXPECT_LE(std::abs(w.geometry().center().y() - avail.center().y()), 1);
  w.hide();
  // Placed while hidden, after the first show has done its centring, so the next show must respect
  // this position.
  w.move(10, 10);
  w.show();
  EXPECT_EQ(w.pos(), QPoint(10, 10));

  w.resizeClientArea(300, 200);
  // The title bar's height comes on top of the client height: with the default 72 the window
  // becomes 300 by 272. Nothing is added to the width.
  EXPECT_EQ(w.size(), QSize(300, 200 + w.titlebarHeigh()));
}

}  // namespace
