// The frameless dialog base: flags, mask, closing signals, centring,
// dragging by title-bar widgets and mouse tracking.
#include "FramelessWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>

namespace {

// A 400 x 240 dialog with a 40 px title widget holding a label.
class TestWindow : public FramelessWindow {
 public:
  explicit TestWindow(QWidget* parent = nullptr) : FramelessWindow(parent) {
    resize(400, 240);
    title = new QWidget(this);
    title->setGeometry(0, 0, 400, 40);
    label = new QLabel(QStringLiteral("title"), title);
    label->setGeometry(10, 5, 60, 30);
    SetTitleBarWidgets({title});
  }
  // Calls the handlers directly, so Qt does not pick a child widget as the receiver and the window
  // itself has to work out what lies under the point. The local position is computed anew on each
  // call, because an earlier move may have shifted the window.
  void mouse(QEvent::Type type, const QPoint& global, Qt::MouseButton button = Qt::LeftButton) {
    const QPoint local = mapFromGlobal(global);
    // Only a move fills buttons(), as during a real drag; the other events name their button in
    // button() alone.
    QMouseEvent event(type, local, global, button, type == QEvent::MouseMove ? button : Qt::NoButton,
                      Qt::NoModifier);
    if (type == QEvent::MouseButtonPress) mousePressEvent(&event);
    if (type == QEvent::MouseButtonDblClick) mouseDoubleClickEvent(&event);
    if (type == QEvent::MouseMove) mouseMoveEvent(&event);
    if (type == QEvent::MouseButtonRelease) mouseReleaseEvent(&event);
  }
  QWidget* title;
  QLabel* label;
};

// Looks the mask up by its object name; null means that the parent has none at the moment.
QFrame* maskOf(QWidget* parent) { return parent->findChild<QFrame*>(QStringLiteral("frmMask")); }

TEST(FramelessWindow, FlagsAndTranslucency) {
  FramelessWindow w;
  // Comparing with the whole value requires each of its bits; a plain truth test would pass with
  // just one of them set.
  EXPECT_EQ(int(w.windowFlags() & 0xC800), 0xC800);
  EXPECT_TRUE(w.windowFlags() & Qt::Dialog);
  EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
}

TEST(FramelessWindow, ExecDimsTheWholeParentUntilClosed) {
  QWidget parent;
  parent.resize(800, 480);
  parent.show();
  // On the heap, because the end of the test deletes it by hand to see what the destructor does
  // with the mask.
  auto* dialog = new TestWindow(&parent);
  dialog->SetMaskVisible(true);
  QSignalSpy closed(dialog, &FramelessWindow::widgetClosed);
  QRect maskGeometry;
  QString maskStyle;
  bool maskVisible = false;
  // exec() blocks in an event loop of its own, so a timer has to look at the mask while the dialog
  // is open. It copies the values out for the checks after exec() and then ends that loop with
  // accept().
  QTimer::singleShot(0, dialog, [&] {
    if (QFrame* mask = maskOf(&parent)) {
      maskGeometry = mask->geometry();
      maskStyle = mask->styleSheet();
      maskVisible = mask->isVisible();
    }
    dialog->accept();
  });
  EXPECT_EQ(dialog->exec(), QDialog::Accepted);
  EXPECT_TRUE(maskVisible);
  EXPECT_EQ(maskGeometry, QRect(0, 0, 800, 480));
  EXPECT_EQ(maskStyle, QStringLiteral("background-color: rgba(0, 0, 0, 127); border-radius: 12px"));
  EXPECT_EQ(closed.count(), 1);
  // accept leaves the mask until the dialog is closed.
  ASSERT_NE(maskOf(&parent), nullptr);
  EXPECT_TRUE(maskOf(&parent)->isVisible());
  dialog->close();
  EXPECT_EQ(maskOf(&parent), nullptr);
  // The spy counts over its whole life: one signal from accept and one more from close.
  EXPECT_EQ(closed.count(), 2);

  // Shown again: a new mask, which the destructor takes away.
  dialog->show();
  ASSERT_NE(maskOf(&parent), nullptr);
  delete dialog;
  EXPECT_EQ(maskOf(&parent), nullptr);
}

TEST(FramelessWindow, NoMaskWithoutParentOrWhenDisabled) {
  QWidget parent;
  parent.resize(300, 200);
  TestWindow plain(&parent);
  // SetMaskVisible is not called here, so this checks the default.
  plain.show();
  EXPECT_EQ(maskOf(&parent), nullptr);
  plain.close();

  TestWindow orphan;
  // The mask is asked for, but there is no parent to cover; showing and closing must work all the
  // same.
  orphan.SetMaskVisible(true);
  orphan.show();
  EXPECT_TRUE(orphan.isVisible());
  orphan.close();
}

TEST(FramelessWindow, EveryWayOutEmitsWidgetClosedOnce) {
  QWidget parent;
  parent.resize(800, 480);
  parent.show();
  // Escape is sent as a key event and so takes the path of a real key press; the others call the
  // method itself.
  const std::vector<std::pair<const char*, std::function<void(FramelessWindow&)>>> ways = {
      {"reject", [](FramelessWindow& w) { w.reject(); }},
      {"accept", [](FramelessWindow& w) { w.accept(); }},
      {"close", [](FramelessWindow& w) { w.close(); }},
      {"escape", [](FramelessWindow& w) {
         QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&w, &key);
       }},
  };
  for (const auto& [name, way] : ways) {
    // A new window and spy for each way, so that each count starts at zero.
    TestWindow w(&parent);
    w.SetMaskVisible(true);
    QSignalSpy closed(&w, &FramelessWindow::widgetClosed);
    int result = -1;
    // The copy "way = way" is needed because C++17 does not let a lambda capture a structured
    // binding directly.
    QTimer::singleShot(0, &w, [&, way = way] { way(w); });
    result = w.exec();
    EXPECT_EQ(closed.count(), 1) << name;
    // exec() returns QDialog::Accepted, which is 1, after accept; the other ways give Rejected,
    // which is 0.
    EXPECT_EQ(result, std::string(name) == "accept" ? 1 : 0) << name;
    EXPECT_FALSE(w.isVisible()) << name;
  }
}

