/*
 * Builds widget trees from .ui files through one shared loader. While load reads a form it calls
 * createWidget for the widgets in it, and the override adds AutoElideLabel.
 */
#include "UiKit/BaseUiLoader.h"

#include "UiKit/AutoElideLabel.h"

#include <QFile>
#include <QWidget>

namespace UiKit {

BaseUiLoader::BaseUiLoader(QObject* parent) : QUiLoader(parent) {}

BaseUiLoader& BaseUiLoader::getInstance() {
  static BaseUiLoader instance;
  return instance;
}

QWidget* BaseUiLoader::loadUiFile(const QString& path) {
  QString file = path;
  file.replace(QLatin1Char('\\'), QLatin1Char('/'));
  QFile form(file);
  if (!form.exists() || !form.open(QIODevice::ReadOnly)) return nullptr;
  // The tree has no parent yet, so the caller must take ownership.
  return load(&form, nullptr);
}

QWidget* BaseUiLoader::createWidget(const QString& className, QWidget* parent, const QString& name) {
  if (className == QLatin1String("AutoElideLabel") || className == QLatin1String("UiKit::AutoElideLabel")) {
    auto* label = new AutoElideLabel(parent);
    // findChild and style sheet selectors rely on this name.
    label->setObjectName(name);
    return label;
  }
  return QUiLoader::createWidget(className, parent, name);
}

}  // namespace UiKit
