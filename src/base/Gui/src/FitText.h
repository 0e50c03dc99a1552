#pragma once
// Dialogs of a set width grow to the height their word-wrapped texts need
// at that width, in whatever font they are shown, but never past the
// available area of their screen: there the longest text scrolls.
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

namespace Nerith::Gui {

// The screen area a window may take: its screen's, else the primary one's.
inline QRect availableArea(const QWidget* window) {
  QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// The box layout below `layout` that holds `w` directly, or null.
inline QBoxLayout* boxHolding(QLayout* layout, QWidget* w) {
  if (!layout) return nullptr;
  if (auto* box = qobject_cast<QBoxLayout*>(layout); box && box->indexOf(w) >= 0) return box;
  for (int i = 0; i < layout->count(); ++i)
    if (QBoxLayout* found = boxHolding(layout->itemAt(i)->layout(), w)) return found;
  return nullptr;
}

// Puts the tallest word-wrapped label of `central` into a scroll area in
// its place; true when there is one (also when it scrolls already).
inline bool scrollTallestText(QWidget* central) {
  QLabel* tallest = nullptr;
  int most = 0;
  for (QLabel* label : central->findChildren<QLabel*>()) {
    if (!label->wordWrap() || !label->isVisibleTo(central)) continue;
    const int need = label->heightForWidth(label->width());
    if (need > most) {
      most = need;
      tallest = label;
    }
  }
  if (!tallest) return false;
  if (qobject_cast<QScrollArea*>(tallest->parentWidget() ? tallest->parentWidget()->parentWidget() : nullptr))
    return true;
  QWidget* holder = tallest->parentWidget();
  QBoxLayout* box = holder ? boxHolding(holder->layout(), tallest) : nullptr;
  if (!box) return false;
  const int index = box->indexOf(tallest);
  const int stretch = box->stretch(index);
  auto* scroll = new QScrollArea(holder);
  scroll->setObjectName(tallest->objectName() + QStringLiteral("Scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  scroll->viewport()->setAutoFillBackground(false);
  box->removeWidget(tallest);
  box->insertWidget(index, scroll, qMax(stretch, 1));
  scroll->setWidget(tallest);
  tallest->setAutoFillBackground(false);
  scroll->show();
  return true;
}

inline void growToText(QMainWindow* window) {
  QWidget* central = window->centralWidget();
  if (!central || !central->layout()) return;
  window->layout()->activate();
  const int need = central->layout()->totalHeightForWidth(central->width());
  if (need <= central->height()) return;
  int height = window->height() + need - central->height();
  const QRect room = availableArea(window);
  const int frame = window->frameGeometry().height() - window->height();
  if (room.isValid() && height + frame > room.height() && scrollTallestText(central))
    height = qMax(window->minimumSizeHint().height(), room.height() - frame);
  if (window->minimumHeight() == window->maximumHeight()) window->setFixedHeight(height);
  window->resize(window->width(), height);
  // A window that grew keeps inside the room there is.
  if (room.isValid()) {
    QRect place = window->frameGeometry();
    if (place.bottom() > room.bottom()) place.moveBottom(room.bottom());
    if (place.top() < room.top()) place.moveTop(room.top());
    if (place.topLeft() != window->frameGeometry().topLeft()) window->move(place.topLeft());
  }
}

}  // namespace Nerith::Gui
