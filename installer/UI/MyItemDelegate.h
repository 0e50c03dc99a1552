#pragma once
// Paints the entries of the install page's language list: the last selected
// row in yellow with the check mark at the right, names elided at 80 px; the
// two fixed language tool tips for names that do not fit.
#include <QStyledItemDelegate>

class ComboBoxExt;
class CustomToolTip;

class MyItemDelegate : public QStyledItemDelegate {
 public:
  static constexpr int kTextWidth = 80;

  MyItemDelegate(ComboBoxExt* box, CustomToolTip* russianTip, CustomToolTip* indonesianTip);

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  ComboBoxExt* comboBox;
  CustomToolTip* russianToolTip;
  CustomToolTip* indonesianToolTip;
  QWidget* positionWidget;
};
