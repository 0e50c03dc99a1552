/*
 * Pairs each push on the application's override cursor stack with one pop, on leave or on
 * destruction, with cursorPushed keeping the two in step.
 */
#include "ToolTipButton.h"

#include <QApplication>
#include <QEvent>

ToolTipButton::ToolTipButton(QWidget* parent) : QPushButton(parent) {}

ToolTipButton::~ToolTipButton() { PopCursor(); }

void ToolTipButton::PopCursor() {
  if (!cursorPushed) return;
  // Cleared so that a leave followed by destruction pops once.
  cursorPushed = false;
  QApplication::restoreOverrideCursor();
}

void ToolTipButton::enterEvent(QEvent* event) {
  if (!isEnabled() && !cursorPushed) {
    QApplication::setOverrideCursor(QCursor(Qt::ForbiddenCursor));
    cursorPushed = true;
  }
  QPushButton::enterEvent(event);
}

bool ToolTipButton::event(QEvent* event) {
  if (event->type() == QEvent::Leave) {
    PopCursor();
    return true;
  }
  return QPushButton::event(event);
}
