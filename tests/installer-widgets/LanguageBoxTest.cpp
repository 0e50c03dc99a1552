// The language box (elided text, its own tool tips, the lower popup), the
// tool-tip window and the title-bar button's forbidden cursor.
#include "ComboBoxExt.h"
#include "CustomToolTip.h"
#include "InstallerResources.h"
#include "ToolTipButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsTextItem>
#include <QHelpEvent>
#include <QTest>

namespace {

// A shown parent with the box under test in it. The order of the members matters: parent is built
// before box and destroyed after it. The other way round, parent would go first and try to delete
// box, which is a member and not on the heap.
struct Box {
  Box() : box(&parent) {
    parent.resize(600, 300);
    QFont f = box.font();
    // Set in pixels, so that the size does not follow the screen's DPI. The long names must come
    // out wider than 100 px, or they would not be elided.
    f.setPixelSize(18);
    box.setFont(f);
    box.setGeometry(20, 200, 300, 36);
    // The tests choose items by position: 0 is the short name, 1 and 2 have a tool tip of their
    // own, and 3 only looks like 2. A new item belongs at the end.
    box.addItems({QStringLiteral("English"), ComboBoxExt::kIndonesianName, ComboBoxExt::kRussianName,
                  QString::fromUtf8("\xd0\xa0\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 \xd1\x8f\xd0\xb7\xd1\x8b\xd0\xba")});
    parent.show();
  }
  // Sends a tool-tip event; whether it was accepted.
  bool toolTip() {
    // An event starts out accepted, so false from this method means that a handler ignored it.
    QHelpEvent event(QEvent::ToolTip, QPoint(10, 10), box.mapToGlobal(QPoint(10, 10)));
    EXPECT_TRUE(QApplication::sendEvent(&box, &event));
    return event.isAccepted();
  }
  QWidget parent;
  ComboBoxExt box;
};

TEST(ComboBoxExt, LongNamesGetTheirOwnToolTip) {
  Box b;
  b.box.setCurrentIndex(1);
  ASSERT_NE(b.box.elidedText(), ComboBoxExt::kIndonesianName) << "the test font must draw it wider than 100 px";
  b.toolTip();
  EXPECT_TRUE(b.box.indonesianToolTip()->isVisible());
  EXPECT_FALSE(b.box.russianToolTip()->isVisible());

  // Leaving the box hides it.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b.box, &leave);
  EXPECT_FALSE(b.box.indonesianToolTip()->isVisible());

  b.box.setCurrentIndex(2);
  b.toolTip();
  EXPECT_TRUE(b.box.russianToolTip()->isVisible());
  // Hides the Russian tip again; left open, it would fail the check on the next name.
  QApplication::sendEvent(&b.box, &leave);

  // The same name with a Cyrillic first letter never gets the Russian tip.
  b.box.setCurrentIndex(3);
  // The name must really be elided here, or a missing tip would prove nothing: a name that fits
  // gets none either.
  ASSERT_NE(b.box.elidedText(), b.box.currentText());
  b.toolTip();
  EXPECT_FALSE(b.box.russianToolTip()->isVisible());
  EXPECT_FALSE(b.box.indonesianToolTip()->isVisible());
}

TEST(ComboBoxExt, ShortNameShowsNoToolTipAndPassesTheEventOn) {
  Box b;
  b.box.setCurrentIndex(0);
  EXPECT_EQ(b.box.elidedText(), QStringLiteral("English"));
  EXPECT_FALSE(b.toolTip()) << "left unaccepted for the parent";
  EXPECT_FALSE(b.box.indonesianToolTip()->isVisible());
  EXPECT_FALSE(b.box.russianToolTip()->isVisible());
}

TEST(ComboBoxExt, PaintsTheTextElidedAt100Pixels) {
  Box b;
  b.box.setCurrentIndex(1);
  const QString elided = b.box.elidedText();
  EXPECT_TRUE(elided.endsWith(QChar(0x2026))) << elided.toStdString();
  EXPECT_LE(QFontMetrics(b.box.font()).horizontalAdvance(elided), 100);
  // Painted elided: a wider box shows the same text, not more of it.
  const QImage narrow = b.box.grab().toImage().copy(0, 0, 150, 36);
  b.box.resize(500, 36);
  EXPECT_EQ(b.box.grab().toImage().copy(0, 0, 150, 36), narrow);
}

TEST(ComboBoxExt, PopupOpensEightPixelsLower) {
  Box b;
  // A plain QComboBox with the same font, place and items gives the position to measure from,
  // since where Qt opens a popup depends on the style and the platform. Each popup frame is looked
  // up only after showPopup, as Qt builds it on first use.
  QComboBox plain(&b.parent);
  plain.setFont(b.box.font());
  plain.setGeometry(b.box.geometry());
  for (int i = 0; i < b.box.count(); ++i) plain.addItem(b.box.itemText(i));
  plain.show();
  plain.showPopup();
  auto* plainPopup = plain.findChild<QFrame*>();
  ASSERT_NE(plainPopup, nullptr);
  const QPoint plainPos = plainPopup->pos();
  plain.hidePopup();
  b.box.showPopup();
  auto* popup = b.box.findChild<QFrame*>();
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->pos(), plainPos + QPoint(0, 8));
  b.box.hidePopup();
}

