/*
 * Exercises a list of caller-supplied row widgets, a label that shortens its text to fit, and the
 * names and signals that meta-objects expose. The list tests share a visible 300 by 400 list, from
 * which their expected sizes follow. Events are sent or pumped by hand, so handlers run before the
 * next check without a running event loop. The widgets need a QApplication to exist first.
 */
#include "UiKit/AutoElideLabel.h"
#include "UiKit/BaseListWidget.h"
#include "UiKit/BaseUiLoader.h"
#include "UiKit/BaseWidget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QWheelEvent>

namespace {

using UiKit::DynamicList::BaseListWidget;

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list.resize(300, 400);
    list.show();
  }
  // Has no parent: once inserted, the list deletes it on row removal or on its own destruction.
  QWidget* row() { return new QWidget; }
  BaseListWidget list;
};

TEST_F(ListTest, IsSetUpForOwnerDrivenRows) {
  EXPECT_EQ(list.frameShape(), QFrame::NoFrame);
  EXPECT_FALSE(list.isSortingEnabled());
  EXPECT_TRUE(list.hasMouseTracking());
  EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(list.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(list.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(list.hasAutoScroll());
  EXPECT_EQ(list.contextMenuPolicy(), Qt::CustomContextMenu);
  EXPECT_EQ(list.viewport()->width(), 300);
}

TEST_F(ListTest, InsertAndRemoveRows) {
  QWidget* first = row();
  EXPECT_EQ(list.insertItemAt(0, first), 0);
  EXPECT_EQ(list.getItemWidget(0), first);
  EXPECT_FALSE(first->testAttribute(Qt::WA_TransparentForMouseEvents));
  QWidget* before = row();
  EXPECT_EQ(list.insertItemAt(0, before), 0);
  EXPECT_EQ(list.getItemWidget(1), first);
  // Past the end a row is appended and its real row returned.
  EXPECT_EQ(list.insertItemAt(9, row()), 2);
  EXPECT_EQ(list.insertItemAt(0, nullptr), -1);
  EXPECT_EQ(list.count(), 3);

  // QPointer turns null when its object is destroyed. No events run before the check, so the
  // removal itself has to delete the widget.
  QPointer<QWidget> removed = first;
  EXPECT_TRUE(list.removeItemAt(1));
  EXPECT_FALSE(removed);
  EXPECT_EQ(list.count(), 2);
  EXPECT_FALSE(list.removeItemAt(5));
  EXPECT_FALSE(list.removeItemAt(-1));
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.getItemWidget(5), nullptr);
  EXPECT_TRUE(list.removeItemAt(0));
  EXPECT_TRUE(list.removeItemAt(0));
  EXPECT_EQ(list.count(), 0);
}

TEST_F(ListTest, MarginsAndHeightsShapeRowWidgets) {
  // Widths come to 300 - 10 - 6 = 284, and a 60-pixel row leaves its widget 60 - 5 - 5 = 50. After
  // the resize to 200 the width is 184.
  list.setItemMargins(UiKit::RECT{10, 5, 6, 5});
  QWidget* a = row();
  QWidget* b = row();
  list.insertItemAt(0, a);
  list.insertItemAt(1, b);
  EXPECT_EQ(a->width(), 284);
  list.updateItemHeight(60);
  // Item views lay out rows lazily, so pending events run before the geometry is read.
  QCoreApplication::processEvents();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list.getItemWidget(i)->height(), 50);
    EXPECT_EQ(list.visualItemRect(list.item(i)).height(), 60);
  }
  // New rows take the height at once; a resize refits every row widget.
  QWidget* c = row();
  list.insertItemAt(2, c);
  QCoreApplication::processEvents();
  EXPECT_EQ(c->height(), 50);
  EXPECT_EQ(list.visualItemRect(list.item(2)).height(), 60);
  list.resize(200, 400);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.getItemWidget(i)->width(), 184);
}

TEST_F(ListTest, CurrentRowAndSelection) {
  for (int i = 0; i < 3; ++i) list.insertItemAt(i, row());
  EXPECT_FALSE(list.hasSelectIndex());
  EXPECT_TRUE(list.changeCurrentIndex(2));
  EXPECT_EQ(list.currentRow(), 2);
  EXPECT_TRUE(list.hasSelectIndex());
  // Index 3 is one past the last of three rows. A failed change clears the selection instead of
  // keeping row 2.
  EXPECT_FALSE(list.changeCurrentIndex(3));
  EXPECT_FALSE(list.hasSelectIndex());

  // Neither call yields 7, so the 1 and the -1 below show that r is written on success and on
  // failure.
  int r = 7;
  EXPECT_TRUE(list.changeCurrentItem(list.item(1), r));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(list.currentRow(), 1);
  EXPECT_FALSE(list.changeCurrentItem(nullptr, r));
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(list.hasSelectIndex());

  EXPECT_TRUE(list.isVaildIndex(0));
  EXPECT_TRUE(list.isVaildIndex(2));
  EXPECT_FALSE(list.isVaildIndex(3));
  EXPECT_FALSE(list.isVaildIndex(-1));
}

