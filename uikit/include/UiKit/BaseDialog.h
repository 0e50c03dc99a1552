#pragma once
// A base window with an answer: run modally in a nested event loop
// (doModal) or window-modally without blocking (open). GUI thread only.
#include "UiKit/BaseWindow.h"
#include "UiKit/UiKitExport.h"

class QEventLoop;

namespace UiKit {

class NR_UIKIT_EXPORT BaseDialog : public BaseWindow {
  Q_OBJECT

 public:
  explicit BaseDialog(QWidget* parent = nullptr, int form = 1);
  ~BaseDialog() override;

  // Shows the dialog and waits for its answer: 1 accepted, 0 rejected or
  // closed (also when the dialog is destroyed meanwhile), -1 when the dialog
  // is already running modally. A close that a queryClose receiver refuses
  // keeps the loop running; hiding the dialog ends it.
  int doModal();
  // Shows the dialog window-modally and returns at once.
  void open();
  int result() const { return m_result; }

 public slots:
  virtual void accept();
  virtual void reject();

 signals:
  void accepted();
  void rejected();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void onSysbtnCloseClicked() override;

 private:
  int m_result = 0;
  QEventLoop* m_modalLoop = nullptr;
};

}  // namespace UiKit
