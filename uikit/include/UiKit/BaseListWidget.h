#pragma once
// A list whose rows carry arbitrary widgets. Keys and the mouse wheel are
// left to the owner (signals keyPressed and mouseWheel); the list neither
// moves its current row by keys nor scrolls by itself.
#include "UiKit/NativeTypes.h"
#include "UiKit/UiKitExport.h"

#include <QListWidget>
#include <QListWidgetItem>

class QKeyEvent;
class QWheelEvent;

namespace UiKit::DynamicList {

// A plain row item; the constructor's arguments are not used.
class NR_UIKIT_EXPORT BaseListWidgetItem : public QListWidgetItem {
 public:
  BaseListWidgetItem(QWidget* widget, int width, int height);
};

class NR_UIKIT_EXPORT BaseListWidget : public QListWidget {
  Q_OBJECT

 public:
  explicit BaseListWidget(QWidget* parent = nullptr);
  ~BaseListWidget() override;

  // Inserts a row carrying widget at index (appended past the end); returns
  // the row it landed in, or -1 for a null widget.
  int insertItemAt(int index, QWidget* widget);
  // Deletes the row widget and the row; false for an index out of range.
  bool removeItemAt(int index);
  QWidget* getItemWidget(int index) const;

  // Makes a valid index current (true); otherwise clears the selection.
  bool changeCurrentIndex(int index);
  // Makes a non-null item current and sets row to its row (true); for null
  // clears the selection and sets row to -1.
  bool changeCurrentItem(QListWidgetItem* item, int& row);
  bool hasSelectIndex() const;
  bool isVaildIndex(int index) const;

  // Space left free round each row widget; applies to rows inserted,
  // resized or re-heighted afterwards.
  void setItemMargins(RECT margins) { m_itemMargins = margins; }
  RECT itemMargins() const { return m_itemMargins; }
  // Height of every row; the row widgets get it less the top and bottom
  // margins. New rows take it at once when it is set.
  void updateItemHeight(int height);
  int itemHeight() const { return m_itemHeight; }

 signals:
  void mouseWheel(QWheelEvent* event);
  void keyPressed(QKeyEvent* event);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void applyHeight(QListWidgetItem* item, QWidget* widget);

  RECT m_itemMargins;
  int m_itemHeight = 0;
};

}  // namespace UiKit::DynamicList
