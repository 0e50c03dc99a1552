#pragma once
// The finish page: the finished text with the launcher's name and the button
// that starts it (the page only emits btnRunClicked).
#include <QString>
#include <QWidget>

namespace Ui {
class InstallOverPage;
}

class InstallOverPage : public QWidget {
  Q_OBJECT

 public:
  explicit InstallOverPage(QWidget* parent = nullptr);
  ~InstallOverPage() override;

  void retranslate();

 signals:
  void btnRunClicked();

 private:
  Ui::InstallOverPage* ui;
  QWidget* background = nullptr;
  QString runText;
  QString finishedText;
};
