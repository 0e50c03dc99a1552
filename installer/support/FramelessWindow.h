#pragma once
// Dialog base of the installer's windows: borderless and translucent, dragged
// by its title-bar widgets, with an optional drop shadow on a child frame and
// a dimming mask over its parent while it is shown. Every way of closing
// emits widgetClosed once.
#include <QDialog>
#include <QList>
#include <QPoint>
#include <QPointer>

class QFrame;

class FramelessWindow : public QDialog {
  Q_OBJECT

 public:
  explicit FramelessWindow(QWidget* parent = nullptr);
  ~FramelessWindow() override;

  void SetMaskVisible(bool visible);
  void SetTitleBarWidgets(QList<QWidget*> widgets);
  void SetShadowEffect(QWidget* widget);
  void MoveToParentCenter();

 signals:
  void widgetClosed();

 public slots:
  int exec() override;
  void accept() override;
  void reject() override;
  // Hides QWidget::show: shows the mask first.
  void show();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QFrame* MaskFrame();
  void ShowMask();
  static void SetChildMouseTracking(QWidget* root);

  QPoint dragOffset;
  bool maskEnabled = false;
  bool leftPressed = false;
  // Lives in the parent while shown, so the parent may delete it first.
  QPointer<QFrame> maskFrame;
  QList<QWidget*> titleBarWidgets;
};
