/*
 * Checks where windows get placed: centred on a screen or parent, pulled back into the available
 * area, or set beside a main window. The first tests feed rectangles to the static functions that
 * compute positions. The fixture's tests then run the functions that take widgets and compare them
 * with the primary screen's available area, so they need a running GUI application. The last test
 * compares the screen queries with Qt's own answers.
 */
#include "UiKit/Screen.h"
#include "UiKit/Window.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <vector>

namespace {

using namespace UiKit;

TEST(Placement, CentringArithmetic) {
  EXPECT_EQ(Window::screenCenterPosition(QRect(0, 0, 1920, 1040), QRect(0, 0, 200, 100)), QPoint(860, 470));
  // Odd differences lose their half pixel: 1920 + (1280 - 201) / 2 = 2459.5 becomes 2459, and 40 +
  // (1000 - 101) / 2 = 489.5 becomes 489.
  EXPECT_EQ(Window::screenCenterPosition(QRect(1920, 40, 1280, 1000), QRect(0, 0, 201, 101)), QPoint(2459, 489));
  EXPECT_EQ(Window::parentCenterPosition(QPoint(300, 200), QRect(0, 0, 800, 600), QRect(0, 0, 200, 100)),
            QPoint(600, 450));
}

TEST(Placement, PositionInsideTheAvailableArea) {
  const QRect area(0, 0, 1920, 1040);
  struct Case {
    QPoint pos;
    QSize size;
    QPoint expected;
  };
  // Each axis is treated by itself. A 200 x 100 window is held at 1920 - 200 = 1720 and 1040 - 100
  // = 940 at most. On an axis where the window is larger than the area its position is left alone:
  // a width of 2000 keeps x at -50.
  const std::vector<Case> cases = {
      {{-50, -30}, {200, 100}, {0, 0}},         {{1800, 1000}, {200, 100}, {1720, 940}},
      {{-50, 500}, {2000, 100}, {-50, 500}},    {{1800, 1000}, {2000, 100}, {1800, 940}},
      {{100, -10}, {200, 1100}, {100, -10}},    {{300, 300}, {200, 100}, {300, 300}},
      {{1720, 940}, {200, 100}, {1720, 940}},   {{1721, 941}, {200, 100}, {1720, 940}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Window::positionInside(area, c.pos, c.size), c.expected) << c.pos.x() << "," << c.pos.y();
  EXPECT_EQ(Window::positionInside(QRect(1920, 100, 1280, 900), {1900, 50}, {200, 100}), QPoint(1920, 100));
}

TEST(Placement, SideWindowGoesIntoTheFreeSpaceAwayFromTheScreenCentre) {
  const QRect area(0, 0, 1920, 1040);
  // Main window on the right half: the side window goes to its left.
  EXPECT_EQ(Window::sidePosition(area, QRect(1200, 100, 600, 400), QSize(300, 200)), QPoint(450, 420));
  // On the left half (or centred): to its right.
  EXPECT_EQ(Window::sidePosition(area, QRect(100, 100, 600, 400), QSize(300, 200)), QPoint(1160, 420));
  // The space right of the main window runs from 1260 to 1920, so x is 1260 + (660 - 300) / 2 =
  // 1440. Vertically the window is centred in the area, not against the main window: (1040 - 200)
  // / 2 = 420.
  EXPECT_EQ(Window::sidePosition(area, QRect(660, 100, 600, 400), QSize(300, 200)), QPoint(1440, 420));
  // Halves are taken in floating point and truncated toward zero.
  EXPECT_EQ(Window::sidePosition(QRect(0, 0, 1920, 1040), QRect(1200, 0, 600, 400), QSize(301, 101)),
            QPoint(449, 469));
  // The exact x is -1920 + (1220 - 301) / 2 = -1460.5. Truncation gives -1460, where rounding down
  // would give -1461.
  EXPECT_EQ(Window::sidePosition(QRect(-1920, 0, 1920, 1040), QRect(-700, 0, 600, 400), QSize(301, 100)),
            QPoint(-1460, 470));
}

class PlacementOnScreen : public ::testing::Test {
 protected:
  QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

TEST_F(PlacementOnScreen, CentresOnTheScreenAndOverTheParentWindow) {
  QWidget w;
  w.resize(200, 100);
  Window::moveToScreenCenter(&w, nullptr);
  // QRect::center() works with inclusive edges, so the centre of a 200 x 100 window lies at offset
  // (99, 49).
  EXPECT_EQ(w.pos(), available().center() - QPoint(99, 49));

  QWidget parent;
  parent.setGeometry(50, 60, 400, 300);
  auto* inner = new QWidget(&parent);
  QWidget dialog;
  dialog.resize(100, 50);
  // The anchor is a child widget, yet the dialog is centred over the top-level window that
  // contains it.
  Window::moveToParentWinCenter(&dialog, inner);
  EXPECT_EQ(dialog.pos(), parent.frameGeometry().topLeft() + QPoint(199 - 49, 149 - 24));

  const QPoint before = dialog.pos();
  // With either argument null the call must leave the dialog where it is.
  Window::moveToParentWinCenter(&dialog, nullptr);
  Window::moveToParentWinCenter(nullptr, &parent);
  EXPECT_EQ(dialog.pos(), before);
}

TEST_F(PlacementOnScreen, PullsWindowsBackInsideTheScreen) {
  const QRect a = available();
  QWidget w;
  w.resize(200, 100);
  w.move(a.x() - 50, a.y() - 30);
  Window::validWindowScreenBorder(&w);
  EXPECT_EQ(w.pos(), a.topLeft());
  w.move(a.right() - 20, a.bottom() - 10);
  Window::validWindowScreenBorder(&w);
  // Written as x plus width because QRect::right() is one less than that sum.
  EXPECT_EQ(w.pos(), QPoint(a.x() + a.width() - 200, a.y() + a.height() - 100));
  // Now wider than the screen, so x stays 10 pixels outside; y already fits.
  w.resize(a.width() + 100, 100);
  w.move(a.x() - 10, a.y() + 5);
  Window::validWindowScreenBorder(&w);
  EXPECT_EQ(w.pos(), QPoint(a.x() - 10, a.y() + 5));
}

TEST_F(PlacementOnScreen, SidePlacementMovesNothing) {
  QWidget main, side;
  main.setGeometry(available().right() - 500, 100, 400, 300);
  side.setMinimumSize(150, 80);
  side.move(5, 5);
  QPoint pos(-1, -1);
  Window::moveBetweenWinAndScreen(&side, &main, pos);
  // The result goes to the output argument, computed from the side window's size hint and not from
  // its current size.
  EXPECT_EQ(pos, Window::sidePosition(available(), QRect(main.pos(), main.frameGeometry().size()), side.sizeHint()));
  EXPECT_LT(pos.x(), main.x());
  EXPECT_EQ(side.pos(), QPoint(5, 5));

  QPoint untouched(7, 7);
  Window::moveBetweenWinAndScreen(nullptr, &main, untouched);
  Window::moveBetweenWinAndScreen(&side, nullptr, untouched);
  EXPECT_EQ(untouched, QPoint(7, 7));
}

TEST_F(PlacementOnScreen, BringsAHiddenWindowForward) {
  QWidget w;
  Window::bringWindowForeground(&w);
  EXPECT_TRUE(w.isVisible());
  Window::bringWindowForeground(nullptr);
}

TEST(Screens, AnswersDescribeThePrimaryScreen) {
  QScreen* primary = QGuiApplication::primaryScreen();
  // Stops the test here if there is no screen, since the lines below dereference it.
  ASSERT_TRUE(primary);
  EXPECT_EQ(Screen::GetScreenCount(), QGuiApplication::screens().size());
  EXPECT_EQ(Screen::GetScreenWidth(), primary->size().width());
  EXPECT_EQ(Screen::GetScreenHeight(), primary->size().height());
  EXPECT_DOUBLE_EQ(Screen::GetLogicalDotsPerInch(), primary->logicalDotsPerInch());
  // Keeps the comparisons above from passing on zeros alone.
  EXPECT_GT(Screen::GetScreenWidth(), 0);
}

}  // namespace
