/*
 * Builds a tool-tip window whose whole content is a graphics scene: an arrow pixmap and a white
 * bubble sized from the measured text. The items belong to the scene, so deleting the scene frees
 * them too.
 */
#include "CustomToolTip.h"

#include <QBrush>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QGraphicsView>
#include <QPainterPath>
#include <QPen>
#include <QVBoxLayout>

CustomToolTip::CustomToolTip(const QString& text, const QString& iconPath, QWidget* parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_TranslucentBackground);
  scene = new QGraphicsScene(parent);
  arrow = scene->addPixmap(QPixmap(iconPath));

  label = new QGraphicsTextItem;
  label->setHtml(QStringLiteral("<p style='font-size: 12px; font-weight: 400; line-height: 18px;'>%1</p>").arg(text));
  const QRectF textRect = label->boundingRect();
  // 12 px of padding on each side: text 100 px wide gives a bubble 124 px wide. The height gets no
  // padding.
  const qreal w = textRect.width() + 24;
  const qreal h = textRect.height();
  QPainterPath path;
  path.addRoundedRect(0, 0, w, h, 6, 6, Qt::AbsoluteSize);
  bubble = new QGraphicsPathItem(path);
  bubble->setBrush(QBrush(Qt::white));
  bubble->setPen(QPen(Qt::white));
  scene->addItem(bubble);

  // The text sits 12 px from the bubble's left edge.
  label->setPos(bubble->boundingRect().center().x() - w / 2 + 12, label->pos().y());
  // From here the text moves with the bubble and belongs to it.
  label->setParentItem(bubble);

  view = new QGraphicsView(scene, this);
  view->setStyleSheet(QStringLiteral("background: transparent; border: 0;"));
  view->setRenderHint(QPainter::Antialiasing);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view);
  setLayout(layout);
}

// The scene belongs to the parent widget when there is one.
CustomToolTip::~CustomToolTip() {
  if (!scene->parent()) delete scene;
}
