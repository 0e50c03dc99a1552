#pragma once
// The updater's only window: 800 x 480 over the background picture, with a
// progress page (text and bar) and an error page (message and redo button).
// Closing it only emits closeClicked; the update core decides what follows.
#include "UiKit/BaseWindow.h"

#include <QString>

#include <memory>

class QCloseEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace Nerith::Base {
class LanguageListener;
}

namespace Nerith {

class NRUpdaterWindow : public UiKit::BaseWindow {
  Q_OBJECT

 public:
  static constexpr unsigned kMaskColor = 0x660D0D0F;

  explicit NRUpdaterWindow(QWidget* parent = nullptr);
  ~NRUpdaterWindow() override;

  void setProgress(int value);
  void showProgressPage(const QString& text);
  void setProgressText(const QString& text);
  void showErrorPage(const QString& message);

 signals:
  void closeClicked();
  void btnRedoClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void initUi();
  void updateUiLanguage();
  // One line at least as high as the font's; a line wider than the label is
  // elided and carries the whole text as its tool tip.
  void fitProgressTip();

  QStackedWidget* m_stackedWidget = nullptr;
  QWidget* m_pageProgress = nullptr;
  QWidget* m_pageError = nullptr;
  QLabel* m_lblProgressTip = nullptr;
  QString m_progressText;
  QProgressBar* m_progressBar = nullptr;
  QLabel* m_lblMsgText = nullptr;
  QPushButton* m_btnRedo = nullptr;
  std::shared_ptr<Base::LanguageListener> m_languageListener;
};

}  // namespace Nerith
