/*
 * Shows a list whose rows are ordinary widgets, each tied to an item that holds the row's place
 * and height. Inserting, resizing and changing the height all size the widget to the row less the
 * item margins. Keys and wheel turns are only passed on as signals, so the list neither moves its
 * selection nor scrolls on them by itself.
 */
#include "UiKit/BaseListWidget.h"

#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace UiKit::DynamicList {

BaseListWidgetItem::BaseListWidgetItem(QWidget*, int, int) : QListWidgetItem(nullptr, QListWidgetItem::Type) {}

BaseListWidget::BaseListWidget(QWidget* parent) : QListWidget(parent) {
  setFrameShape(QFrame::NoFrame);
  // Sorting would move rows away from the index they were inserted at.
  setSortingEnabled(false);
  setAttribute(Qt::WA_MouseTracking);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAutoScroll(false);
  setContextMenuPolicy(Qt::CustomContextMenu);
}

BaseListWidget::~BaseListWidget() { clear(); }

// Returns the row the item really got, which can differ from the index: QListWidget turns a
// negative index into 0 and one past the end into the last place. A null widget gives -1.
int BaseListWidget::insertItemAt(int index, QWidget* widget) {
  if (!widget) return -1;
  const int width = viewport()->width();
  widget->setFixedWidth(width - m_itemMargins.left - m_itemMargins.right);
  auto* item = new BaseListWidgetItem(widget, width, m_itemHeight);
  insertItem(index, item);
  // The item must already be in the list, because the widget is bound to its model index.
  setItemWidget(item, widget);
  widget->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  if (m_itemHeight > 0) applyHeight(item, widget);
  return row(item);
}

// Deletes both the row's widget and its item, so pointers to either are invalid afterwards.
bool BaseListWidget::removeItemAt(int index) {
  if (!isVaildIndex(index)) return false;
  QListWidgetItem* it = item(index);
  if (QPointer<QWidget> widget = itemWidget(it)) {
    removeItemWidget(it);
    delete widget.data();
  }
  // takeItem hands ownership to the caller, hence the delete.
  delete takeItem(index);
  return true;
}

QWidget* BaseListWidget::getItemWidget(int index) const {
  QListWidgetItem* it = item(index);
  return it ? itemWidget(it) : nullptr;
}

// A bad index clears the selection as well as returning false.
bool BaseListWidget::changeCurrentIndex(int index) {
  if (!isVaildIndex(index)) {
    clearSelection();
    return false;
  }
  setCurrentRow(index);
  return true;
}

bool BaseListWidget::changeCurrentItem(QListWidgetItem* item, int& row) {
  if (!item) {
    clearSelection();
    row = -1;
    return false;
  }
  setCurrentItem(item);
  row = this->row(item);
  return true;
}

bool BaseListWidget::hasSelectIndex() const { return selectionModel() && selectionModel()->hasSelection(); }

bool BaseListWidget::isVaildIndex(int index) const { return index >= 0 && index < count(); }

void BaseListWidget::updateItemHeight(int height) {
  m_itemHeight = height;
  for (int i = 0; i < count(); ++i) {
    QListWidgetItem* it = item(i);
    QWidget* widget = it ? itemWidget(it) : nullptr;
    if (it && widget) applyHeight(it, widget);
  }
  // Size hints alone do not lay the rows out again.
  scheduleDelayedItemsLayout();
}

void BaseListWidget::applyHeight(QListWidgetItem* item, QWidget* widget) {
  // For a row height of 40 with margins of 2 above and below, the widget gets 36 while the size
  // hint keeps 40.
  widget->setFixedHeight(m_itemHeight - m_itemMargins.top - m_itemMargins.bottom);
  // A row without a width hint would be an invalid size, which the view
  // ignores: keep the width of its widget then.
  const int width = item->sizeHint().width() >= 0 ? item->sizeHint().width() : widget->width();
  item->setSizeHint(QSize(width, m_itemHeight));
}

void BaseListWidget::keyPressEvent(QKeyEvent* event) { emit keyPressed(event); }

void BaseListWidget::wheelEvent(QWheelEvent* event) { emit mouseWheel(event); }

// Fits the widgets before the base class lays out the rows.
void BaseListWidget::resizeEvent(QResizeEvent* event) {
  const int width = event->size().width() - m_itemMargins.left - m_itemMargins.right;
  for (int i = 0; i < count(); ++i) {
    if (QWidget* widget = getItemWidget(i)) widget->setFixedWidth(width);
  }
  QListView::resizeEvent(event);
}

}  // namespace UiKit::DynamicList
