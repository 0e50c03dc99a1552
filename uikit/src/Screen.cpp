/*
 * Answers queries about the attached screens; size and density come from the primary screen and
 * are 0 without one, so check before dividing by them.
 */
#include "UiKit/Screen.h"

#include <QGuiApplication>
#include <QScreen>

namespace UiKit::Screen {

double GetLogicalDotsPerInch() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->logicalDotsPerInch() : 0.0;
}

int GetScreenCount() { return QGuiApplication::screens().size(); }

int GetScreenWidth() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->size().width() : 0;
}

int GetScreenHeight() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->size().height() : 0;
}

}  // namespace UiKit::Screen
