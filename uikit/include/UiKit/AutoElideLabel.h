#pragma once
// A label that shortens its full text with an ellipsis to the width it gets.
#include "UiKit/UiKitExport.h"

#include <QLabel>
#include <QString>

namespace UiKit {

class NR_UIKIT_EXPORT AutoElideLabel : public QLabel {
  Q_OBJECT
  // Forms (.ui files, the designer) set "text": it is the full text.
  Q_PROPERTY(QString text READ elidableText WRITE setElidableText)

 public:
  // Keeps text as the full text; it shows unshortened until the first resize.
  AutoElideLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags = {});
  explicit AutoElideLabel(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

  // Keeps the full text and shows it shortened to the current width.
  void setElidableText(const QString& text);
  QString elidableText() const { return m_fullText; }

  // Shows at the next resize or setElidableText.
  void setTextElideMode(Qt::TextElideMode mode) { m_elideMode = mode; }
  Qt::TextElideMode textElideMode() const { return m_elideMode; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  Qt::TextElideMode m_elideMode = Qt::ElideMiddle;
  QString m_fullText;
};

}  // namespace UiKit