TEST_F(ListTest, KeysAndWheelGoToTheOwner) {
  for (int i = 0; i < 30; ++i) list.insertItemAt(i, row());
  list.updateItemHeight(40);
  list.changeCurrentIndex(0);
  QSignalSpy keys(&list, &BaseListWidget::keyPressed);
  QSignalSpy wheels(&list, &BaseListWidget::mouseWheel);

  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(&list, &down);
  // One notch down, sent to the viewport because scroll areas get their wheel events through it.
  // The owner gets the signal, while the current row and the scroll position stay at 0.
  QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(list.viewport(), &wheel);

  EXPECT_EQ(keys.count(), 1);
  EXPECT_EQ(wheels.count(), 1);
  EXPECT_EQ(list.currentRow(), 0);
  EXPECT_EQ(list.verticalScrollBar()->value(), 0);
}

TEST_F(ListTest, DestructionDeletesRowWidgets) {
  QPointer<QWidget> w = row();
  {
    BaseListWidget local;
    local.insertItemAt(0, w);
  }
  // No event loop runs here, so a widget released with deleteLater would still exist without this
  // flush.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(w);
}

// Qt holds back the resize event of a hidden widget until it is shown, and the labels stay hidden,
// so the event is sent by hand.
void resize(QWidget& w, int width) {
  w.resize(width, 20);
  QResizeEvent event(QSize(width, 20), QSize());
  QApplication::sendEvent(&w, &event);
}

TEST(AutoElideLabel, ElidesInTheMiddleThenAsSet) {
  const QString text = "abcdefghijklmnop";
  UiKit::AutoElideLabel label(text, nullptr);
  EXPECT_EQ(label.text(), text);
  EXPECT_EQ(label.elidableText(), text);
  EXPECT_EQ(label.textElideMode(), Qt::ElideMiddle);

  // Half the width of the full text, so it cannot fit and has to be elided.
  const int narrow = QFontMetrics(label.font()).horizontalAdvance(text) / 2;
  resize(label, narrow);
  const QString middle = label.text();
  const QChar ellipsis(0x2026);
  ASSERT_TRUE(middle.contains(ellipsis)) << middle.toStdString();
  EXPECT_TRUE(middle.startsWith('a'));
  EXPECT_TRUE(middle.endsWith('p'));
  EXPECT_EQ(label.elidableText(), text);

  // A new mode shows at the next resize.
  label.setTextElideMode(Qt::ElideRight);
  EXPECT_EQ(label.text(), middle);
  resize(label, narrow);
  EXPECT_TRUE(label.text().startsWith("ab"));
  EXPECT_TRUE(label.text().endsWith(ellipsis));

  // Wide enough: the whole text again.
  resize(label, narrow * 4);
  // Four times narrow is about twice the text's width. The full text returns because eliding
  // starts from the stored text, not from the shortened one.
  EXPECT_EQ(label.text(), text);

  // Elided at once, in the mode set above and at the current width, with no resize event in
  // between.
  label.setElidableText("0123456789012345678901234567890123456789");
  EXPECT_EQ(label.elidableText(), "0123456789012345678901234567890123456789");
  EXPECT_LT(label.text().size(), label.elidableText().size());
  EXPECT_TRUE(label.text().endsWith(ellipsis));
}

TEST(AutoElideLabel, EmptyConstructorHasNoFullText) {
  // Declared before the label so that it is destroyed after it; otherwise the parent would delete
  // a child on the stack.
  QWidget parent;
  UiKit::AutoElideLabel label(&parent);
  EXPECT_EQ(label.parentWidget(), &parent);
  EXPECT_TRUE(label.elidableText().isEmpty());
}

TEST(MetaObjects, ClassesCarryTheirQualifiedNames) {
  EXPECT_STREQ(UiKit::AutoElideLabel::staticMetaObject.className(), "UiKit::AutoElideLabel");
  EXPECT_STREQ(UiKit::BaseWidget::staticMetaObject.className(), "UiKit::BaseWidget");
  EXPECT_STREQ(UiKit::BaseUiLoader::staticMetaObject.className(), "UiKit::BaseUiLoader");
  EXPECT_STREQ(BaseListWidget::staticMetaObject.className(), "UiKit::DynamicList::BaseListWidget");
  const QMetaObject& list = BaseListWidget::staticMetaObject;
  // methodCount includes inherited methods and methodOffset is where the class's own begin, so the
  // difference is 2. Adding a signal, slot or invokable method, or reordering the two signals,
  // breaks these checks.
  EXPECT_EQ(list.methodCount() - list.methodOffset(), 2);
  EXPECT_EQ(list.method(list.methodOffset()).methodSignature(), "mouseWheel(QWheelEvent*)");
  EXPECT_EQ(list.method(list.methodOffset() + 1).methodSignature(), "keyPressed(QKeyEvent*)");
}

}  // namespace
