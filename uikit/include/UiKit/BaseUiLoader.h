#pragma once
// The process-wide loader of Qt Designer forms (.ui). GUI thread only.
#include "UiKit/UiKitExport.h"

#include <QString>
#include <QUiLoader>

class QWidget;

namespace UiKit {

class NR_UIKIT_EXPORT BaseUiLoader : public QUiLoader {
  Q_OBJECT

 public:
  // Made at the first call, destroyed at process exit.
  static BaseUiLoader& getInstance();

  // Builds the widget tree of a form file or resource (":/..."); a "\" in the
  // path is read as "/". Null when the form does not exist or cannot be
  // built. The tree has no parent: the caller owns it.
  QWidget* loadUiFile(const QString& path);

  // Widgets of this library named in a form are made as their own classes.
  QWidget* createWidget(const QString& className, QWidget* parent = nullptr, const QString& name = QString()) override;

 protected:
  explicit BaseUiLoader(QObject* parent = nullptr);
};

}  // namespace UiKit
