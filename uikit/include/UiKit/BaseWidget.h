#pragma once
// A plain widget whose content is a loaded form.
#include "UiKit/UiKitExport.h"

#include <QString>
#include <QWidget>

namespace UiKit {

class NR_UIKIT_EXPORT BaseWidget : public QWidget {
  Q_OBJECT

 public:
  explicit BaseWidget(QWidget* parent = nullptr);

  // Loads the form; on success it replaces the previous content (which is
  // deleted later). On failure nothing changes.
  void setupUi(const QString& path);

  // The loaded content, null before the first successful setupUi.
  QWidget* contentWidget() const { return m_content; }

 private:
  QWidget* m_content = nullptr;
};

}  // namespace UiKit
