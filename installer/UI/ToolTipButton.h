#pragma once
// The main window's title-bar button: while the mouse is over it and it is
// disabled, the application shows the forbidden cursor.
#include <QPushButton>

class ToolTipButton : public QPushButton {
 public:
  explicit ToolTipButton(QWidget* parent = nullptr);
  ~ToolTipButton() override;

 protected:
  void enterEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void PopCursor();

  // Only the override cursor this button pushed is ever popped.
  bool cursorPushed = false;
};
