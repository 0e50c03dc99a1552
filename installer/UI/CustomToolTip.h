#pragma once
// A translucent frameless tool-tip window: a downward arrow image and a white
// rounded bubble with one line of rich text, drawn in a graphics scene. The
// owner places the arrow and the bubble by scene positions.
#include <QWidget>

class QGraphicsPathItem;
class QGraphicsPixmapItem;
class QGraphicsScene;
class QGraphicsTextItem;
class QGraphicsView;

class CustomToolTip : public QWidget {
  Q_OBJECT

 public:
  CustomToolTip(const QString& text, const QString& iconPath, QWidget* parent = nullptr);
  ~CustomToolTip() override;

  QGraphicsPixmapItem* arrowItem() const { return arrow; }
  QGraphicsPathItem* bubbleItem() const { return bubble; }
  QGraphicsTextItem* textItem() const { return label; }

 private:
  QGraphicsScene* scene = nullptr;
  QGraphicsView* view = nullptr;
  QGraphicsPixmapItem* arrow = nullptr;
  QGraphicsTextItem* label = nullptr;
  QGraphicsPathItem* bubble = nullptr;
};
