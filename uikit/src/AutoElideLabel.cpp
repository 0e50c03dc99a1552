/*
 * Keeps the full string apart from the shown one, so a resize elides from the original text and a
 * label that grows again regains the letters it had lost.
 */
#include "UiKit/AutoElideLabel.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace UiKit {

AutoElideLabel::AutoElideLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags)
    : QLabel(text, parent, flags), m_fullText(text) {}

AutoElideLabel::AutoElideLabel(QWidget* parent, Qt::WindowFlags flags) : QLabel(parent, flags) {}

void AutoElideLabel::setElidableText(const QString& text) {
  m_fullText = text;
  setText(QFontMetrics(font()).elidedText(m_fullText, m_elideMode, width()));
}

void AutoElideLabel::resizeEvent(QResizeEvent* event) {
  setText(QFontMetrics(font()).elidedText(m_fullText, m_elideMode, event->size().width()));
  QWidget::resizeEvent(event);
}

}  // namespace UiKit
