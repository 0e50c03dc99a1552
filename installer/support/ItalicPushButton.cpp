/*
 * Paints a push button with a slanted label. With an angle set, the style draws only the bevel,
 * and the label is filled as a text path that is centred and then sheared.
 */
#include "ItalicPushButton.h"

#include <QPainterPath>
#include <QStyleOptionButton>
#include <QStylePainter>

ItalicPushButton::ItalicPushButton(QWidget* parent) : QPushButton(parent) {}

ItalicPushButton::~ItalicPushButton() = default;

void ItalicPushButton::paintEvent(QPaintEvent* event) {
  if (angle == 0.0f) {
    QPushButton::paintEvent(event);
    return;
  }
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  painter.save();
  painter.drawControl(QStyle::CE_PushButtonBevel, option);
  if (!text().isEmpty()) {
    const QRect r = option.fontMetrics.boundingRect(text());
    const int m1 = style()->pixelMetric(QStyle::PM_ToolBarItemMargin, &option, this);
    const int m2 = style()->pixelMetric(QStyle::PM_ToolBarFrameWidth, &option, this);
    const int m3 = style()->pixelMetric(QStyle::PM_MenuHMargin, &option, this);
    const QPointF c(r.x() + r.width() * 0.5, r.y() + (r.height() - m1 - (m2 - m3)) * 0.5);
    // Moves the origin so that c, the centre of the text's box, lands near the middle of the
    // button.
    painter.translate(width() * 0.5 - c.x(), (height() - m1) * 0.5 - c.y());

    QFont upright = font();
    // An italic font would add its own slant to the shear.
    if (upright.style() != QFont::StyleNormal) upright.setStyle(QFont::StyleNormal);
    QPainterPath path;
    path.addText(0, 0, upright, text());

    // Slant about the text's own centre.
    painter.translate(c);
    painter.setRenderHint(QPainter::Antialiasing);
    // Shear moves x by angle times y: at -0.2 a point 10 pixels above the centre shifts 2 pixels
    // right.
    painter.shear(angle, 0);
    painter.translate(-c);

    QBrush brush(palette().color(QPalette::Text));
    if ((option.state & QStyle::State_Enabled) && (option.state & QStyle::State_Sunken))
      brush.setColor(QColor(0, 0, 0, 255));
    painter.fillPath(path, brush);
  }
  painter.restore();
}
