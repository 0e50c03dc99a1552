#pragma once
// The installer's message box: 400 x 240, a title, a text that may hold rich
// text with links (opened by the desktop services), OK and an optional
// Cancel. Blocking (ExecMessage) or not (OpenMessage).
#include "FramelessWindow.h"

namespace Ui {
class DlgMessageBox;
}

class DlgMessageBox : public FramelessWindow {
  Q_OBJECT

 public:
  explicit DlgMessageBox(QWidget* parent = nullptr, bool mask = false);
  ~DlgMessageBox() override;

  // 1 for OK, 0 for Cancel, the close button, Escape or a window close.
  int ExecMessage(const QString& title, const QString& text, bool showCancel);
  // Shows the box modal and returns at once.
  void OpenMessage(const QString& title, const QString& text, bool showCancel);
  void SetContent(const QString& title, const QString& text);
  void SetOkText(const QString& text);
  void SetCancelText(const QString& text);

 protected:
  // A message box is never dragged.
  void mousePressEvent(QMouseEvent*) override {}
  void mouseMoveEvent(QMouseEvent*) override {}

 private:
  void Prepare(const QString& title, const QString& text, bool showCancel);

  Ui::DlgMessageBox* ui;
};
