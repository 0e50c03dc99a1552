#pragma once
// Dialogs of a set width grow to the height their word-wrapped texts need
// at that width, in whatever font they are shown.
#include <QLayout>
#include <QMainWindow>

namespace Nerith::Gui {

inline void growToText(QMainWindow* window) {
  QWidget* central = window->centralWidget();
  if (!central || !central->layout()) return;
  window->layout()->activate();
  const int need = central->layout()->totalHeightForWidth(central->width());
  if (need <= central->height()) return;
  const int height = window->height() + need - central->height();
  if (window->minimumHeight() == window->maximumHeight()) window->setFixedHeight(height);
  window->resize(window->width(), height);
}

}  // namespace Nerith::Gui
