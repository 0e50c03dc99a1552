/*
 * Draws a combo box whose text is cut to a fixed width and gives its popup a rounded shape.
 * elidedText serves both paintEvent and the tool-tip branch of event, so a tip can appear only
 * when the painted text is really cut. showPopup prepares the popup window once and installs this
 * box as its event filter; eventFilter then swallows that window's own painting.
 */
#include "ComboBoxExt.h"

#include "CustomToolTip.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFrame>
#include <QGraphicsPathItem>
#include <QGraphicsPixmapItem>
#include <QPainterPath>
#include <QRegion>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolTip>

// The first letter is the Latin capital P.
const QString ComboBoxExt::kRussianName = QString::fromUtf8("P\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8\xd0\xb9 \xd1\x8f\xd0\xb7\xd1\x8b\xd0\xba");
const QString ComboBoxExt::kIndonesianName = QStringLiteral("Bahasa Indonesia");

static const int kElideWidth = 100;
// The corner radius of the list panel in the style sheet.
static const qreal kListRadius = 8.0;
static const char kToolTipArrow[] = ":/icon/tooltip_down.png";

ComboBoxExt::ComboBoxExt(QWidget* parent) : QComboBox(parent) {
  ruToolTip = new CustomToolTip(kRussianName, QString::fromLatin1(kToolTipArrow), this);
  ruToolTip->arrowItem()->setPos(320, 182);
  ruToolTip->bubbleItem()->setPos(260, 156);
  idToolTip = new CustomToolTip(kIndonesianName, QString::fromLatin1(kToolTipArrow), this);
  idToolTip->arrowItem()->setPos(320, 182);
  idToolTip->bubbleItem()->setPos(275, 156);
}

ComboBoxExt::~ComboBoxExt() {
  delete ruToolTip;
  delete idToolTip;
}

void ComboBoxExt::setLastSelectedIndex(int index) { lastIndex = index; }

QString ComboBoxExt::elidedText() const {
  return QFontMetrics(font()).elidedText(currentText(), Qt::ElideRight, kElideWidth);
}

// With the box's corner at (500, 300) on the screen the tip goes to (473, 220).
void ComboBoxExt::ShowToolTip(CustomToolTip* tip) {
  // Above the box, its arrow towards the box's left part.
  tip->move(mapToGlobal(QPoint(0, 0)) - QPoint(27, 80));
  tip->show();
}

bool ComboBoxExt::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ToolTip:
      // Nothing is cut, so no tip is due; the empty text also hides a Qt tool tip still on screen.
      if (elidedText() == currentText()) {
        QToolTip::showText(QPoint(0, 0), QString());
        event->ignore();
        return true;
      }
      if (currentText() == kRussianName)
        ShowToolTip(ruToolTip);
      else if (currentText() == kIndonesianName)
        ShowToolTip(idToolTip);
      // Other cut texts get no tip, and the base class is not asked for one.
      return true;
    case QEvent::Leave:
      ruToolTip->hide();
      idToolTip->hide();
      return true;
    default:
      return QComboBox::event(event);
  }
}

void ComboBoxExt::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  // drawItemText below is given NoRole and therefore keeps this pen.
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  const QRect arrow = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, this);
  QRect textRect;
  // setCoords takes inclusive edges: width 148 and an arrow of 20 give columns 12 to 127.
  textRect.setCoords(12, 0, width() - 1 - arrow.width(), height() - 1);
  style()->drawItemText(&painter, textRect, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(), elidedText(),
                        QPalette::NoRole);
}

bool ComboBoxExt::eventFilter(QObject* watched, QEvent* event) {
  // Child widgets get paint events of their own, so the list still draws. The test against
  // window() spares the page when the view has no window of its own.
  if (event->type() == QEvent::Paint && watched == view()->window() && watched != window()) return true;
  return QComboBox::eventFilter(watched, event);
}

void ComboBoxExt::showPopup() {
  // The list's window draws nothing of its own (the style's square menu
  // panel) and is cut to the list's rounded panel, so that nothing shows
  // at its corners also where the window system draws no transparency.
  QWidget* popup = view()->window();
  // The attribute doubles as the mark that the setup is done. It must precede the base showPopup,
  // because setWindowFlags hides a visible widget.
  if (popup != window() && !popup->testAttribute(Qt::WA_TranslucentBackground)) {
    popup->setAttribute(Qt::WA_TranslucentBackground);
    popup->setWindowFlags(popup->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    popup->installEventFilter(this);
  }
  QComboBox::showPopup();
  if (auto* container = findChild<QFrame*>()) container->move(container->x(), container->y() + 8);
  // The mask is rebuilt on each opening, after the base call, as the popup's size can change with
  // its entries.
  if (popup != window()) {
    QPainterPath round;
    round.addRoundedRect(QRectF(popup->rect()), kListRadius, kListRadius);
    popup->setMask(QRegion(round.toFillPolygon().toPolygon()));
  }
}
