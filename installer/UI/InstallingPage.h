#pragma once
// The progress page: a thin bar and "<installing text> N%"; the shown value
// never goes backwards until resetProgress.
#include <QString>
#include <QWidget>

namespace Ui {
class InstallingPage;
}

class InstallingPage : public QWidget {
  Q_OBJECT

 public:
  explicit InstallingPage(QWidget* parent = nullptr);
  ~InstallingPage() override;

  void setProgress(int value);
  void resetProgress();
  // Reloads the installing text; the label shows it from the next value on.
  void retranslate();

  int highestProgress() const { return highest; }

 private:
  Ui::InstallingPage* ui;
  QWidget* background = nullptr;
  QString installingText;
  int highest = 0;
};
