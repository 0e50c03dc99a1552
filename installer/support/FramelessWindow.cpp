/*
 * Gives dialogs a window without system frame, dragging by chosen widgets and a dark mask over the
 * parent's window. exec() and show() put the mask up first and then run QDialog's own step;
 * closeEvent() or the destructor deletes it. A drag starts in mousePressEvent(), which stores the
 * cursor's offset, moves the window in mouseMoveEvent() and ends at the release. SetMaskVisible()
 * must be called before the dialog is shown to have an effect on that showing.
 */
#include "FramelessWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopWidget>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>

FramelessWindow::FramelessWindow(QWidget* parent) : QDialog(parent) {
  setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowMaximizeButtonHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // The dialog filters its own events, so eventFilter() sees its paint events.
  installEventFilter(this);
}

// ShowMask() makes the mask a child of another widget, so it does not go away with this dialog by
// itself.
FramelessWindow::~FramelessWindow() { delete maskFrame.data(); }

void FramelessWindow::SetMaskVisible(bool visible) { maskEnabled = visible; }

void FramelessWindow::SetTitleBarWidgets(QList<QWidget*> widgets) { titleBarWidgets = std::move(widgets); }

void FramelessWindow::SetShadowEffect(QWidget* widget) {
  if (!widget) return;
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setOffset(0, 0);
  shadow->setColor(QColor(0, 0, 0, 0x33));
  shadow->setBlurRadius(15.0);
  widget->setGraphicsEffect(shadow);
}

void FramelessWindow::MoveToParentCenter() {
  QWidget* reference = nativeParentWidget();
  if (!reference) reference = QApplication::activeWindow();
  // When this dialog is the active window it would be centred on itself; the desktop is used
  // instead.
  if (reference == this) reference = nullptr;
  if (!reference) reference = QApplication::desktop();
  const int w = width();
  const int h = height();
  // A 400 x 240 box over an 800 x 480 reference gets x = 200 and y = 120, relative to the
  // reference; mapToGlobal() below turns that into a screen position.
  const int x = (reference->width() - w) / 2;
  const int y = (reference->height() - h) / 2;
  setGeometry(x, y, w, h);
  move(reference->mapToGlobal(QPoint(x, y)));
}

int FramelessWindow::exec() {
  // Must come before QDialog::exec(), which returns only when the dialog is done.
  ShowMask();
  return QDialog::exec();
}

void FramelessWindow::accept() {
  QDialog::accept();
  emit widgetClosed();
}

void FramelessWindow::reject() {
  QDialog::reject();
  // QDialog::reject() hides the dialog without a close event. close() sends one, so that
  // closeEvent() removes the mask and emits widgetClosed().
  close();
}

void FramelessWindow::show() {
  ShowMask();
  QDialog::show();
}

bool FramelessWindow::eventFilter(QObject* watched, QEvent* event) {
  // Repeated at each paint, so children added since the last one get mouse tracking too.
  if (watched == this && event->type() == QEvent::Paint) SetChildMouseTracking(this);
  return QDialog::eventFilter(watched, event);
}

static QPoint roundedGlobal(const QMouseEvent* event) { return event->screenPos().toPoint(); }

void FramelessWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const QPoint global = roundedGlobal(event);
    QWidget* under = QApplication::widgetAt(global);
    // The topmost widget under the cursor must itself be in the list, so pressing a button that
    // lies on a title bar starts no drag.
    if (under && titleBarWidgets.contains(under)) {
      leftPressed = true;
      // With the frame at (100, 50) and a press at (130, 60) the offset is (30, 10); a cursor at
      // (230, 160) then puts the window at (200, 150).
      dragOffset = global - frameGeometry().topLeft();
    }
  }
  QDialog::mousePressEvent(event);
}

void FramelessWindow::mouseReleaseEvent(QMouseEvent* event) {
  leftPressed = false;
  QDialog::mouseReleaseEvent(event);
}

void FramelessWindow::mouseDoubleClickEvent(QMouseEvent* event) { QDialog::mouseDoubleClickEvent(event); }

void FramelessWindow::mouseMoveEvent(QMouseEvent* event) {
  if (leftPressed) {
    const QPoint global = roundedGlobal(event);
    bool onScreen = false;
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen->geometry().contains(global)) {
        onScreen = true;
        break;
      }
    }
    // Off every screen the window stays where it is. `leftPressed` remains set, so the drag goes
    // on when the cursor returns.
    if (!onScreen) {
      event->ignore();
      return;
    }
    move(global - dragOffset);
  }
  QDialog::mouseMoveEvent(event);
}

void FramelessWindow::resizeEvent(QResizeEvent*) {}

void FramelessWindow::closeEvent(QCloseEvent* event) {
  delete maskFrame.data();
  maskFrame = nullptr;
  QDialog::closeEvent(event);
  emit widgetClosed();
}

// Made on first use and without a parent; ShowMask() gives it one. MaskHost() knows it by its
// object name.
QFrame* FramelessWindow::MaskFrame() {
  if (!maskFrame) {
    maskFrame = new QFrame(nullptr);
    maskFrame->setObjectName(QStringLiteral("frmMask"));
    maskFrame->setStyleSheet(QStringLiteral("#frmMask{background-color:rgba(0, 0, 0, 120);}"));
  }
  return maskFrame;
}

// The widget the mask goes into: a child of the parent that draws through a
// graphics effect (the drop shadow) repaints itself and its children into
// the effect's picture, and a sibling above it is not painted again where
// that child changes; the mask lies inside such a child, over all of it.
static QWidget* MaskHost(QWidget* owner) {
  for (QObject* child : owner->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    // Child dialogs are windows of their own and are passed over, as is a mask already there.
    // Without a match the owner itself is the host.
    if (w && !w->isWindow() && w->graphicsEffect() && w->objectName() != QLatin1String("frmMask")) return w;
  }
  return owner;
}

void FramelessWindow::ShowMask() {
  QWidget* owner = parentWidget();
  if (!owner || !maskEnabled) return;
  QFrame* mask = MaskFrame();
  // A parent inside a window (a page) gets its whole window dimmed.
  QWidget* host = MaskHost(owner->window());
  // setParent() hides a widget, so show() has to follow. The geometry is in the host's coordinates
  // and therefore starts at 0, 0.
  mask->setParent(host);
  mask->setStyleSheet(QStringLiteral("background-color: rgba(0, 0, 0, 127); border-radius: 12px"));
  mask->setGeometry(0, 0, host->width(), host->height());
  mask->raise();
  mask->show();
}

void FramelessWindow::SetChildMouseTracking(QWidget* root) {
  root->setMouseTracking(true);
  for (QObject* child : root->children()) {
    // Compares the exact class name, so the walk goes down through plain QWidget containers and
    // leaves labels, buttons and other subclasses, with whatever is inside them, as they are.
    if (qstrcmp(child->metaObject()->className(), "QWidget") != 0 || !child->isWidgetType()) continue;
    SetChildMouseTracking(static_cast<QWidget*>(child));
  }
}
