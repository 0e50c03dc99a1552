/*
 * Draws each list row piece by piece through the widget's style instead of the base paint. The
 * combo box supplies the row to highlight, and kTextWidth both cuts the name in paint and decides
 * in helpEvent whether a tip is due. The two tool tips are shared: helpEvent shows them and
 * editorEvent hides them again.
 */
#include "MyItemDelegate.h"

#include "ComboBoxExt.h"
#include "CustomToolTip.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QHelpEvent>
#include <QPainter>

// The box is the QObject parent and deletes this delegate; the tips are not owned and must be
// non-null and outlive its use.
MyItemDelegate::MyItemDelegate(ComboBoxExt* box, CustomToolTip* russianTip, CustomToolTip* indonesianTip)
    : QStyledItemDelegate(box),
      comboBox(box),
      russianToolTip(russianTip),
      indonesianToolTip(indonesianTip),
      positionWidget(box) {}

void MyItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const bool selected = index.row() == comboBox->lastSelectedIndex();
  QColor color = selected ? QColor(255, 219, 41) : QColor(251, 251, 251);
  if (!selected) color.setAlpha(204);
  // Set for all colour groups, so a disabled row keeps this colour too.
  opt.palette.setBrush(QPalette::All, QPalette::Text, color);

  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);

  const QRect decoration = style->subElementRect(QStyle::SE_ItemViewItemDecoration, &opt, opt.widget);
  if (selected) {
    QRect mark = decoration;
    // Leaves one icon width free at the right: a 120 px row with a 16 px icon puts the mark at x
    // 88 to 104.
    mark.moveLeft(opt.rect.width() - 2 * decoration.width());
    const QIcon::Mode mode = (opt.state & QStyle::State_Enabled) ? QIcon::Normal : QIcon::Disabled;
    const QIcon::State state = (opt.state & QStyle::State_Open) ? QIcon::On : QIcon::Off;
    opt.icon.paint(painter, mark, opt.decorationAlignment, mode, state);
  }

  QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
  // Moves only the left edge, so names line up one icon width in, whether or not the mark is
  // drawn.
  textRect.setLeft(decoration.width());
  const QString text = QFontMetrics(opt.font).elidedText(opt.text, Qt::ElideRight, kTextWidth);
  style->drawItemText(painter, textRect, int(opt.displayAlignment), opt.palette,
                      bool(opt.state & QStyle::State_Enabled), text, QPalette::Text);
}

bool MyItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) {
  russianToolTip->hide();
  indonesianToolTip->hide();
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

bool MyItemDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
  if (!event || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QString text = index.data(Qt::DisplayRole).toString();
  // A name exactly 80 px wide still fits and goes to the base.
  if (QFontMetrics(option.font).horizontalAdvance(text) <= kTextWidth)
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  if (text == ComboBoxExt::kRussianName) {
    russianToolTip->arrowItem()->setPos(positionWidget->pos() + QPoint(-500, 0));
    russianToolTip->bubbleItem()->setPos(100, 100);
    russianToolTip->show();
  } else if (text == ComboBoxExt::kIndonesianName) {
    const int top = view ? view->geometry().y() : 0;
    // With the view at y 10, the arrow lands at (573, 395) and the bubble at (530, 369).
    indonesianToolTip->arrowItem()->setPos(573, top + 385);
    indonesianToolTip->bubbleItem()->setPos(530, top + 359);
    indonesianToolTip->show();
  }
  // Also reached by other overlong names, which count as handled without a tip.
  return true;
}
