/*
 * Holds one form loaded from a .ui file and swaps it for the next; when loading fails, the content
 * already there stays.
 */
#include "UiKit/BaseWidget.h"

#include "UiKit/BaseUiLoader.h"

#include <QVBoxLayout>

namespace UiKit {

BaseWidget::BaseWidget(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void BaseWidget::setupUi(const QString& path) {
  QWidget* content = BaseUiLoader::getInstance().loadUiFile(path);
  if (!content) return;
  if (m_content) {
    layout()->removeWidget(m_content);
    m_content->deleteLater();
  }
  m_content = content;
  layout()->addWidget(m_content);
}

}  // namespace UiKit