TEST(ComboBoxExt, RemembersTheLastSelectedIndex) {
  Box b;
  // Adding the items has already made index 0 current, so -1 shows that the box does not record
  // changes by itself. The connection below does that.
  EXPECT_EQ(b.box.lastSelectedIndex(), -1);
  QObject::connect(&b.box, qOverload<int>(&QComboBox::currentIndexChanged), &b.box, &ComboBoxExt::setLastSelectedIndex);
  b.box.setCurrentIndex(2);
  EXPECT_EQ(b.box.lastSelectedIndex(), 2);
}

TEST(CustomToolTip, BubbleHoldsTheTextTwelvePixelsIn) {
  // The arrow picture is read from the resources, so they have to be set up before the tip is
  // built.
  InitInstallerResources();
  QWidget parent;
  CustomToolTip tip(QStringLiteral("Bahasa Indonesia"), QStringLiteral(":/icon/tooltip_down.png"), &parent);
  EXPECT_TRUE(tip.windowFlags() & Qt::ToolTip);
  EXPECT_TRUE(tip.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(tip.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(tip.arrowItem()->pixmap().isNull());
  EXPECT_EQ(tip.textItem()->parentItem(), tip.bubbleItem());
  EXPECT_TRUE(tip.textItem()->toPlainText().contains(QStringLiteral("Bahasa Indonesia")));
  const QRectF bubble = tip.bubbleItem()->path().boundingRect();
  // 12 px on the left and 12 on the right: a text 100 px wide needs a bubble of 124.
  EXPECT_DOUBLE_EQ(bubble.width(), tip.textItem()->boundingRect().width() + 24);
  EXPECT_DOUBLE_EQ(tip.textItem()->pos().x(), 12.0);
  EXPECT_EQ(tip.bubbleItem()->brush().color(), QColor(Qt::white));
  EXPECT_FALSE(tip.isVisible());
}

TEST(ToolTipButton, ForbiddenCursorOnlyWhileOverADisabledButton) {
  // The override cursor belongs to the whole application, so one left over from another test would
  // spoil the null checks below.
  ASSERT_EQ(QApplication::overrideCursor(), nullptr);
  QWidget parent;
  auto* button = new ToolTipButton(&parent);
  parent.show();
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);

  QApplication::sendEvent(button, &enter);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "enabled: nothing changes";
  QApplication::sendEvent(button, &leave);

  button->setEnabled(false);
  QApplication::sendEvent(button, &enter);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::ForbiddenCursor);
  QApplication::sendEvent(button, &leave);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // A cursor that someone else pushed survives the button's leave events.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  button->setEnabled(true);
  QApplication::sendEvent(button, &enter);
  // Override cursors form a stack. The button may pop only what it pushed itself; a restore on
  // every leave would take the wait cursor away here.
  QApplication::sendEvent(button, &leave);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  // Takes the test's own cursor off again, or the last check would find it.
  QApplication::restoreOverrideCursor();

  // Deleted while hovered disabled: its cursor goes with it.
  button->setEnabled(false);
  QApplication::sendEvent(button, &enter);
  delete button;
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