TEST(FramelessWindow, CentresOverItsParent) {
  QWidget parent;
  parent.setGeometry(100, 50, 800, 480);
  parent.show();
  TestWindow w(&parent);
  w.MoveToParentCenter();
  // x = 100 + (800 - 400) / 2 = 300 and y = 50 + (480 - 240) / 2 = 170.
  EXPECT_EQ(w.pos(), QPoint(300, 170));

  // Larger than its reference: negative offsets.
  QWidget small;
  small.setGeometry(500, 500, 200, 100);
  small.show();
  TestWindow big(&small);
  big.MoveToParentCenter();
  // x = 500 + (200 - 400) / 2 = 400 and y = 500 + (100 - 240) / 2 = 430.
  EXPECT_EQ(big.pos(), QPoint(400, 430));
}

TEST(FramelessWindow, DragsOnlyByTheTitleWidgetItself) {
  TestWindow w;
  w.move(200, 200);
  w.show();
  // The label ends at x = 70 and the title widget is 40 px high, so (300, 20) hits the title
  // widget and not its child.
  const QPoint grab = w.mapToGlobal(QPoint(300, 20));  // free area of the title widget
  w.mouse(QEvent::MouseButtonPress, grab);
  w.mouse(QEvent::MouseMove, grab + QPoint(50, 30));
  EXPECT_EQ(w.pos(), QPoint(250, 230));
  EXPECT_EQ(w.mapToGlobal(QPoint(300, 20)), grab + QPoint(50, 30)) << "the grab point stays under the cursor";
  w.mouse(QEvent::MouseButtonRelease, grab + QPoint(50, 30));
  w.mouse(QEvent::MouseMove, grab + QPoint(100, 100));
  EXPECT_EQ(w.pos(), QPoint(250, 230)) << "no drag after the release";

  // On the label over the title widget, in the body, or with the right button: no drag.
  for (const auto& [at, button] : {std::pair<QPoint, Qt::MouseButton>{w.label->mapToGlobal(QPoint(5, 5)), Qt::LeftButton},
                                   {w.mapToGlobal(QPoint(200, 150)), Qt::LeftButton},
                                   {w.mapToGlobal(QPoint(300, 20)), Qt::RightButton}}) {
    // The three points were computed before the loop started. They stay right only because no case
    // moves the window.
    w.mouse(QEvent::MouseButtonPress, at, button);
    w.mouse(QEvent::MouseMove, at + QPoint(40, 40), button);
    w.mouse(QEvent::MouseButtonRelease, at + QPoint(40, 40), button);
    EXPECT_EQ(w.pos(), QPoint(250, 230));
  }

  // Off every screen the window stays; back on a screen it follows again.
  const QPoint start = w.mapToGlobal(QPoint(300, 20));
  w.mouse(QEvent::MouseButtonPress, start);
  w.mouse(QEvent::MouseMove, QPoint(-5000, -5000));
  EXPECT_EQ(w.pos(), QPoint(250, 230));
  // The grab offset of the press must outlive the ignored move: 10 px left of the start gives x =
  // 250 - 10 = 240.
  w.mouse(QEvent::MouseMove, start + QPoint(-10, 0));
  EXPECT_EQ(w.pos(), QPoint(240, 230));
  w.mouse(QEvent::MouseButtonRelease, start);
}

TEST(FramelessWindow, DoubleClickOnTitleDragsAndNeverMaximises) {
  TestWindow w;
  w.move(100, 100);
  w.show();
  const QPoint at = w.mapToGlobal(QPoint(300, 20));
  // No single press is sent before it, so the drag that follows can only have been started by the
  // double click.
  w.mouse(QEvent::MouseButtonDblClick, at);
  EXPECT_FALSE(w.isMaximized());
  w.mouse(QEvent::MouseMove, at + QPoint(5, 5));
  EXPECT_EQ(w.pos(), QPoint(105, 105));
  w.mouse(QEvent::MouseButtonRelease, at);
  // No edge handling: the window keeps the arrow cursor.
  EXPECT_EQ(w.cursor().shape(), Qt::ArrowCursor);
}

TEST(FramelessWindow, MouseTrackingReachesOnlyPlainWidgetChains) {
  FramelessWindow w;
  // Two chains to compare: plain widgets below the window, and a plain widget below a QFrame. The
  // frame has to stop the spread, so underFrame stays without tracking although it is a plain
  // QWidget itself.
  auto* plain = new QWidget(&w);
  auto* nested = new QWidget(plain);
  auto* frame = new QFrame(&w);
  auto* underFrame = new QWidget(frame);
  w.resize(200, 100);
  w.show();
  (void)w.grab();  // a paint of the window
  EXPECT_TRUE(w.hasMouseTracking());
  EXPECT_TRUE(plain->hasMouseTracking());
  EXPECT_TRUE(nested->hasMouseTracking());
  EXPECT_FALSE(frame->hasMouseTracking());
  EXPECT_FALSE(underFrame->hasMouseTracking());
}

}  // namespace
